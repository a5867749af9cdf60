// Sessions scoped by the client's certificate. Through the sample mutual-TLS
// deployment (deploy/haproxy/haproxy-mtls.cfg) with certificates the test makes and a
// second HAProxy as the clients' TLS side; and with hand-made PROXY headers
// straight to braid for every shape of the SSL TLV.
#include "frames.h"
#include "local_server.h"
#include "peer.h"
#include "proxy_header.h"
#include "testkit.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::hex;
using testkit::Link;
using testkit::nextFrameIs;
using wire::Bytes;

constexpr auto kWait = 5s;

// Copies by length, so a NUL or a byte above 0x7f inside the text survives; the case with a NUL
// behind the name depends on it.
Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The zero is the acknowledgement field, so these packets acknowledge nothing. Used as an expected
// frame, it matches only while braid has taken no upstream packet in that session.
Bytes data(std::uint32_t session, std::uint32_t id, const std::string& payload) {
    return wire::dataFrame(session, id, 0, reinterpret_cast<const std::uint8_t*>(payload.data()),
                           payload.size());
}

// --- through HAProxy with mutual TLS ---------------------------------------------

class MutualTls : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so braid and the proxies can still be described.
    // Either proxy pointer is null if the test failed before start() had set it.
    void TearDown() override {
        if (!HasFailure())
            return;
        std::cerr << braid.describe() << "\n";
        for (const auto* haproxy : {front.get(), clients.get()})
            if (haproxy)
                std::cerr << haproxy->describe() << "\n";
    }

    // The sample deployment in front of braid, and one TLS client frontend
    // per PEM file ("": no certificate).
    void start(const std::vector<std::string>& pems) {
        // The order is fixed by the ports: front needs braid's, and clients needs the one front
        // listens on.
        front = testkit::sampleMutualTls(braid.port(), certificates);
        clients = testkit::tlsClients(front->port(), certificates, pems);
    }

    // A client peer on TLS client frontend n.
    std::unique_ptr<tools::Peer> peer(std::size_t n, std::uint32_t session, std::size_t links) {
        tools::PeerOptions options;
        // n is the index of the PEM file in the list given to start(), which must have run before.
        // Peers with the same n therefore present the same certificate.
        options.port = clients->port(n);
        options.sessionId = session;
        options.localPort = local.port();
        options.links = links;
        auto client = std::make_unique<tools::Peer>(options);
        client->open();
        return client;
    }

    // Members are destroyed in reverse order: the two proxies go first, then the local
    // application, then braid, and the certificates they were started with go last.
    testkit::Certificates certificates;
    testkit::Braid braid;
    tools::LocalServer local{tools::LocalMode::Echo};
    std::unique_ptr<testkit::Haproxy> front;
    std::unique_ptr<testkit::Haproxy> clients;
};

TEST_F(MutualTls, OnlyClientsWithACertificateFromTheCaGetThrough) {
    struct Case {
        std::string name;
        std::string pem;
        bool through;
    };
    // A name with UTF-8, quotes and a slash reaches the log escaped.
    const std::vector<Case> cases = {
        {"certificate from the CA", certificates.client("Zo\xc3\xab \"z\" O'Neil/x"), true},
        {"no certificate", "", false},
        {"same name from another CA", certificates.untrustedClient("Zo\xc3\xab \"z\" O'Neil/x"),
         false},
    };
    // Same order as cases, so that case i is reached through TLS client frontend i.
    std::vector<std::string> pems;
    for (const auto& c : cases)
        pems.push_back(c.pem);
    start(pems);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Link link(clients->port(i));
        // An open alone brings no answer, so the ping behind it shows whether the bytes got
        // through. No PROXY header is sent by hand here, unlike on the links that go straight to
        // braid.
        link.send(concat({wire::openFrame(30, local.port()), wire::pingFrame()}));
        if (cases[i].through) {
            EXPECT_TRUE(nextFrameIs(link, wire::pingReply()));
        } else {
            // A refused client must see its link closed without a single byte from braid; a ping
            // reply in front of the close would show up in the hex text.
            const auto rest = link.readToClose(10s);
            ASSERT_TRUE(rest.has_value()) << "the link stayed open";
            EXPECT_EQ(hex(*rest), "");
        }
    }
    // Only the first reached braid, with its name.
    EXPECT_TRUE(braid.waitFor(
        "[Session 30] client identity: \"Zo\\xc3\\xab \\x22z\\x22 O'Neil/x\"\n", kWait));
    // All three cases open session 30. An open that got through without a name would have made a
    // second session, since a session without identity is separate from a named one with the same
    // id.
    EXPECT_EQ(braid.count("creating new session"), 1u);
}

