// The tunnel byte formats: builders against the worked frames, classification
// order, the client address representation and the PROXY v2 header parser.
#include "frames.h"
#include "handover_state.h"
#include "preamble.h"
#include "proxy_header.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>

using testkit::hex;
using wire::Bytes;

namespace {

// Copies the characters alone, without a terminating zero, so "AB" gives the two payload bytes 41
// 42 that end the data frame below.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(Wire, WorkedFrames) {
    // The leading 0c 00 is the length 12, little-endian: it counts the three 32-bit fields behind
    // it, not its own two bytes. Here they are session 5, packet id 0 and, in the last field, port
    // 80 (0x50).
    EXPECT_EQ(hex(wire::openFrame(5, 80)), "0c 00 05 00 00 00 00 00 00 00 50 00 00 00");
    const Bytes ab = text("AB");
    const Bytes data = wire::dataFrame(5, 1, 0, ab.data(), ab.size());
    // Outer length 0x10 = 16: 12 bytes of header fields, 2 of inner length and 2 of payload. The
    // inner length 02 00 counts "AB" alone.
    EXPECT_EQ(hex(data), "10 00 05 00 00 00 01 00 00 00 00 00 00 00 02 00 41 42");
    // Ending a session is a bare header whose packet id is 0xFFFFFFFF, the value that classify()
    // reports as Leave.
    EXPECT_EQ(hex(wire::sessionEnd(5)), "0c 00 05 00 00 00 ff ff ff ff 00 00 00 00");
    EXPECT_EQ(hex(wire::pingReply()), "0c 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Behind the packet header a data packet carries one local-server frame verbatim.
    EXPECT_EQ(Bytes(data.begin() + 14, data.end()), wire::localFrame(ab.data(), ab.size()));
}

TEST(Wire, WideFieldsAreLittleEndian) {
    // Each byte of the id differs, so a swap of any two of them would show in the text.
    EXPECT_EQ(hex(wire::sessionEnd(0x01020304)), "0c 00 04 03 02 01 ff ff ff ff 00 00 00 00");
    const std::uint8_t none = 0;
    // An empty payload still gets its inner length, so the outer one is 12 + 2 = 14 (0e 00) and
    // the frame ends in 00 00. The pointer refers to a real byte although the size is 0.
    const Bytes frame = wire::dataFrame(0xA1B2C3D4, 0x01020304, 0x0A0B0C0D, &none, 0);
    EXPECT_EQ(hex(frame), "0e 00 d4 c3 b2 a1 04 03 02 01 0d 0c 0b 0a 00 00");
    // readPacketHeader() wants the first header field, so the two bytes of outer length are
    // skipped.
    const auto header = wire::readPacketHeader(frame.data() + 2);
    EXPECT_EQ(header.sessionId, 0xA1B2C3D4u);
    EXPECT_EQ(header.packetId, 0x01020304u);
    EXPECT_EQ(header.last, 0x0A0B0C0Du);
}

TEST(Wire, DownstreamFrameAtSmallestAndLargestPayload) {
    // The outer length is 16 bits wide and counts 14 bytes besides the payload. The largest
    // payload is 65533 - 14 = 65519 bytes, which makes a whole frame of 65535.
    for (std::size_t size : {std::size_t{1}, wire::kMaxLocalPayload}) {
        SCOPED_TRACE("payload " + std::to_string(size));
        // Since 7 is odd, the pattern i * 7 + 3 runs through all 256 byte values before it
        // repeats; a payload copied from an offset a few bytes off would not compare equal.
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Bytes frame = wire::dataFrame(9, 2, 1, payload.data(), payload.size());
        ASSERT_EQ(frame.size(), size + 16);
        EXPECT_EQ(wire::readU16(frame.data()), size + 14); // 15 and 65533
        EXPECT_EQ(wire::readU16(frame.data() + 14), size);
        EXPECT_EQ(Bytes(frame.begin() + 16, frame.end()), payload);
    }
}

TEST(Wire, ClientIpIsWrittenBackInArrivalOrder) {
    const std::uint8_t address[] = {192, 168, 1, 20};
    // The first address byte becomes the lowest of the number: c0 a8 01 14 is held as 0x1401A8C0.
    // writeU32() puts the lowest byte first, so the address leaves in the order it came, whatever
    // the byte order of the host.
    const std::uint32_t clientIp = wire::clientIpFromBytes(address);
    EXPECT_EQ(clientIp, 192u + (168u << 8) + (1u << 16) + (20u << 24));
    std::uint8_t back[4];
    wire::writeU32(back, clientIp);
    EXPECT_EQ(hex(Bytes(back, back + 4)), "c0 a8 01 14");
    // The preamble is the two bytes fe ff followed by the four address bytes, six in all.
    EXPECT_EQ(hex(wire::preamble(clientIp)), "fe ff c0 a8 01 14");
}

TEST(Wire, ClassificationOrder) {
    struct Case {
        std::uint32_t sessionId, packetId, last;
        wire::Kind kind;
    };
    // The rows fix the order of the tests: session 0 first, so that 0/0 is a Ping and not an Open,
    // then packet id 0, then 0xFFFFFFFF, and what remains is Data. 0xFFFFFFFE is thus the highest
    // packet id that still carries data.
    const Case cases[] = {
        {0, 0, 0, wire::Kind::Ping},
        {0, 0xFFFFFFFF, 0, wire::Kind::Ping}, // session 0 wins over every packet id
        {0, 7, 9, wire::Kind::Ping},
        {5, 0, 80, wire::Kind::Open},
        {5, 0xFFFFFFFF, 0, wire::Kind::Leave},
        {5, 1, 0, wire::Kind::Data},
        {5, 0xFFFFFFFE, 3, wire::Kind::Data},
        {0xFFFFFFFF, 0, 0, wire::Kind::Open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sessionId) + "/" + std::to_string(c.packetId));
        // The fields pass through real frame bytes, so the builder and the reader must agree on
        // their places as well as classify() on their meaning.
        const Bytes frame = wire::headerFrame(c.sessionId, c.packetId, c.last);
        EXPECT_EQ(wire::classify(wire::readPacketHeader(frame.data() + 2)), c.kind);
    }
}

