// Link liveness: a link without a byte of a packet for longer than the idle
// limit is closed; pings keep it open; a link held back by its session is
// exempt, but not beyond the held limit. One case checks braid's own
// ten-second idle limit in real time; the rest run on braid_tuned with the
// limits shrunk tenfold (idle 1 s, checked every 100 ms; held 3 s), the
// waits of each case scaled alike.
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

// The shrunken limits: a tenth of braid's idle limit (and of its check
// interval), a tenth of its held limit.
constexpr auto kIdle = 1000ms;
constexpr auto kHeld = 3000ms;
const char* const kLimits = "idle-limit-ms=1000 check-interval-ms=100 held-limit-ms=3000";

template <class Start> class BraidTest : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }
    testkit::Braid braid = Start::braid();
};

struct RealBraid {
    static testkit::Braid braid() { return testkit::Braid(); }
};
struct TunedBraid {
    static testkit::Braid braid() {
        return testkit::Braid(BRAID_TUNED_BINARY, {{{"BRAID_TEST_LIMITS", kLimits}}});
    }
};

// braid itself, with its ten-second idle limit.
using IdleDefault = BraidTest<RealBraid>;
using Liveness = BraidTest<TunedBraid>;

TEST_F(IdleDefault, HeaderAloneDoesNotCountAsActivity) {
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

// A link that sends nothing beyond its header, beside the one a case keeps
// alive: closed by the idle limit while the other lives on, so that the case
// shows the limit acts within its span.
void expectSilentLinkClosed(testkit::Link& silent, const testkit::Braid& braid) {
    EXPECT_TRUE(silent.waitClosed(100ms)) << "the silent link beside it is still open";
    EXPECT_EQ(braid.count("] timeout\n"), 1u) << "not the silent link alone timed out";
}

// A ping every half idle limit.
TEST_F(Liveness, PingEveryHalfIdleLimitKeepsTheLinkOpen) {
    const auto connected = Clock::now();
    testkit::Link silent(braid.port());
    silent.sendProxyHeader();
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    for (auto at : {kIdle / 2, kIdle}) {
        std::this_thread::sleep_until(connected + at);
        link.send(wire::pingFrame());
        const auto reply = link.readFrame(2s);
        ASSERT_TRUE(reply.has_value()) << "no ping reply at " << at.count() << " ms";
        EXPECT_EQ(*reply, wire::pingReply());
    }
    // Still open at 1.2 idle limits: no close arrives and a ping is still
    // answered.
    EXPECT_FALSE(link.waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(
        connected + kIdle * 6 / 5 - Clock::now())));
    link.send(wire::pingFrame());
    EXPECT_TRUE(link.readFrame(2s).has_value());
    expectSilentLinkClosed(silent, braid);
}

// A link at 50,000 bytes a second takes 1.3 s to bring one 65,535-byte
// frame, longer than the idle limit: the bytes arriving keep it alive, and
// the frame reaches the application whole.
TEST_F(Liveness, ASlowLinkCarriesAFullSizeFrame) {
    constexpr std::size_t kChunk = 500; // every 10 ms: 50,000 bytes a second
    tools::LocalServer local(tools::LocalMode::Script);
    testkit::Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(1, local.port()));
    ASSERT_TRUE(local.waitConnections(1, 5s));
    testkit::Link silent(braid.port());
    silent.sendProxyHeader();
    const wire::Bytes body = testkit::payload(7);
    const wire::Bytes frame = wire::dataFrame(1, 1, 0, body.data(), body.size());
    ASSERT_EQ(frame.size(), 65535u);
    const auto started = Clock::now();
    for (std::size_t at = 0; at < frame.size(); at += kChunk) {
        const auto end = frame.begin() + std::min(at + kChunk, frame.size());
        ASSERT_TRUE(link.trySend(wire::Bytes(frame.begin() + at, end), 2s))
            << "the link was closed " << (at * 100 / frame.size()) << " % into the frame";
        std::this_thread::sleep_until(started + (at / kChunk + 1) * 10ms);
    }
    EXPECT_GT(Clock::now() - started, kIdle) << "the frame came faster than the idle limit";
    ASSERT_TRUE(local.waitFrames(0, 1, 5s)) << "the frame did not reach the application";
    EXPECT_EQ(local.frames(0).at(0), body);
    expectSilentLinkClosed(silent, braid);
    link.send(wire::pingFrame());
    const auto reply = link.readFrame(2s);
    ASSERT_TRUE(reply.has_value()) << "the link was closed";
    EXPECT_EQ(*reply, wire::pingReply());
}

// A client sends packets behind a gap (packet 1 never comes) until its link
// is held back and the socket buffers are full, then goes silent with the
// socket open: no FIN, no RST. Braid must not keep the link for ever: it
// closes it with a line of its own, later than the idle limit and soon
// after the held limit.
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

    ASSERT_TRUE(braid.waitFor("] held back for too long\n", kHeld * 3))
        << "the held link was kept for more than three held limits";
    const double after = std::chrono::duration<double>(Clock::now() - silentSince).count();
    std::printf("[ liveness ] held link closed %.1f s after its client went silent\n", after);
    EXPECT_GE(after, std::chrono::duration<double>(kIdle).count()) << "closed like an idle link";
    EXPECT_LE(after, std::chrono::duration<double>(kHeld * 2).count());
    EXPECT_TRUE(link.waitClosed(5s)) << "the line was logged but the link is still open";
    EXPECT_EQ(braid.count("] timeout"), 0u);
    EXPECT_EQ(local.frameCount(0), 0u) << "data behind the gap reached the application";
}

} // namespace