TEST_F(MutualTls, TwoCertificatesWithOneSessionIdGetTwoSessions) {
    start({certificates.client("alice"), certificates.client("bob")});
    auto alice = peer(0, 7, 2);
    auto bob = peer(1, 7, 2);
    const std::string names[] = {"alice", "bob"};
    tools::Peer* peers[] = {alice.get(), bob.get()};
    constexpr std::uint32_t kPackets = 20;
    // The two clients take turns, so packets with the same session id and the same packet ids are
    // under way for both at once. The payload carries name and number, which makes a mixed-up,
    // lost or repeated packet visible at its position.
    for (std::uint32_t n = 0; n < kPackets; ++n)
        for (int p = 0; p < 2; ++p)
            peers[p]->send(bytes(names[p] + " " + std::to_string(n)));

    // Each gets back exactly its own packets, in order.
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(names[p]);
        for (std::uint32_t n = 0; n < kPackets; ++n) {
            const auto delivery = peers[p]->receive(kWait);
            ASSERT_TRUE(delivery.has_value()) << "no echo " << n;
            EXPECT_EQ(delivery->payload, bytes(names[p] + " " + std::to_string(n)));
        }
        EXPECT_TRUE(peers[p]->errors().empty());
    }
    // Two local connections, each with one client's packets only.
    ASSERT_EQ(local.connections(), 2u);
    // Valid connection indexes are 0 and 1, so 2 stands for not found yet.
    std::size_t connectionOf[2] = {2, 2};
    for (std::size_t c = 0; c < 2; ++c) {
        const auto frames = local.frames(c);
        ASSERT_EQ(frames.size(), kPackets) << "connection " << c;
        // Which client's session connected first is not fixed, so the first frame tells whose
        // connection this is: "alice 0" gives p = 0, anything else is checked as bob's.
        const int p = frames[0] == bytes("alice 0") ? 0 : 1;
        connectionOf[p] = c;
        for (std::uint32_t n = 0; n < kPackets; ++n)
            EXPECT_EQ(frames[n], bytes(names[p] + " " + std::to_string(n))) << "connection " << c;
    }
    ASSERT_NE(connectionOf[0], connectionOf[1]);
    // braid's log reaches the test through its writer thread: wait for it.
    EXPECT_TRUE(braid.waitForCount("] creating new session: 7\n", 2, 5s));
    // The wait above gives the log time to arrive; the exact counts then rule out a third session,
    // and an identity logged once per link instead of once per session, as each client has two
    // links.
    EXPECT_EQ(braid.count("] creating new session: 7\n"), 2u);
    EXPECT_EQ(braid.count("[Session 7] client identity: \"alice\"\n"), 1u);
    EXPECT_EQ(braid.count("[Session 7] client identity: \"bob\"\n"), 1u);

    // The end of bob's session is his alone: alice's goes on. Bob's session
    // ends once bob has acknowledged the last of its frames (an empty data
    // packet; before or after the close, whichever braid sees first).
    local.close(connectionOf[1]);
    bob->send({});
    EXPECT_TRUE(bob->waitSessionEnd(kWait));
    alice->send(bytes("alice after"));
    const auto delivery = alice->receive(kWait);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->payload, bytes("alice after"));
    EXPECT_EQ(alice->sessionEnds(), 0u);
}

