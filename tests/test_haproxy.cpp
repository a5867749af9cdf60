// Links through a real HAProxy with send-proxy-v2: plain, with health checks
// (LOCAL command), with TLVs after the addresses, and over IPv4 and IPv6.
#include "frames.h"
#include "local_server.h"
#include "peer.h"
#include "proxy_header.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using testkit::hex;
using wire::Bytes;

namespace {

class ThroughHaproxy : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << braid.describe() << "\n";
            if (haproxy)
                std::cerr << haproxy->describe() << "\n";
        }
    }

    void start(const std::string& serverOptions) {
        haproxy = std::make_unique<testkit::Haproxy>(braid.port(), serverOptions);
    }

    // Pings of several shapes through HAProxy, each answered byte for byte.
    void expectPingsAnswered() {
        testkit::Link link(haproxy->port());
        for (std::uint32_t i = 0; i < 5; ++i) {
            Bytes ping = wire::headerFrame(0, i, i * 1000);
            ping.resize(ping.size() + i * 3, 0x5A);
            wire::writeU16(ping.data(), static_cast<std::uint16_t>(12 + i * 3));
            link.send(ping);
            const auto reply = link.readFrame(5s);
            ASSERT_TRUE(reply.has_value()) << "no reply to ping " << i;
            EXPECT_EQ(*reply, wire::pingReply()) << hex(*reply);
        }
        // The link that carried them came through HAProxy with its header.
        EXPECT_TRUE(braid.waitFor("[Server] new connection", 5s));
    }

    // No link was refused for its header.
    void expectNoRefusal() {
        EXPECT_EQ(braid.count("] onProxyHeader, "), 0u);
        EXPECT_EQ(braid.count("not from haproxy"), 0u);
        EXPECT_EQ(braid.count("invalid size"), 0u);
    }

    testkit::Braid braid;
    std::unique_ptr<testkit::Haproxy> haproxy;
};

TEST_F(ThroughHaproxy, PingsAreAnswered) {
    start("send-proxy-v2");
    expectPingsAnswered();
    expectNoRefusal();
}

TEST_F(ThroughHaproxy, HealthChecksWithLocalCommandBreakNothing) {
    start("send-proxy-v2 check check-send-proxy inter 200");
    // A few checks have connected (and sent their LOCAL header) by now.
    ASSERT_TRUE(braid.waitForCount("[Server] new connection", 3, 10s));
    expectPingsAnswered();
    // More checks arrive while the link is in use, and the link still works.
    const std::size_t seen = braid.count("[Server] new connection");
    ASSERT_TRUE(braid.waitForCount("[Server] new connection", seen + 2, 10s));
    expectPingsAnswered();
    expectNoRefusal();
    EXPECT_EQ(haproxy->err().find("is DOWN"), std::string::npos);
}

TEST_F(ThroughHaproxy, UniqueIdTlvIsSkipped) {
    start("send-proxy-v2 proxy-v2-options unique-id");
    expectPingsAnswered();
    expectNoRefusal();
}

TEST_F(ThroughHaproxy, SeveralLinksAtOnce) {
    start("send-proxy-v2");
    std::vector<std::unique_ptr<testkit::Link>> links;
    for (int i = 0; i < 4; ++i)
        links.push_back(std::make_unique<testkit::Link>(haproxy->port()));
    for (int round = 0; round < 3; ++round)
        for (auto& link : links) {
            link->send(wire::pingFrame());
            const auto reply = link->readFrame(5s);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(*reply, wire::pingReply());
        }
    expectNoRefusal();
}

// HAProxy on 127.0.0.1 and [::1]: one session's links come over both
// families, the one that opens it over IPv6. Every payload reaches the
// application once and in order, whichever family carried it. First the
// application reads 0.0.0.0 for the IPv6 client (the log names it), or
// with BRAID_CLIENT_ADDRESS=proxy-v2 a header naming it and its port.
TEST(MixedFamilies, OneSessionOverIpv4AndIpv6Links) {
    for (const std::string form : {"ipv4", "proxy-v2"}) {
        SCOPED_TRACE(form);
        testkit::Braid braid(testkit::BraidOptions{{{"BRAID_CLIENT_ADDRESS", form}}});
        const std::uint16_t v4 = testkit::freePort(), v6 = testkit::freePort();
        testkit::Haproxy haproxy(
            testkit::Haproxy::configFor(
                braid.port(), {"127.0.0.1:" + std::to_string(v4), "[::1]:" + std::to_string(v6)}),
            {v4, v6});
        tools::LocalServer local(tools::LocalMode::Script);
        tools::PeerOptions options;
        options.port = v4;
        options.ipv6Port = v6;
        options.links = 4;
        options.sessionId = 11;
        options.localPort = local.port();
        tools::Peer peer(options);
        // Link 0, over IPv6, opens the session before the others come.
        peer.reopenLink(0);
        ASSERT_TRUE(local.waitConnections(1, 5s));
        const std::uint16_t clientPort = peer.linkPort(0);
        for (std::size_t link = 1; link < options.links; ++link)
            peer.reopenLink(link);
        // Each packet on one link only, the links taking turns: both
        // families carry packets no other link does.
        constexpr std::uint32_t kPackets = 200;
        std::vector<Bytes> sent;
        for (std::uint32_t i = 0; i < kPackets; ++i) {
            sent.push_back(testkit::payload(i, 100 + i * 13));
            ASSERT_TRUE(peer.transmit(peer.post(sent.back()), i % 4));
        }
        ASSERT_TRUE(local.waitFrames(0, kPackets, 10s)) << braid.describe();
        EXPECT_EQ(local.frames(0), sent);
        EXPECT_EQ(local.connections(), 1u);
        EXPECT_EQ(braid.count("] onProxyHeader, "), 0u);

        const std::string logged =
            "[Session 11] client address: [::1]:" + std::to_string(clientPort);
        Bytes expected;
        if (form == "ipv4") {
            expected = {0xFE, 0xFF, 0, 0, 0, 0};
            EXPECT_TRUE(braid.waitFor(logged, 5s));
        } else {
            // PROXY, TCP over IPv6: ::1 and its port to [::1]:v6, as HAProxy saw it.
            expected = Bytes(wire::kProxySignature.begin(), wire::kProxySignature.end());
            const Bytes fixed = {0x21, 0x21, 0x00, 0x24};
            expected.insert(expected.end(), fixed.begin(), fixed.end());
            for (int end = 0; end < 2; ++end) {
                expected.insert(expected.end(), 15, 0);
                expected.push_back(1);
            }
            for (const std::uint16_t port : {clientPort, v6}) {
                expected.push_back(static_cast<std::uint8_t>(port >> 8));
                expected.push_back(static_cast<std::uint8_t>(port));
            }
        }
        EXPECT_EQ(hex(local.preamble(0)), hex(expected));
    }
}

} // namespace