// --- PROXY v2 ----------------------------------------------------------------

Bytes goodHeader() {
    // Source address, destination address, source port, destination port. The tests that need a
    // broken or altered header change single bytes of a copy of this one, so that nothing else in
    // it is wrong.
    return wire::proxyHeaderV4({192, 168, 1, 20}, {10, 0, 0, 1}, 40000, 7162);
}

// The addresses of a whole header h, which must parse: "source > destination".
std::string addressesOf(const Bytes& h, std::size_t expectedSize) {
    wire::ProxyFixedHeader fixed;
    EXPECT_EQ(wire::parseProxyFixed(h.data(), fixed).text(), "");
    EXPECT_EQ(fixed.command, wire::kProxyCommandProxy);
    EXPECT_EQ(fixed.length, expectedSize);
    IpEndpoint source, destination;
    std::size_t size = 0;
    EXPECT_EQ(wire::parseProxyAddresses(fixed, h.data() + 16, source, destination, size).text(),
              "");
    EXPECT_EQ(size, expectedSize);
    return source.toString() + " > " + destination.toString();
}

TEST(WireProxy, HeaderAsHaproxySendsIt) {
    const Bytes h = goodHeader();
    ASSERT_EQ(h.size(), 28u);
    // After the 12 signature bytes come 21 (version 2, command 1), family 11 and the length 00 0c:
    // two addresses of 4 bytes and two ports of 2. Unlike the tunnel's own fields, length and
    // ports are big-endian: 9c 40 is 40000 and 1b fa is 7162.
    EXPECT_EQ(hex(h), "0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a 21 11 00 0c "
                      "c0 a8 01 14 0a 00 00 01 9c 40 1b fa");
    EXPECT_EQ(addressesOf(h, 12), "192.168.1.20:40000 > 10.0.0.1:7162");
}

