// Links end to end against a real braid: the PROXY v2 intake, frame lengths
// and ping replies. Each test runs its own server on a free port.
#include "frames.h"
#include "proxy_header.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testkit::hex;
using wire::Bytes;

namespace {

const std::string kPingReply = "0c 00 00 00 00 00 00 00 00 00 00 00 00 00";

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A ping packet of any length >= 12 with arbitrary packetId and last.
Bytes ping(std::uint32_t packetId = 0, std::uint32_t last = 0, std::size_t trailing = 0) {
    Bytes frame = wire::headerFrame(0, packetId, last);
    frame.resize(frame.size() + trailing, 0xA5);
    wire::writeU16(frame.data(), static_cast<std::uint16_t>(12 + trailing));
    return frame;
}

class LinkTest : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }

    // Sends bytes that the server must refuse: the link is closed with the
    // log line and nothing is answered, not even the ping sent behind them.
    void expectRefused(const Bytes& bytes, const std::string& line) {
        testkit::Link link(braid.port());
        link.trySend(concat(bytes, ping())); // the server may close while we write
        const auto rest = link.readToClose(5s);
        ASSERT_TRUE(rest.has_value()) << "link still open after the refused bytes";
        EXPECT_EQ(hex(*rest), "") << "bytes answered after the refused input";
        EXPECT_TRUE(braid.waitFor(line + "\n", 5s)) << "missing line: " << line;
        EXPECT_TRUE(braid.waitFor("[Proxy 0] terminate\n", 5s));
    }

    testkit::Braid braid;
};

TEST_F(LinkTest, PingsAreAnsweredWithZeroReplies) {
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    const std::vector<std::pair<std::string, Bytes>> pings = {
        {"plain", ping()},
        {"packetId", ping(0x01020304)},
        {"last", ping(0, 0xFFFFFFFF)},
        {"trailing bytes", ping(0, 0, 8)},
        {"everything set", ping(7, 9, 100)},
        // 0D 0A as a frame length is the ordinary length 2573.
        {"length 0d 0a", ping(1, 1, 2573 - 12)},
        {"largest frame", ping(0, 0, 65535 - 12)},
    };
    for (const auto& [name, frame] : pings) {
        SCOPED_TRACE(name);
        link.send(frame);
        const auto reply = link.readFrame(5s);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(hex(*reply), kPingReply);
    }
    // Several pings in one write: one reply each.
    link.send(concat(concat(ping(1), ping(2, 3, 4)), ping(5)));
    for (int i = 0; i < 3; ++i) {
        const auto reply = link.readFrame(5s);
        ASSERT_TRUE(reply.has_value()) << "no reply " << i;
        EXPECT_EQ(hex(*reply), kPingReply);
    }
    EXPECT_EQ(braid.count("[Proxy 0] terminate"), 0u);
}

TEST_F(LinkTest, HeaderAndPingSentOneByteAtATime) {
    testkit::Link link(braid.port());
    ASSERT_TRUE(link.sendByteByByte(
        concat(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 1234, braid.port()),
               ping(3, 4, 2))));
    const auto reply = link.readFrame(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(*reply), kPingReply);
}

TEST_F(LinkTest, FrameLengthBelowTwelveClosesTheLink) {
    for (std::uint16_t length : {0, 1, 11}) {
        SCOPED_TRACE(length);
        const std::size_t before = braid.count("[Proxy 0] terminate");
        testkit::Link link(braid.port());
        link.sendProxyHeader();
        Bytes frame(2 + length, 0);
        wire::writeU16(frame.data(), length);
        link.trySend(concat(frame, ping()));
        const auto rest = link.readToClose(5s);
        ASSERT_TRUE(rest.has_value()) << "link still open";
        EXPECT_EQ(hex(*rest), "");
        EXPECT_TRUE(
            braid.waitFor("[Proxy 0] onHeader invalid size: " + std::to_string(length) + "\n", 5s));
        EXPECT_TRUE(braid.waitForCount("[Proxy 0] terminate", before + 1, 5s));
    }
}

TEST_F(LinkTest, FrameLengthTwelveIsAccepted) {
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    link.send(ping()); // length 12
    const auto reply = link.readFrame(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(*reply), kPingReply);
    EXPECT_EQ(braid.count("invalid size"), 0u);
}

TEST_F(LinkTest, DirectConnectionWithoutHeaderIsRefused) {
    expectRefused(ping(), "[Proxy 0] onHeader, connection not from haproxy");
}

TEST_F(LinkTest, HeaderCutShortByCloseIsAnError) {
    {
        testkit::Link link(braid.port());
        const Bytes header = wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 1, 2);
        link.send(Bytes(header.begin(), header.begin() + 10));
    }
    EXPECT_TRUE(
        braid.waitFor("[Proxy 0] onProxyHeader error: " + testkit::endOfFileMessage() + "\n", 5s));
    EXPECT_TRUE(braid.waitFor("[Proxy 0] terminate\n", 5s));
}

TEST_F(LinkTest, AddressBlockCutShortByCloseIsAnError) {
    {
        testkit::Link link(braid.port());
        const Bytes header = wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 1, 2);
        link.send(Bytes(header.begin(), header.begin() + 20));
    }
    EXPECT_TRUE(
        braid.waitFor("[Proxy 0] onProxyHeader error: " + testkit::endOfFileMessage() + "\n", 5s));
}

// --- a table of headers the server must refuse --------------------------------

struct BadHeader {
    std::string name;
    Bytes bytes;
    std::string line;
};

Bytes header() {
    return wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40000, 7162);
}

