// Sessions driven byte by byte: hand-made links (PROXY header written by the
// test) against a real braid process, and a scripted local server that
// records everything it receives. These are the precise tests of upstream
// ordering, downstream fan-out and resend, and the ways a session ends.
#include "frames.h"
#include "local_server.h"
#include "proxy_header.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::hex;
using testkit::Link;
using testkit::nextFrameIs;

constexpr auto kWait = 5s;

wire::Bytes bytes(const std::string& text) {
    return wire::Bytes(text.begin(), text.end());
}

wire::Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last,
                 const wire::Bytes& payload) {
    return wire::dataFrame(session, id, last, payload.data(), payload.size());
}

wire::Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last,
                 const std::string& payload) {
    return data(session, id, last, bytes(payload));
}

wire::Bytes concat(std::initializer_list<wire::Bytes> parts) {
    wire::Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A payload whose bytes depend on a seed, to tell large payloads apart.
wire::Bytes pattern(std::size_t size, std::uint8_t seed) {
    wire::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

class Sessions : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << braid.describe() << "\n";
            for (const auto& e : local.errors())
                std::cerr << "local server: " << e << "\n";
        }
    }

    // A new link that has sent its PROXY header and an open packet.
    std::unique_ptr<Link> attach(std::uint32_t session, std::uint16_t port = 0,
                                 std::array<std::uint8_t, 4> source = {192, 168, 1, 20}) {
        auto link = std::make_unique<Link>(braid.port());
        link->sendProxyHeader(source);
        link->send(wire::openFrame(session, port ? port : local.port()));
        return link;
    }

    std::unique_ptr<Link> bare() {
        auto link = std::make_unique<Link>(braid.port());
        link->sendProxyHeader();
        return link;
    }

    ::testing::AssertionResult logged(const std::string& text, std::size_t times = 1) {
        if (braid.waitForCount(text, times, kWait))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "braid did not log \"" << text << "\" " << times << " time(s)";
    }

    // The next frame is data packet id of the session with this payload. Its
    // acknowledgement lies in [lowest, highest]: the server counts an upstream
    // packet as delivered when its write completes, which the local server can
    // see before the server's completion handler has run.
    static ::testing::AssertionResult nextData(Link& link, std::uint32_t session, std::uint32_t id,
                                               const std::string& payload, std::uint32_t lowest,
                                               std::uint32_t highest) {
        auto frame = link.readFrame(kWait);
        if (!frame)
            return ::testing::AssertionFailure() << "no frame; expected data packet " << id;
        const std::uint32_t last =
            frame->size() >= 14 ? wire::readU32(frame->data() + 10) : 0xFFFFFFFF;
        if (*frame != data(session, id, last, payload) || last < lowest || last > highest)
            return ::testing::AssertionFailure() << "frame " << hex(*frame) << "\n   expected "
                                                 << hex(data(session, id, lowest, payload))
                                                 << " with last " << lowest << " to " << highest;
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult framesAre(std::size_t connection,
                                         const std::vector<wire::Bytes>& expected) {
        if (!local.waitFrames(connection, expected.size(), 20s))
            return ::testing::AssertionFailure()
                   << "local server got " << local.frameCount(connection) << " of "
                   << expected.size() << " frames";
        auto got = local.frames(connection);
        if (got.size() != expected.size())
            return ::testing::AssertionFailure()
                   << got.size() << " frames, expected " << expected.size();
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != expected[i])
                return ::testing::AssertionFailure()
                       << "frame " << i << " has " << got[i].size() << " bytes ("
                       << hex(wire::Bytes(got[i].begin(),
                                          got[i].begin() + std::min<std::size_t>(got[i].size(), 8)))
                       << "...), expected " << expected[i].size();
        return ::testing::AssertionSuccess();
    }

    testkit::Braid braid;
    tools::LocalServer local{tools::LocalMode::Script};
};

// --- upstream ----------------------------------------------------------------