// Over IPv6, and with one end IPv4: the other family is mapped, since both
// ends share the header's one family.
TEST(WireProxy, HeaderOverIpv6) {
    const std::array<std::uint8_t, 16> client = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                 0,    0,    0,    0,    0, 0, 0, 1};
    const std::array<std::uint8_t, 4> front = {10, 0, 0, 1};
    const Bytes h = wire::proxyHeader(IpEndpoint::fromV6(client.data(), 40000),
                                      IpEndpoint::fromV4(front.data(), 443));
    EXPECT_EQ(hex(h), "0d 0a 0d 0a 00 0d 0a 51 55 49 54 0a 21 21 00 24 "
                      "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 "
                      "00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 01 9c 40 01 bb");
    EXPECT_EQ(addressesOf(h, 36), "[2001:db8::1]:40000 > [::ffff:10.0.0.1]:443");
}

// What braid makes of a client's address: the four bytes a local application
// is told, the budget's key, the text of the log.
TEST(WireProxy, ClientAddressForms) {
    struct Case {
        std::string address;
        std::string ipv4;
        std::string key; // the budget's, as an IPv6 address
    };
    // The key of an IPv6 client keeps its first 64 bits, so ::1 and :: both end up as "::". An
    // IPv4 client keeps its whole mapped address: cut to 64 bits, every one of them would share
    // the key "::". An address with no IPv4 form is told as 0.0.0.0.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", "::ffff:192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7", "::ffff:192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "0.0.0.0", "2001:db8:1:2::"},
        {"::1", "0.0.0.0", "::"},
        {"::", "0.0.0.0", "::"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = boost::asio::ip::make_address(c.address);
        // Port 1 is a filler: neither the four bytes nor the key depends on it.
        const IpEndpoint e = IpEndpoint::from(boost::asio::ip::tcp::endpoint(address, 1));
        const auto four = e.ipv4();
        EXPECT_EQ(boost::asio::ip::address_v4(four).to_string(), c.ipv4);
        EXPECT_EQ(boost::asio::ip::address_v6(e.budgetKey()).to_string(), c.key);
    }
    // From a PROXY header a mapped address stays as it came; only a socket's
    // is taken as the IPv4 address it stands for.
    const auto mapped = boost::asio::ip::make_address_v6("::ffff:192.0.2.7").to_bytes();
    const IpEndpoint fromHeader = IpEndpoint::fromV6(mapped.data(), 5);
    EXPECT_EQ(fromHeader.toString(), "[::ffff:192.0.2.7]:5");
    // The address prints in brackets like IPv6 but does not count as native IPv6, and ipv4() still
    // finds the four bytes inside it, so the preamble carries c0 00 02 07 and not zeros.
    EXPECT_FALSE(fromHeader.nativeV6());
    EXPECT_EQ(hex(wire::preamble(wire::clientIpFromBytes(fromHeader.ipv4().data()))),
              "fe ff c0 00 02 07");
    // Clients of one /64 share a budget; the next /64 is another client.
    const auto a = boost::asio::ip::make_address_v6("2001:db8:0:1::a").to_bytes();
    const auto b = boost::asio::ip::make_address_v6("2001:db8:0:1:ffff::b").to_bytes();
    const auto c = boost::asio::ip::make_address_v6("2001:db8:0:2::a").to_bytes();
    // The ports differ as well (1 and 2), which shows that the key leaves them out. The addresses
    // a and b agree in 2001:db8:0:1, their first 64 bits; c differs in the fourth group.
    EXPECT_EQ(IpEndpoint::fromV6(a.data(), 1).budgetKey(),
              IpEndpoint::fromV6(b.data(), 2).budgetKey());
    EXPECT_NE(IpEndpoint::fromV6(a.data(), 1).budgetKey(),
              IpEndpoint::fromV6(c.data(), 1).budgetKey());
}

