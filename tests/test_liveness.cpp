// Link liveness: a link without a complete packet for more than 10 seconds is
// closed; pings keep it open. Slow by nature, so kept apart from the rest.
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Liveness : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }
    testkit::Braid braid;
};

TEST_F(Liveness, HeaderAloneDoesNotCountAsActivity) {
    const auto connected = Clock::now();
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    ASSERT_TRUE(link.waitClosed(15s)) << "link still open after 15 s";
    const auto open =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected);
    EXPECT_GE(open.count(), 10000);
    EXPECT_LE(open.count(), 11500);
    EXPECT_TRUE(braid.waitFor("[Proxy 0] timeout\n", 2s));
    EXPECT_TRUE(braid.waitFor("[Proxy 0] terminate\n", 2s));
}

TEST_F(Liveness, PingEveryFiveSecondsKeepsTheLinkOpen) {
    const auto connected = Clock::now();
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    for (auto at : {5s, 10s}) {
        std::this_thread::sleep_until(connected + at);
        link.send(wire::pingFrame());
        const auto reply = link.readFrame(2s);
        ASSERT_TRUE(reply.has_value()) << "no ping reply at " << at.count() << " s";
        EXPECT_EQ(*reply, wire::pingReply());
    }
    // Still open at 12 s: no close arrives and a ping is still answered.
    EXPECT_FALSE(link.waitClosed(
        std::chrono::duration_cast<std::chrono::milliseconds>(connected + 12s - Clock::now())));
    link.send(wire::pingFrame());
    EXPECT_TRUE(link.readFrame(2s).has_value());
    EXPECT_EQ(braid.count("timeout"), 0u);
}

} // namespace