TEST_F(MutualTls, ACertificateCannotReachAnotherCertificatesSession) {
    start({certificates.client("alice"), certificates.client("bob")});
    auto bob = peer(1, 9, 1);
    // Waiting here makes bob's application connection number 0; the one alice's open causes later
    // is then number 1.
    ASSERT_TRUE(local.waitConnections(1, kWait));
    // Frames bob has not acknowledged: a link that joined would get them.
    for (const char* secret : {"secret 1", "secret 2"}) {
        ASSERT_TRUE(local.sendFrame(0, bytes(secret)));
        const auto delivery = bob->receive(kWait);
        ASSERT_TRUE(delivery.has_value());
        EXPECT_EQ(delivery->payload, bytes(secret));
    }

    // A bare link instead of a Peer, so that the test decides on each frame and sees exactly what
    // comes back. It has not opened session 9 when it makes its attempts.
    Link alice(clients->port(0));
    const std::vector<std::pair<std::string, Bytes>> attempts = {
        {"data", data(9, 1, "from alice")},
        {"leave", wire::leaveFrame(9)},
    };
    for (const auto& [name, frame] : attempts) {
        SCOPED_TRACE(name);
        // Both attempts use the same link: a refusal answers with a session end for that id and
        // leaves the link open, which the open further down relies on too.
        alice.send(frame);
        EXPECT_TRUE(nextFrameIs(alice, wire::sessionEnd(9)));
    }
    // One line per attempt. The number after Proxy is the local port from a link's open, and it is
    // still 0 because this link has not opened anything.
    EXPECT_TRUE(braid.waitForCount(
        "[Proxy 0] identity mismatch, refusing session 9 from client \"alice\"\n", 2, kWait));

    // Her own open makes a session of her own: its first frame is its own.
    alice.send(wire::openFrame(9, local.port()));
    ASSERT_TRUE(local.waitConnections(2, kWait));
    ASSERT_TRUE(local.sendFrame(1, bytes("for alice")));
    // Packet id 1 marks a new session. Bob's has already used ids 1 and 2, so a link that had
    // joined it would get "secret 1" or a higher id instead.
    EXPECT_TRUE(nextFrameIs(alice, data(9, 1, "for alice")));

    // A link without a certificate name reaches neither.
    Link anonymous(braid.port());
    // A header without a client name, so the refusal line below ends after the session id and
    // names no client.
    anonymous.sendProxyHeader();
    anonymous.send(data(9, 1, "anonymous"));
    EXPECT_TRUE(nextFrameIs(anonymous, wire::sessionEnd(9)));
    EXPECT_TRUE(braid.waitFor("[Proxy 0] identity mismatch, refusing session 9\n", kWait));

    // Bob's session never saw any of it and goes on.
    ASSERT_TRUE(local.sendFrame(0, bytes("secret 3")));
    const auto delivery = bob->receive(kWait);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->payload, bytes("secret 3"));
    // Bob sends no data in this test, so any frame on his application connection would have come
    // from alice or from the anonymous link.
    EXPECT_EQ(local.frameCount(0), 0u);
    EXPECT_EQ(bob->sessionEnds(), 0u);
    EXPECT_FALSE(alice.readFrame(300ms).has_value()) << "bob's frames reached alice";
}

// --- hand-made headers straight to braid ------------------------------------------

constexpr std::uint8_t kVerified =
    wire::kSslClientTls | wire::kSslClientCertConn | wire::kSslClientCertSess;

Bytes cn(const std::string& name) {
    return wire::tlv(wire::kSslSubtypeCn, bytes(name));
}

// The SSL TLV of a client with this name, flags and verify result.
Bytes ssl(const std::string& name, std::uint8_t client = kVerified, std::uint32_t verify = 0) {
    return wire::sslTlv(client, verify, cn(name));
}

// Addresses and ports are the same for every case, so only the TLVs differ. An empty argument
// gives a header without TLVs.
Bytes header(const Bytes& tlvs) {
    return wire::withTlvs(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40000, 7162),
                          tlvs);
}

// A sub-TLV other than the name. Alone it makes an SSL TLV without a CN; beside a name it must be
// skipped over.
const Bytes kVersion = wire::tlv(0x21, bytes("TLSv1.3"));

class HandMadeHeaders : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }

    // Returns as soon as the header is handed over, without waiting for braid to judge it. The
    // caller sends its frames behind it.
    std::unique_ptr<Link> link(const Bytes& tlvs) {
        auto made = std::make_unique<Link>(braid.port());
        made->send(header(tlvs));
        return made;
    }

    testkit::Braid braid;
    tools::LocalServer local{tools::LocalMode::Script};
};