TEST(WireProxy, FixedHeaderChecks) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes; // offset, new value
        std::string error;
    };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < 12; ++i)
        cases.push_back({"signature " + std::to_string(i),
                         {{i, static_cast<std::uint8_t>(wire::kProxySignature[i] ^ 0xFF)}},
                         "bad signature byte " + std::to_string(i)});
    cases.push_back({"version 1", {{12, 0x11}}, "unsupported version 1"});
    cases.push_back({"version 3", {{12, 0x31}}, "unsupported version 3"});
    cases.push_back({"command 2", {{12, 0x22}}, "unsupported command 2"});
    cases.push_back({"command 15", {{12, 0x2F}}, "unsupported command 15"});
    cases.push_back({"length 4097", {{14, 0x10}, {15, 0x01}}, "address block too long: 4097"});
    cases.push_back({"length 65535", {{14, 0xFF}, {15, 0xFF}}, "address block too long: 65535"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes h = goodHeader();
        for (const auto& [offset, value] : c.changes)
            h[offset] = value;
        wire::ProxyFixedHeader fixed;
        EXPECT_EQ(wire::parseProxyFixed(h.data(), fixed).text(), c.error);
    }
}

TEST(WireProxy, LengthIsBigEndianAndCappedAt4096) {
    Bytes h = goodHeader();
    wire::ProxyFixedHeader fixed;
    h[14] = 0x10;
    h[15] = 0x00;
    ASSERT_EQ(wire::parseProxyFixed(h.data(), fixed).text(), "");
    EXPECT_EQ(fixed.length, 4096);
    h[14] = 0x00;
    h[15] = 0x3D; // 12 address bytes + a unique-id TLV, as HAProxy sends it
    ASSERT_EQ(wire::parseProxyFixed(h.data(), fixed).text(), "");
    EXPECT_EQ(fixed.length, 61);
}

TEST(WireProxy, LocalCommandIsAccepted) {
    // What HAProxy's health checks send: LOCAL, family unspecified, no addresses.
    const Bytes h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                     0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};
    wire::ProxyFixedHeader fixed;
    ASSERT_EQ(wire::parseProxyFixed(h.data(), fixed).text(), "");
    EXPECT_EQ(fixed.command, wire::kProxyCommandLocal);
    EXPECT_EQ(fixed.length, 0);
}

TEST(WireProxy, AddressChecks) {
    struct Case {
        std::uint8_t family;
        std::uint16_t length;
        std::string error;
    };
    const Case cases[] = {
        {0x22, 36, "unsupported address family 0x22"},
        {0x31, 216, "unsupported address family 0x31"},
        {0x12, 12, "unsupported address family 0x12"},
        {0x00, 0, "unsupported address family 0x00"},
        {0x11, 11, "address block too short: 11"},
        {0x11, 0, "address block too short: 0"},
        {0x11, 12, ""},
        {0x11, 100, ""}, // TLVs after the addresses are skipped
        {0x21, 35, "address block too short: 35"},
        {0x21, 12, "address block too short: 12"},
        {0x21, 36, ""},
        {0x21, 100, ""},
    };
    Bytes block(36);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.length));
        wire::ProxyFixedHeader fixed;
        fixed.command = wire::kProxyCommandProxy;
        fixed.family = c.family;
        fixed.length = c.length;
        IpEndpoint source, destination;
        std::size_t size = 0;
        EXPECT_EQ(wire::parseProxyAddresses(fixed, block.data(), source, destination, size).text(),
                  c.error);
        if (c.error.empty() && c.family == 0x11) {
            EXPECT_EQ(size, 12u);
            EXPECT_EQ(source.toString(), "1.2.3.4:2314");
            EXPECT_EQ(destination.toString(), "5.6.7.8:2828");
        } else if (c.error.empty()) {
            EXPECT_EQ(size, 36u);
            EXPECT_EQ(source.toString(), "[102:304:506:708:90a:b0c:d0e:f10]:8482");
            EXPECT_EQ(destination.toString(), "[1112:1314:1516:1718:191a:1b1c:1d1e:1f20]:8996");
        }
    }
}

} // namespace