TEST_F(Sessions, UpstreamReachesTheLocalServerOnceAndInIdOrder) {
    auto a = attach(5);
    auto b = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 2));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));
    ASSERT_TRUE(local.waitConnections(1, kWait));

    // 2 and 3 ahead of 1 wait for it.
    a->send(concat({data(5, 2, 0, "two"), data(5, 3, 0, "three")}));
    ASSERT_TRUE(logged("[Session 5] onProxyPacket, id: 3 (1)"));
    EXPECT_EQ(local.frameCount(0), 0u);
    b->send(data(5, 1, 0, "one"));
    ASSERT_TRUE(framesAre(0, {bytes("one"), bytes("two"), bytes("three")}));

    // Copies of packets already written, on both links.
    a->send(data(5, 1, 0, "one"));
    b->send(data(5, 2, 0, "two"));

    // Large packets on both links while the application reads slowly, so that
    // second copies arrive while the first is being written or queued.
    local.setReadDelay(20ms);
    std::vector<wire::Bytes> expected = {bytes("one"), bytes("two"), bytes("three")};
    wire::Bytes burst;
    for (std::uint32_t id = 4; id <= 7; ++id) {
        expected.push_back(
            pattern(wire::kMaxFrame - wire::kDataHeaderSize, static_cast<std::uint8_t>(id)));
        burst = concat({burst, data(5, id, 0, expected.back())});
    }
    a->send(burst);
    b->send(burst);

    // Bytes after the payload inside the frame are not part of it.
    wire::Bytes eight = data(5, 8, 0, "eight");
    eight.insert(eight.end(), {0xEE, 0xEE, 0xEE});
    wire::writeU16(eight.data(), static_cast<std::uint16_t>(eight.size() - wire::kLengthSize));
    expected.push_back(bytes("eight"));
    a->send(eight);
    b->send(eight);

    ASSERT_TRUE(logged("[Session 5] onProxyPacket, id: 8 (", 2));
    local.setReadDelay(0ms);
    EXPECT_TRUE(framesAre(0, expected));
    EXPECT_EQ(hex(local.preamble(0)), "fe ff c0 a8 01 14");
}

TEST_F(Sessions, PacketsArrivingWhileConnectingFollowThePreambleInOrder) {
    struct Case {
        std::vector<std::uint32_t> withOpen; // sent in the same write as the open packet
        std::vector<std::uint32_t> later;    // sent once the session is connected
        std::array<std::uint8_t, 4> client;
        std::string preamble;
    };
    const std::vector<Case> cases = {
        {{3, 1, 2}, {}, {192, 168, 1, 20}, "fe ff c0 a8 01 14"},
        {{2, 3}, {1}, {203, 0, 113, 7}, "fe ff cb 00 71 07"},
    };
    const std::string names[] = {"", "one", "two", "three"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const auto& c = cases[i];
        const std::uint32_t session = 40 + static_cast<std::uint32_t>(i);
        const std::string tag = "[Session " + std::to_string(session) + "] ";
        Link link(braid.port());
        link.sendProxyHeader(c.client);
        wire::Bytes first = wire::openFrame(session, local.port());
        for (auto id : c.withOpen)
            first = concat({first, data(session, id, 0, names[id])});
        link.send(first);

        ASSERT_TRUE(logged(tag + "connected to remote server"));
        ASSERT_TRUE(logged(tag + "onProxyPacket, id: " + std::to_string(c.withOpen.back())));
        ASSERT_TRUE(local.waitConnections(i + 1, kWait));
        if (!c.later.empty()) {
            EXPECT_EQ(local.frameCount(i), 0u) << "written before packet 1 arrived";
            for (auto id : c.later)
                link.send(data(session, id, 0, names[id]));
        }
        EXPECT_TRUE(framesAre(i, {bytes("one"), bytes("two"), bytes("three")}));
        EXPECT_EQ(hex(local.preamble(i)), c.preamble);
    }
}

