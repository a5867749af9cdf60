// Link liveness: a link without a byte of a packet for more than 10 seconds
// is closed; pings keep it open; a link held back by its session is exempt, but
// not for ever. Slow by nature, so kept apart from the rest.
#include "frames.h"
#include "local_server.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A link at 5,000 bytes a second takes 13 s to bring one 65,535-byte frame,
// longer than the idle limit: the bytes arriving keep it alive, and the frame
// reaches the application whole.
TEST_F(Liveness, ASlowLinkCarriesAFullSizeFrame) {
    constexpr std::size_t kChunk = 500; // every 100 ms: 5,000 bytes a second
    tools::LocalServer local(tools::LocalMode::Script);
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(1, local.port()));
    ASSERT_TRUE(local.waitConnections(1, 5s));
    const wire::Bytes body = testkit::payload(7);
    const wire::Bytes frame = wire::dataFrame(1, 1, 0, body.data(), body.size());
    ASSERT_EQ(frame.size(), 65535u);
    const auto started = Clock::now();
    for (std::size_t at = 0; at < frame.size(); at += kChunk) {
        const auto end = frame.begin() + std::min(at + kChunk, frame.size());
        ASSERT_TRUE(link.trySend(wire::Bytes(frame.begin() + at, end), 2s))
            << "the link was closed " << (at * 100 / frame.size()) << " % into the frame";
        std::this_thread::sleep_until(started + (at / kChunk + 1) * 100ms);
    }
    ASSERT_TRUE(local.waitFrames(0, 1, 5s)) << "the frame did not reach the application";
    EXPECT_EQ(local.frames(0).at(0), body);
    EXPECT_EQ(braid.count("timeout"), 0u);
    link.send(wire::pingFrame());
    const auto reply = link.readFrame(2s);
    ASSERT_TRUE(reply.has_value()) << "the link was closed";
    EXPECT_EQ(*reply, wire::pingReply());
}

// A client sends packets behind a gap (packet 1 never comes) until its link
// is held back and the socket buffers are full, then goes silent with the
// socket open: no FIN, no RST. Braid must not keep the link for ever: it
// closes it with a line of its own, later than the idle limit and within a
// minute.
TEST_F(Liveness, HeldLinkWhoseClientWentSilentIsClosed) {
    constexpr std::uint32_t kMostPackets = 1024; // 64 MiB, four times the session's limit
    tools::LocalServer local(tools::LocalMode::Script);
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(1, local.port()));
    ASSERT_TRUE(local.waitConnections(1, 5s));

    std::atomic<std::size_t> sent{0};
    testkit::Worker sender(
        [&] {
            const wire::Bytes body = testkit::payload(0);
            for (std::uint32_t id = 2; id < 2 + kMostPackets; ++id, ++sent)
                if (!link.trySend(wire::dataFrame(1, id, 0, body.data(), body.size()), 2s))
                    return; // held back: the client goes silent from here
        },
        [&] { braid.kill(); });
    const std::size_t held = testkit::waitUntilStalled(sent, 1s, 30s);
    const auto silentSince = Clock::now();
    ASSERT_LT(held, kMostPackets) << "the link was never held back";
    sender.join();

    ASSERT_TRUE(braid.waitFor("] held back for too long\n", 70s))
        << "the held link was kept for more than a minute";
    const double after = std::chrono::duration<double>(Clock::now() - silentSince).count();
    std::printf("[ liveness ] held link closed %.1f s after its client went silent\n", after);
    EXPECT_GE(after, 10.0) << "closed like an idle link";
    EXPECT_LE(after, 60.0);
    EXPECT_TRUE(link.waitClosed(5s)) << "the line was logged but the link is still open";
    EXPECT_EQ(braid.count("] timeout"), 0u);
    EXPECT_EQ(local.frameCount(0), 0u) << "data behind the gap reached the application";
}

} // namespace