namespace {

// The handover's state of one session carries its client whole; a body of
// version 1 (IPv4 clients only, the 6-byte preamble) is still read.
TEST(WireState, ClientAddressAcrossVersions) {
    const auto v6 = boost::asio::ip::make_address_v6("2001:db8::7").to_bytes();
    const std::uint8_t v4[] = {192, 0, 2, 7};
    for (const IpEndpoint& client :
         {IpEndpoint::fromV6(v6.data(), 40000), IpEndpoint::fromV4(v4, 40000)}) {
        for (std::uint32_t version = wire::kOldestStateVersion; version <= wire::kStateVersion;
             ++version) {
            SCOPED_TRACE(client.toString() + " version " + std::to_string(version));
            wire::HandoverState state;
            wire::SessionState s;
            s.id = 9;
            s.client = client;
            s.front = IpEndpoint::fromV4(v4, 443);
            s.stage = wire::SessionStage::Preamble;
            s.descriptor = 1;
            s.preamble = wire::preamble(wire::clientIpFromBytes(client.ipv4().data()));
            s.written = 3;
            state.sessions.push_back(s);
            Bytes body;
            wire::writeState(body, state, version);
            wire::HandoverState read;
            ASSERT_EQ(wire::readState(body.data(), body.size(), version, read).text(), "");
            ASSERT_EQ(read.sessions.size(), 1u);
            const wire::SessionState& r = read.sessions[0];
            // Version 1 knew no port nor IPv6: the four bytes it carried.
            EXPECT_EQ(r.client.toString(),
                      version == 1
                          ? client.addressText() == "192.0.2.7" ? "192.0.2.7:0" : "0.0.0.0:0"
                          : client.toString());
            EXPECT_EQ(hex(r.preamble), hex(s.preamble));
            EXPECT_EQ(r.written, 3u);
        }
    }
    // A preamble where the stage has none, and none where it has one.
    wire::HandoverState state;
    state.sessions.resize(1);
    state.sessions[0].descriptor = 1;
    state.sessions[0].preamble = {0xFE, 0xFF, 0, 0, 0, 0};
    Bytes body;
    wire::writeState(body, state);
    wire::HandoverState read;
    EXPECT_EQ(wire::readState(body.data(), body.size(), wire::kStateVersion, read).text(),
              "session 0: preamble does not match its stage");
    state.sessions[0].preamble.clear();
    state.sessions[0].stage = wire::SessionStage::Preamble;
    body.clear();
    wire::writeState(body, state);
    EXPECT_EQ(wire::readState(body.data(), body.size(), wire::kStateVersion, read).text(),
              "session 0: preamble does not match its stage");
}

// The state goes as it is written and is read as it comes: the writer hands
// each frame to the sink from the frame's own bytes and everything else in
// runs of at most a chunk; the reader asks its source for at most a chunk
// ahead (or a frame straight into its packet), never past the body's end.
// Whatever the chunk, the state reads back as written, the opening time and
// byte counts included (version 3; older versions carry none), and a source
// that fails midway gives a problem, not a state.
TEST(WireState, StreamsInChunksAndReadsBack) {
    wire::HandoverState state;
    state.pid = 42;
    state.frozenAtNs = 123456789;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        wire::SessionState s;
        s.id = id;
        s.stage = wire::SessionStage::Connected;
        s.descriptor = id;
        s.sentFirst = 5;
        for (std::size_t size : {20u, 3000u, 65537u}) {
            Bytes frame(size, static_cast<std::uint8_t>(id + size));
            s.sent.push_back(wire::makePacket(frame));
        }
        s.nextSendId = 8;
        s.recvNext = 2;
        s.received.emplace_back(3, wire::makePacket(Bytes(500, 7)));
        s.unread = Bytes(100, 9);
        s.openedNs = 1000 + id;
        s.upstreamBytes = 70000 + id;
        s.downstreamBytes = (5ull << 32) + id;
        state.sessions.push_back(s);
    }
    Bytes whole;
    wire::writeState(whole, state);
    ASSERT_EQ(whole.size(), wire::stateSize(state));