// What the application reads before the first frame, for each kind of client
// address in the PROXY header, under either BRAID_CLIENT_ADDRESS. The four
// bytes stay IPv4: an IPv6 client is 0.0.0.0 there and named in the log;
// proxy-v2 gives the header's addresses and ports as they came.
TEST(ClientAddress, TheApplicationLearnsTheClientFirst) {
    struct Case {
        std::string client, front; // addresses; the ports are 40000 and 443
        std::string ipv4;          // the 6-byte preamble
        std::string proxyV2;       // the header's addresses and ports
        bool logged;               // "client address" line
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", "198.51.100.1", "fe ff c0 00 02 07",
         "21 11 00 0c c0 00 02 07 c6 33 64 01 9c 40 01 bb", false},
        {"::ffff:192.0.2.7", "::ffff:198.51.100.1", "fe ff c0 00 02 07",
         "21 21 00 24 00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 07 "
         "00 00 00 00 00 00 00 00 00 00 ff ff c6 33 64 01 9c 40 01 bb",
         false},
        {"2001:db8::7", "2001:db8::1", "fe ff 00 00 00 00",
         "21 21 00 24 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07 "
         "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 9c 40 01 bb",
         true},
    };
    const std::string signature = "0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a ";
    for (const std::string form : {"ipv4", "proxy-v2"}) {
        testkit::Braid braid(testkit::BraidOptions{{{"BRAID_CLIENT_ADDRESS", form}}});
        tools::LocalServer local(tools::LocalMode::Script);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(form + " " + c.client);
            const auto session = static_cast<std::uint32_t>(60 + i);
            const auto endpoint = [](const std::string& address, std::uint16_t port) {
                return IpEndpoint::from({boost::asio::ip::make_address(address), port});
            };
            // A socket's mapped address counts as IPv4; the header's stays IPv6.
            IpEndpoint client = endpoint(c.client, 40000), front = endpoint(c.front, 443);
            if (c.client.rfind("::ffff:", 0) == 0) {
                client = IpEndpoint::fromV6(client.ipv6().data(), client.port);
                front = IpEndpoint::fromV6(front.ipv6().data(), front.port);
            }
            Link link(braid.port());
            link.send(concat({wire::proxyHeader(client, front),
                              wire::openFrame(session, local.port()), data(session, 1, 0, "one")}));
            ASSERT_TRUE(local.waitFrames(i, 1, kWait)) << braid.describe();
            EXPECT_EQ(local.frames(i), std::vector<wire::Bytes>{bytes("one")});
            EXPECT_EQ(hex(local.preamble(i)), form == "ipv4" ? c.ipv4 : signature + c.proxyV2);
            const std::string line = "[Session " + std::to_string(session) + "] client address: [" +
                                     c.client + "]:40000";
            // The line would come before this one.
            ASSERT_TRUE(braid.waitFor(
                "[Session " + std::to_string(session) + "] connected to remote server", kWait));
            EXPECT_EQ(braid.count(line), c.logged ? 1u : 0u) << braid.describe();
        }
    }
}

// --- downstream --------------------------------------------------------------

TEST_F(Sessions, DownstreamGoesToEveryLinkAndALateLinkGetsWhatIsUnacknowledged) {
    auto a = attach(5);
    auto b = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 2));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));

    for (const char* text : {"d1", "d2", "d3"})
        ASSERT_TRUE(local.sendFrame(0, bytes(text)));
    for (Link* link : {a.get(), b.get()}) {
        EXPECT_TRUE(nextFrameIs(*link, data(5, 1, 0, "d1")));
        EXPECT_TRUE(nextFrameIs(*link, data(5, 2, 0, "d2")));
        EXPECT_TRUE(nextFrameIs(*link, data(5, 3, 0, "d3")));
    }

    // Acknowledge 1 and 2 with upstream packet 1; the next downstream packet
    // acknowledges upstream in turn (packet 2, sent once 1 has arrived, is
    // written only when the write of 1 has completed).
    a->send(data(5, 1, 2, "up1"));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait));
    a->send(data(5, 2, 2, "up2"));
    ASSERT_TRUE(local.waitFrames(0, 2, kWait));
    ASSERT_TRUE(local.sendFrame(0, bytes("d4")));
    auto d4 = a->readFrame(kWait);
    ASSERT_TRUE(d4);
    const std::uint32_t d4last = wire::readU32(d4->data() + 10);
    EXPECT_TRUE(d4last == 1 || d4last == 2) << hex(*d4);
    EXPECT_TRUE(nextFrameIs(*b, *d4)) << "the links differ";

    // A copy of an already written packet acknowledges nothing.
    b->send(data(5, 1, 4, "up1"));
    ASSERT_TRUE(logged("[Session 5] onProxyPacket, id: 1 (", 2));

    auto c = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 3));
    EXPECT_TRUE(nextFrameIs(*c, data(5, 3, 0, "d3")));
    EXPECT_TRUE(nextFrameIs(*c, *d4));
    c->send(wire::pingFrame()); // nothing else was queued ahead of the reply
    EXPECT_TRUE(nextFrameIs(*c, wire::pingReply()));
}

