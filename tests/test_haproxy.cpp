// Links through a real HAProxy with send-proxy-v2: plain, with health checks
// (LOCAL command) and with TLVs after the addresses.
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

} // namespace