    for (std::size_t chunk :
         {std::size_t{0}, std::size_t{7}, std::size_t{4096}, std::size_t{256u << 10}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Bytes body;
        std::size_t fromFrames = 0, largestOther = 0;
        wire::StateWriter writer(
            [&](const std::uint8_t* bytes, std::size_t n) {
                bool frame = false;
                for (const auto& s : state.sessions)
                    for (const auto& packet : s.sent)
                        frame = frame || (bytes == packet->data() && n == packet->size());
                fromFrames += frame;
                if (!frame)
                    largestOther = std::max(largestOther, n);
                body.insert(body.end(), bytes, bytes + n);
                return true;
            },
            chunk);
        wire::writeState(writer, state);
        ASSERT_TRUE(writer.finish());
        EXPECT_EQ(writer.size(), whole.size());
        EXPECT_TRUE(body == whole);
        // The frames of half a chunk or more go from where they lie.
        std::size_t large = 0;
        for (const auto& s : state.sessions)
            for (const auto& packet : s.sent)
                large += 2 * packet->size() >= chunk;
        EXPECT_EQ(fromFrames, large);
        if (chunk > 0) {
            EXPECT_LE(largestOther, std::max<std::size_t>(chunk, 65537));
        }

        std::size_t at = 0, largestAsk = 0;
        wire::StateReader reader(
            [&](std::uint8_t* bytes, std::size_t n) {
                if (at + n > body.size())
                    return false;
                std::copy(body.begin() + at, body.begin() + at + n, bytes);
                at += n;
                largestAsk = std::max(largestAsk, n);
                return true;
            },
            body.size(), chunk);
        wire::HandoverState read;
        ASSERT_EQ(wire::readState(reader, wire::kStateVersion, read).text(), "");
        EXPECT_EQ(at, body.size());
        if (chunk > 0) {
            EXPECT_LE(largestAsk, std::max<std::size_t>(chunk, 65537));
        }
        Bytes again;
        wire::writeState(again, read);
        EXPECT_TRUE(again == whole);
        EXPECT_EQ(read.sessions.at(2).openedNs, 1003u);
        EXPECT_EQ(read.sessions.at(2).upstreamBytes, 70003u);
        EXPECT_EQ(read.sessions.at(2).downstreamBytes, (5ull << 32) + 3);

        // The source fails halfway: the state is refused.
        at = 0;
        const std::size_t half = body.size() / 2;
        wire::StateReader cut(
            [&](std::uint8_t* bytes, std::size_t n) {
                if (at + n > half)
                    return false;
                std::copy(body.begin() + at, body.begin() + at + n, bytes);
                at += n;
                return true;
            },
            body.size(), chunk);
        wire::HandoverState partial;
        EXPECT_NE(wire::readState(cut, wire::kStateVersion, partial).text(), "");
    }

    // Version 2 knows nothing of the opening time and counts.
    Bytes older;
    wire::writeState(older, state, 2);
    EXPECT_EQ(older.size() + 3 * 24, whole.size());
    wire::HandoverState read;
    ASSERT_EQ(wire::readState(older.data(), older.size(), 2, read).text(), "");
    EXPECT_EQ(read.sessions.at(0).openedNs, 0u);
    EXPECT_EQ(read.sessions.at(0).downstreamBytes, 0u);
    EXPECT_EQ(read.sessions.at(0).sent.at(2)->size(), 65537u);
}

// A frame longer than any tunnel frame is refused before anything is
// allocated for it.
TEST(WireState, RefusesAFrameLargerThanAnyTunnelFrame) {
    wire::HandoverState state;
    state.sessions.resize(1);
    state.sessions[0].descriptor = 1;
    state.sessions[0].nextSendId = 2;
    state.sessions[0].sent.push_back(wire::makePacket(Bytes(wire::kLargestStateFrame + 1, 1)));
    Bytes body;
    wire::writeState(body, state);
    wire::HandoverState read;
    EXPECT_EQ(wire::readState(body.data(), body.size(), wire::kStateVersion, read).text(),
              "session 0: upstream frames cut short");
}

} // namespace