TEST_F(Sessions, DownstreamPayloadSizes) {
    // Accepted: the frame carries the payload unchanged behind a 16-byte head.
    std::size_t connection = 0;
    for (std::size_t size : {std::size_t{1}, wire::kMaxLocalPayload}) {
        SCOPED_TRACE("payload " + std::to_string(size));
        const std::uint32_t session = 10 + static_cast<std::uint32_t>(connection);
        auto link = attach(session);
        ASSERT_TRUE(local.waitConnections(connection + 1, kWait));
        const wire::Bytes payload = pattern(size, 7);
        ASSERT_TRUE(local.sendFrame(connection, payload));
        auto frame = link->readFrame(kWait);
        ASSERT_TRUE(frame);
        EXPECT_EQ(wire::readU16(frame->data()), size + 14);
        EXPECT_TRUE(*frame == data(session, 1, 0, payload)) << hex(
            wire::Bytes(frame->begin(), frame->begin() + std::min<std::size_t>(frame->size(), 20)));
        ++connection;
    }
    // Refused: the session ends and every link is told.
    for (std::uint16_t length : {0, 65520, 65535}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::uint32_t session = 10 + static_cast<std::uint32_t>(connection);
        const std::string tag = "[Session " + std::to_string(session) + "] ";
        auto first = attach(session);
        auto second = attach(session);
        ASSERT_TRUE(logged(tag + "addProxy", 2));
        ASSERT_TRUE(local.waitConnections(connection + 1, kWait));
        wire::Bytes header(2);
        wire::writeU16(header.data(), length);
        ASSERT_TRUE(local.sendRaw(connection, header));
        EXPECT_TRUE(logged(tag + "wrong packet size: " + std::to_string(length)));
        EXPECT_TRUE(nextFrameIs(*first, wire::sessionEnd(session)));
        EXPECT_TRUE(nextFrameIs(*second, wire::sessionEnd(session)));
        EXPECT_TRUE(local.waitClosedByPeer(connection, kWait));
        ++connection;
    }
}

// --- the end of a session, and links leaving --------------------------------

TEST_F(Sessions, LocalServerClosingEndsTheSessionAndTheIdCanBeReused) {
    auto a = attach(5);
    auto b = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 2));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));

    local.close(0);
    ASSERT_TRUE(logged("[Session 5] terminate"));
    EXPECT_TRUE(nextFrameIs(*a, wire::sessionEnd(5)));
    EXPECT_TRUE(nextFrameIs(*b, wire::sessionEnd(5)));

    // A link that never belonged to the session is answered by the dispatch.
    auto c = bare();
    c->send(data(5, 1, 0, "late"));
    EXPECT_TRUE(nextFrameIs(*c, wire::sessionEnd(5)));
    c->send(wire::leaveFrame(5));
    EXPECT_TRUE(nextFrameIs(*c, wire::sessionEnd(5)));

    // An open packet starts a new session under the same id, numbered afresh.
    c->send(wire::openFrame(5, local.port()));
    ASSERT_TRUE(logged("creating new session: 5", 2));
    ASSERT_TRUE(local.waitConnections(2, kWait));
    c->send(data(5, 1, 0, "again"));
    ASSERT_TRUE(framesAre(1, {bytes("again")}));
    ASSERT_TRUE(local.sendFrame(1, bytes("fresh")));
    EXPECT_TRUE(nextData(*c, 5, 1, "fresh", 0, 1));
}