TEST_F(HandMadeHeaders, MalformedTlvsAreRefusedAndTheServerGoesOn) {
    struct Case {
        std::string name;
        Bytes tlvs;
        std::string reason;
    };
    // A TLV is one type byte, a two-byte length with the high byte first, then the value. Index 2
    // is the low length byte, so this one claims 40 bytes but carries 10.
    Bytes longer = wire::tlv(0x05, Bytes(10, 'u'));
    longer[2] = 40;
    // The value is 13 bytes: 1 for the flags, 4 for the verify result, 3 for the sub-TLV header
    // and 5 for "alice". That is the 13 left in the expected line.
    Bytes longerSsl = ssl("alice");
    longerSsl[2] = 40;
    // The name's length reaches past the SSL TLV but not past the block.
    Bytes cnPastSsl =
        concat({wire::sslTlv(kVerified, 0, {0x22, 0x00, 0x09, 'a', 'l', 'i', 'c', 'e'}),
                wire::tlv(0x04, Bytes(10, 0))});
    // The reasons are matched word for word against the log. An SSL TLV needs at least 5 bytes for
    // flags and verify result, so 0 and 4 are both too short. In the name past the SSL TLV, 9
    // bytes are claimed and 5 remain inside, although the TLV behind it would supply the other 4.
    const std::vector<Case> cases = {
        {"TLV header cut short", {0x05, 0x00}, "TLV cut short: 2 bytes left"},
        {"TLV past the block", longer, "TLV 0x05 of 40 bytes, only 10 left"},
        {"SSL TLV past the block", longerSsl, "TLV 0x20 of 40 bytes, only 13 left"},
        {"SSL TLV empty", wire::tlv(0x20, {}), "SSL TLV too short: 0"},
        {"SSL TLV without verify result", wire::tlv(0x20, {kVerified, 0, 0, 0}),
         "SSL TLV too short: 4"},
        {"sub-TLV header cut short", wire::sslTlv(kVerified, 0, {0x22, 0x00}),
         "SSL sub-TLV cut short: 2 bytes left"},
        {"name past the SSL TLV", cnPastSsl, "SSL sub-TLV 0x22 of 9 bytes, only 5 left"},
        {"second SSL TLV", concat({ssl("alice"), ssl("bob")}), "second SSL TLV"},
        {"second name", wire::sslTlv(kVerified, 0, concat({cn("alice"), cn("bob")})),
         "second client CN"},
        {"name of 257 bytes", ssl(std::string(257, 'n')), "client CN too long: 257 bytes"},
        {"verified without a name", wire::sslTlv(kVerified, 0, kVersion),
         "verified client certificate without CN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link refused(braid.port());
        // Braid may close the link while this is still being written, so the outcome of the send
        // is ignored. The open and the ping are there to show, by a session or a reply, if
        // anything behind a bad header were acted on.
        refused.trySend(
            concat({header(c.tlvs), wire::openFrame(1, local.port()), wire::pingFrame()}));
        const auto rest = refused.readToClose(kWait);
        ASSERT_TRUE(rest.has_value()) << "link still open";
        EXPECT_EQ(hex(*rest), "");
        EXPECT_TRUE(braid.waitFor("[Proxy 0] onProxyHeader, " + c.reason + "\n", kWait));
    }
    EXPECT_EQ(braid.count("creating new session"), 0u);

    // The longest name accepted, one byte below the refused 257. It goes to the same braid that
    // has just refused every case above, which shows that it still serves.
    auto good = link(ssl(std::string(256, 'n')));
    good->send(concat({wire::openFrame(1, local.port()), wire::pingFrame()}));
    EXPECT_TRUE(nextFrameIs(*good, wire::pingReply()));
    EXPECT_TRUE(
        braid.waitFor("[Session 1] client identity: \"" + std::string(256, 'n') + "\"\n", kWait));
}

TEST_F(HandMadeHeaders, EachHeaderReachesTheSessionsOfItsOwnIdentity) {
    // Session 3 twice: alice's (local connection 0) and one without identity (1).
    auto alice = link(ssl("alice"));
    alice->send(wire::openFrame(3, local.port()));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    auto anonymous = link({});
    anonymous->send(wire::openFrame(3, local.port()));
    ASSERT_TRUE(local.waitConnections(2, kWait));
    ASSERT_TRUE(braid.waitForCount("connected to remote server", 2, kWait));

    // Alice and Anonymous double as indexes into next and as local connection numbers 0 and 1.
    // This holds because the first connection is waited for before the second open is sent.
    enum Scope { Alice, Anonymous, Refused };
    struct Case {
        std::string name;
        Bytes tlvs;
        Scope scope;
        std::string shownAs; // the name in the refusal line
    };
    // The name counts only with the TLS flag, a certificate flag for the connection or the
    // session, and verify result 0; without one of these the header falls back to no identity
    // instead of being refused. Names are compared byte for byte, so case, length and a trailing
    // NUL all matter.
    const std::vector<Case> cases = {
        {"verified on this connection", ssl("alice"), Alice, ""},
        {"verified in a resumed TLS session",
         ssl("alice", wire::kSslClientTls | wire::kSslClientCertSess), Alice, ""},
        {"among other TLVs and sub-TLVs",
         concat({wire::tlv(0x05, bytes("unique")),
                 wire::sslTlv(kVerified, 0,
                              concat({kVersion, cn("alice"), wire::tlv(0x23, bytes("AES"))})),
                 wire::tlv(0x04, Bytes(3, 0))}),
         Alice, ""},
        {"verification failed", ssl("alice", kVerified, 20), Anonymous, ""},
        {"TLS without a certificate", ssl("alice", wire::kSslClientTls), Anonymous, ""},
        {"certificate flags without TLS",
         ssl("alice", wire::kSslClientCertConn | wire::kSslClientCertSess), Anonymous, ""},
        {"TLS client as HAProxy reports one without a certificate",
         wire::sslTlv(wire::kSslClientTls, 0, kVersion), Anonymous, ""},
        {"no TLVs", {}, Anonymous, ""},
        {"another name", ssl("bob"), Refused, "\"bob\""},
        {"the name in capitals", ssl("Alice"), Refused, "\"Alice\""},
        {"the name and a NUL byte", ssl(std::string("alice\0", 6)), Refused, "\"alice\\x00\""},
        {"a prefix of the name", ssl("alic"), Refused, "\"alic\""},
    };
    // Next packet id for each of the two sessions. Ids run on across links, since every case sends
    // on a new link: alice's three cases use 1 to 3, the five anonymous ones 1 to 5.
    std::uint32_t next[2] = {1, 1};
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No open is sent: a data packet on a new link must find the existing session by id and
        // identity alone.
        auto sender = link(c.tlvs);
        if (c.scope == Refused) {
            sender->send(data(3, 1, c.name));
            EXPECT_TRUE(nextFrameIs(*sender, wire::sessionEnd(3)));
            EXPECT_TRUE(braid.waitFor(
                "[Proxy 0] identity mismatch, refusing session 3 from client " + c.shownAs + "\n",
                kWait));
            ++refused;
            continue;
        }
        const std::uint32_t id = next[c.scope]++;
        sender->send(data(3, id, c.name));
        // Ids start at 1 and each case delivers one packet, so the id is also the number of frames
        // that connection should have by now.
        ASSERT_TRUE(local.waitFrames(c.scope, id, kWait)) << "not delivered";
        EXPECT_EQ(local.frames(c.scope).back(), bytes(c.name));
    }
    EXPECT_EQ(local.frameCount(Alice), next[Alice] - 1);
    EXPECT_EQ(local.frameCount(Anonymous), next[Anonymous] - 1);
    // Counted over the whole run: one session end per refused case, four in all, and none for the
    // links that matched a session.
    EXPECT_EQ(braid.count("sendSessionEnd: 3\n"), refused);
}

TEST_F(HandMadeHeaders, TheNameIsLoggedEscaped) {
    // Holds a newline, a quote, a backslash and two bytes outside printable ASCII. Written raw,
    // the newline would start a log line that reads like the end of session 1.
    const std::string name = "evil\n[Session 1] terminate\"\\\xff\x7f";
    auto evil = link(ssl(name));
    evil->send(wire::openFrame(4, local.port()));
    EXPECT_TRUE(braid.waitFor(
        "[Session 4] client identity: \"evil\\x0a[Session 1] terminate\\x22\\x5c\\xff\\x7f\"\n",
        kWait));
    // Only session 4 is opened here, so a line starting with session 1 could come only from the
    // name. The wait above ensures the identity line is already in the log.
    EXPECT_EQ(braid.err().find("\n[Session 1]"), std::string::npos);
}

} // namespace