// A PROXY header of the given family with an address block of length bytes.
Bytes headerWith(std::uint8_t family, std::uint16_t length, std::size_t blockBytes) {
    Bytes h = header();
    h.resize(16);
    h[13] = family;
    h[14] = static_cast<std::uint8_t>(length >> 8);
    h[15] = static_cast<std::uint8_t>(length);
    h.resize(16 + blockBytes, 0x42);
    return h;
}

std::vector<BadHeader> badHeaders() {
    std::vector<BadHeader> cases;
    for (std::size_t i = 0; i < 12; ++i) {
        Bytes h = header();
        h[i] ^= 0xFF;
        cases.push_back({"SignatureByte" + std::to_string(i), h,
                         i < 2
                             ? "[Proxy 0] onHeader, connection not from haproxy"
                             : "[Proxy 0] onProxyHeader, bad signature byte " + std::to_string(i)});
    }
    for (std::uint8_t version : {1, 3}) {
        Bytes h = header();
        h[12] = static_cast<std::uint8_t>(version << 4 | 1);
        cases.push_back(
            {"Version" + std::to_string(version), h,
             "[Proxy 0] onProxyHeader, unsupported version " + std::to_string(version)});
    }
    Bytes command = header();
    command[12] = 0x22;
    cases.push_back({"Command2", command, "[Proxy 0] onProxyHeader, unsupported command 2"});
    cases.push_back({"FamilyUdp6", headerWith(0x22, 36, 36),
                     "[Proxy 0] onProxyHeader, unsupported address family 0x22"});
    cases.push_back({"FamilyUnix", headerWith(0x31, 216, 216),
                     "[Proxy 0] onProxyHeader, unsupported address family 0x31"});
    cases.push_back({"Ipv4Length11", headerWith(0x11, 11, 11),
                     "[Proxy 0] onProxyHeader, address block too short: 11"});
    cases.push_back({"Length4097", headerWith(0x11, 4097, 12),
                     "[Proxy 0] onProxyHeader, address block too long: 4097"});
    // IPv6: a block short of its 36 bytes, one that claims the IPv4 size, and
    // one whose length takes in 4 bytes of a TLV that would need 10 more.
    cases.push_back({"Ipv6Length35", headerWith(0x21, 35, 35),
                     "[Proxy 0] onProxyHeader, address block too short: 35"});
    cases.push_back({"Ipv6LengthOfIpv4", headerWith(0x21, 12, 12),
                     "[Proxy 0] onProxyHeader, address block too short: 12"});
    Bytes lying = headerWith(0x21, 40, 36);
    lying = concat(lying, {0x05, 0x00, 0x0B, 'x'});
    cases.push_back({"Ipv6LengthCutsItsTlv", lying,
                     "[Proxy 0] onProxyHeader, TLV 0x05 of 11 bytes, only 1 left"});
    cases.push_back({"Ipv6Length4097", headerWith(0x21, 4097, 36),
                     "[Proxy 0] onProxyHeader, address block too long: 4097"});
    return cases;
}

class BadHeaderTest : public LinkTest, public testing::WithParamInterface<BadHeader> {};

TEST_P(BadHeaderTest, ClosesTheLinkAndProcessesNoFrame) {
    expectRefused(GetParam().bytes, GetParam().line);
    EXPECT_EQ(braid.count("] onProxyHeader, ") + braid.count("] onHeader, "), 1u);
}

INSTANTIATE_TEST_SUITE_P(Intake, BadHeaderTest, testing::ValuesIn(badHeaders()),
                         [](const testing::TestParamInfo<BadHeader>& info) {
                             return info.param.name;
                         });

// --- headers the server must take -------------------------------------------

// The address bytes of a family: none (unspecified), TCP over IPv4, over IPv6.
std::size_t addressBytes(std::uint8_t family) {
    return family == 0x00 ? 0 : family == 0x11 ? 12 : 36;
}

// A link that starts with header and a ping gets the ping's reply.
void expectTaken(std::uint16_t port, const Bytes& header) {
    testkit::Link link(port);
    link.send(concat(header, ping()));
    const auto reply = link.readFrame(5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(hex(*reply), kPingReply);
}

TEST_F(LinkTest, HeaderWithTlvsAfterTheAddressesIsAccepted) {
    // PROXY over IPv4 and over IPv6, each with a unique-id TLV of 46 bytes
    // after its addresses.
    for (std::uint8_t family : {0x11, 0x21}) {
        SCOPED_TRACE(static_cast<int>(family));
        const std::size_t addresses = addressBytes(family);
        Bytes h = headerWith(family, static_cast<std::uint16_t>(addresses + 49), addresses);
        h = concat(h, {0x05, 0x00, 0x2E});
        h.resize(16 + addresses + 49, 'x');
        expectTaken(braid.port(), h);
    }
    EXPECT_EQ(braid.count("] onProxyHeader"), 0u);
}

TEST_F(LinkTest, LocalCommandIsAccepted) {
    // Health checks: LOCAL with no address block as HAProxy sends it, and
    // LOCAL with an address block, which must be consumed all the same.
    for (std::uint8_t family : {0x00, 0x11, 0x21}) {
        SCOPED_TRACE(static_cast<int>(family));
        const std::size_t addresses = addressBytes(family);
        Bytes h = headerWith(family, static_cast<std::uint16_t>(addresses), addresses);
        h[12] = 0x20;
        expectTaken(braid.port(), h);
    }
    EXPECT_EQ(braid.count("] onProxyHeader"), 0u);
}

} // namespace