TEST_F(Sessions, UnreachableLocalServerDropsTheSessionWithoutSessionEnd) {
    const std::uint16_t closedPort = testkit::freePort();
    auto link = attach(9, closedPort);
    ASSERT_TRUE(braid.waitFor("Can't establish connection with local server (port " +
                                  std::to_string(closedPort) + ")",
                              kWait));
    link->send(wire::pingFrame()); // no session-end packet was queued before the reply
    EXPECT_TRUE(nextFrameIs(*link, wire::pingReply()));
    link->send(data(9, 1, 0, "anyone?"));
    EXPECT_TRUE(nextFrameIs(*link, wire::sessionEnd(9)));
    EXPECT_EQ(braid.count("[Session 9] terminate"), 0u);
}

// A session that ends while its connection to the local server is under way
// (here an acknowledgement of a packet never sent, in the same read as the
// open packet) ends quietly: whether the connect then completes or is cut
// short, nothing failed, so no connect, preamble or socket-option failure is
// reported for it, and it does not go on to connect.
TEST_F(Sessions, SessionEndedWhileConnectingReportsNoFailure) {
    constexpr std::uint32_t kFirst = 40, kSessions = 30;
    std::vector<std::unique_ptr<Link>> links;
    for (std::uint32_t id = kFirst; id < kFirst + kSessions; ++id) {
        links.push_back(bare());
        links.back()->send(concat({wire::openFrame(id, local.port()), data(id, 1, 1000, "x")}));
    }
    for (std::uint32_t i = 0; i < kSessions; ++i)
        ASSERT_TRUE(nextFrameIs(*links[i], wire::sessionEnd(kFirst + i)));
    ASSERT_TRUE(logged("] terminate", kSessions));
    // The connects' completions run within moments of the ends.
    std::this_thread::sleep_for(300ms);
    links[0]->send(wire::pingFrame());
    ASSERT_TRUE(nextFrameIs(*links[0], wire::pingReply()));
    EXPECT_EQ(braid.count("start error"), 0u);
    EXPECT_EQ(braid.count("Can't establish connection"), 0u);
    EXPECT_EQ(braid.count("Can't send real IP"), 0u);
    EXPECT_EQ(braid.count("connected to remote server"), 0u);
}

TEST_F(Sessions, PacketsForAnUnknownSessionGetTheSessionEndPacket) {
    const wire::Bytes end77 = {0x0C, 0x00, 0x4D, 0x00, 0x00, 0x00, 0xFF,
                               0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    auto link = bare();
    link->send(data(77, 1, 0, "x"));
    EXPECT_TRUE(nextFrameIs(*link, end77));
    link->send(wire::leaveFrame(77));
    EXPECT_TRUE(nextFrameIs(*link, end77));
    link->send(wire::pingFrame());
    EXPECT_TRUE(nextFrameIs(*link, wire::pingReply()));
    EXPECT_EQ(braid.count("creating new session"), 0u);
    EXPECT_EQ(local.connections(), 0u);
}

// BRAID_LOCAL_PORTS: an open naming a port outside the list is answered
// with a session end and a log line, and nothing connects to that port,
// however close the listed ports and ranges come to it; a listed port works.
TEST(LocalPorts, OnlyListedPortsAreReached) {
    tools::LocalServer allowed(tools::LocalMode::Echo);
    tools::LocalServer refused(tools::LocalMode::Echo);
    const unsigned r = refused.port();
    ASSERT_GT(r, 1u);
    ASSERT_NE(allowed.port(), refused.port());
    const std::string list = std::to_string(allowed.port()) + "," + std::to_string(r - 1) + "," +
                             std::to_string(std::min(r + 1, 65535u)) + "-65535";
    testkit::Braid braid(testkit::BraidOptions{{{"BRAID_LOCAL_PORTS", list}}, 0});
    Link link(braid.port());
    link.sendProxyHeader();

    link.send(wire::openFrame(7, refused.port()));
    auto end = link.readFrame(kWait);
    ASSERT_TRUE(end) << braid.describe();
    EXPECT_EQ(*end, wire::sessionEnd(7)) << hex(*end);
    EXPECT_TRUE(braid.waitFor(
        "[Proxy 0] port " + std::to_string(r) + " not allowed, refusing session 7\n", kWait))
        << braid.describe();
    // The data packet of the refused session finds no session either.
    link.send(data(7, 1, 0, "let me in"));
    end = link.readFrame(kWait);
    ASSERT_TRUE(end) << braid.describe();
    EXPECT_EQ(*end, wire::sessionEnd(7)) << hex(*end);

    link.send(wire::openFrame(8, allowed.port()));
    link.send(data(8, 1, 0, "hello"));
    auto echo = link.readFrame(kWait);
    ASSERT_TRUE(echo) << braid.describe();
    EXPECT_EQ(testkit::checkData(*echo, 8, 1, bytes("hello")), "");

    // A connect would have come long before the echo of the later session.
    EXPECT_EQ(refused.connections(), 0u);
    EXPECT_EQ(braid.count("creating new session: 7"), 0u) << braid.describe();
    // The start-up line shows the gap.
    EXPECT_NE(braid.err().find(std::to_string(r - 1) + "," + std::to_string(r + 1) + "-"),
              std::string::npos)
        << braid.describe();
}

TEST_F(Sessions, LeaveDetachesOneLinkAndTheSessionGoesOn) {
    auto a = attach(5);
    auto b = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 2));
    ASSERT_TRUE(local.waitConnections(1, kWait));

    a->send(wire::leaveFrame(5));
    ASSERT_TRUE(logged("[Session 5] removeProxy"));
    ASSERT_TRUE(local.sendFrame(0, bytes("d1")));
    EXPECT_TRUE(nextFrameIs(*b, data(5, 1, 0, "d1")));
    a->send(wire::pingFrame());
    EXPECT_TRUE(nextFrameIs(*a, wire::pingReply())) << "a link that left still got session data";

    b->send(data(5, 1, 0, "up1"));
    EXPECT_TRUE(framesAre(0, {bytes("up1")}));

    // Coming back (the port of a later open packet is ignored) brings the
    // unacknowledged packet.
    a->send(wire::openFrame(5, 1));
    ASSERT_TRUE(logged("[Session 5] addProxy", 3));
    EXPECT_TRUE(nextFrameIs(*a, data(5, 1, 0, "d1")));
    EXPECT_EQ(braid.count("creating new session"), 1u);
}

TEST_F(Sessions, DataSizeBeyondItsFrameClosesThatLinkOnly) {
    struct Case {
        std::uint16_t length; // frame length
        int size;             // size field, -1 when the frame is too short to hold one
        std::string line;
    };
    const std::vector<Case> cases = {
        {12, -1, "[Proxy 0] onPacket, session 5: data size missing beyond frame length 12"},
        {13, -1, "[Proxy 0] onPacket, session 5: data size missing beyond frame length 13"},
        {14, 1, "[Proxy 0] onPacket, session 5: data size 1 beyond frame length 14"},
        {20, 100, "[Proxy 0] onPacket, session 5: data size 100 beyond frame length 20"},
    };
    auto good = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy"));
    ASSERT_TRUE(local.waitConnections(1, kWait));

    std::vector<wire::Bytes> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.line);
        auto bad = attach(5);
        ASSERT_TRUE(logged("[Session 5] addProxy", i + 2));
        wire::Bytes frame(wire::kLengthSize + c.length, 0x5A);
        wire::writeU16(frame.data(), c.length);
        wire::writeU32(frame.data() + 2, 5);
        wire::writeU32(frame.data() + 6, static_cast<std::uint32_t>(i + 1));
        wire::writeU32(frame.data() + 10, 0);
        if (c.size >= 0)
            wire::writeU16(frame.data() + 14, static_cast<std::uint16_t>(c.size));
        bad->send(frame);
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(bad->waitClosed(kWait));

        // The session and its other link carry on in both directions.
        expected.push_back(bytes("up" + std::to_string(i + 1)));
        good->send(data(5, static_cast<std::uint32_t>(i + 1), 0, expected.back()));
        EXPECT_TRUE(framesAre(0, expected));
        ASSERT_TRUE(local.sendFrame(0, bytes("down")));
        const auto id = static_cast<std::uint32_t>(i + 1);
        EXPECT_TRUE(nextData(*good, 5, id, "down", id - 1, id));
    }
    EXPECT_EQ(braid.count("[Session 5] terminate"), 0u);
}

} // namespace
