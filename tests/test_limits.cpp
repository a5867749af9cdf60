// Bounded memory against slow, stalled and hostile peers. Each test runs a
// real braid, pushes one of its stores (unacknowledged downstream frames,
// upstream frames waiting for the local server, a link's write queue) well
// past its limit, and reads the server's resident memory from /proc. The
// peak figures are printed as "[  memory  ]" lines; the memory bounds are
// not checked in sanitizer builds, whose allocators keep freed memory.
#include "bounds.h"
#include "local_server.h"
#include "net.h"
#include "streams.h"
#include "testkit.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testkit::acknowledgement;
using testkit::Braid;
using testkit::checkData;
using testkit::kSanitized;
using testkit::Link;
using testkit::mib;
using testkit::payload;
using testkit::text;
using testkit::waitUntilStalled;
using testkit::Worker;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// 64 MiB in the largest frames a local server may send.
constexpr std::size_t kPayload = wire::kMaxLocalPayload;
constexpr std::size_t kFrames = ((64u << 20) + kPayload - 1) / kPayload;
constexpr std::size_t kFrameBytes = kPayload + 16; // as a data frame on a link
constexpr std::uint32_t kSession = 1;

constexpr long kKiBPerMiB = 1024;
constexpr long kSessionKiB = static_cast<long>(bounds::kSessionBytes / 1024);
constexpr long kLinkKiB = static_cast<long>(bounds::kLinkQueueBytes / 1024);
// Allocator and thread arenas, buffers of the links and sessions.
constexpr long kSlackKiB = 8 * kKiBPerMiB;

class Limits : public testing::Test {
  protected:
    void SetUp() override {
        braid = std::make_unique<Braid>();
        idleKiB = braid->rssKiB();
        ASSERT_GT(idleKiB, 0) << "no VmRSS for pid " << braid->pid();
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << testkit::describeShort(*braid) << "\n";
    }

    // Prints the server's peak resident memory and, outside sanitizer
    // builds, checks it against idle + allowanceKiB.
    void checkPeak(const std::string& what, long allowanceKiB) {
        const long peak = braid->peakRssKiB();
        ASSERT_GT(peak, 0) << "no VmHWM for pid " << braid->pid();
        std::printf(
            "[  memory  ] %s: idle %.1f MiB, peak %.1f MiB (+%.1f MiB), bound +%.1f MiB%s\n",
            what.c_str(), mib(idleKiB), mib(peak), mib(peak - idleKiB), mib(allowanceKiB),
            kSanitized ? " (not checked in a sanitizer build)" : "");
        std::fflush(stdout);
        if (!kSanitized) {
            EXPECT_LE(peak, idleKiB + allowanceKiB) << what << ": peak resident memory over bound";
        }
    }

    // Sends the PROXY header and opens session kSession on a new link; true once
    // braid has connected to it.
    static bool openSession(Link& link, const LocalServer& local) {
        link.sendProxyHeader();
        link.send(wire::openFrame(kSession, local.port()));
        return local.waitConnections(1, 5s);
    }

    // Kills the server: any thread blocked on it gets an error at once.
    std::function<void()> killServer() {
        return [this] { braid->kill(); };
    }

    std::unique_ptr<Braid> braid;
    long idleKiB = 0;
};

// The local server sends 64 MiB; the client reads every frame but sends no
// acknowledgement. The session must stop reading the local server once it
// holds the limit, then resume as acknowledgements come, and lose nothing.
TEST_F(Limits, DownstreamWaitsForAcknowledgementsAndLosesNothing) {
    LocalServer local(LocalMode::Script);
    Link link(braid->port());
    ASSERT_TRUE(openSession(link, local)) << "no connection to the local server";

    std::atomic<std::size_t> written{0};
    Worker sender(
        [&] {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                if (!local.sendFrame(0, payload(i)))
                    return;
                ++written;
            }
        },
        killServer());

    std::uint32_t next = 1; // next downstream packet id
    auto readNext = [&](std::chrono::milliseconds timeout) -> std::string {
        const auto frame = link.readFrame(timeout);
        if (!frame)
            return "timeout";
        std::string problem = checkData(*frame, kSession, next, payload(next - 1));
        if (problem.empty())
            ++next;
        return problem;
    };

    // Read without acknowledging until the stream stops: the server holds
    // at least the limit unacknowledged, then waits.
    std::string problem;
    const auto stallDeadline = Clock::now() + 30s;
    while (next <= kFrames && Clock::now() < stallDeadline) {
        problem = readNext(2s);
        if (problem == "timeout" &&
            (next - 1) * (kFrameBytes + bounds::kEntryCost) >= bounds::kSessionBytes)
            break;
        ASSERT_TRUE(problem.empty() || problem == "timeout") << problem;
    }
    const std::size_t unacknowledged = (next - 1) * kFrameBytes;
    std::printf("[  memory  ] downstream: %zu of %zu frames (%.1f MiB) arrived unacknowledged\n",
                static_cast<std::size_t>(next - 1), kFrames, unacknowledged / 1048576.0);
    ASSERT_LT(next - 1, kFrames) << "the session kept reading the local server with "
                                 << unacknowledged << " bytes unacknowledged";
    // The session charges each stored frame its bookkeeping cost as well.
    EXPECT_GE((next - 1) * (kFrameBytes + bounds::kEntryCost), bounds::kSessionBytes)
        << "the session stopped below its limit";
    EXPECT_LT(written.load(), kFrames) << "the local server was never held back";

    // Acknowledge from now on, with empty data packets: everything follows.
    std::uint32_t upId = 1;
    link.send(acknowledgement(kSession, upId++, next - 1));
    const auto deadline = Clock::now() + 60s;
    while (next <= kFrames && Clock::now() < deadline) {
        problem = readNext(1s);
        ASSERT_TRUE(problem.empty() || problem == "timeout") << problem;
        if (problem == "timeout" || (next - 1) % 32 == 0)
            link.send(acknowledgement(kSession, upId++, next - 1));
    }
    ASSERT_EQ(next - 1, kFrames) << "downstream stopped after acknowledgements resumed";
    sender.join();
    EXPECT_EQ(written.load(), kFrames);
    EXPECT_TRUE(local.errors().empty()) << local.errors().front();

    checkPeak("downstream, client not acknowledging", 3 * kSessionKiB + kSlackKiB);
}

// The client uploads 64 MiB as fast as it can while the local server reads
// slowly. The link must be held back once the session holds the limit, and
// the local server must receive every byte, in order.
TEST_F(Limits, UpstreamWaitsForSlowLocalServerAndLosesNothing) {
    LocalServer local(LocalMode::Sink);
    local.setReadDelay(30ms); // about 2 MiB/s until the client is held
    Link link(braid->port());
    ASSERT_TRUE(openSession(link, local)) << "no connection to the local server";

    std::atomic<std::size_t> sent{0};
    std::atomic<bool> sendFailed{false};
    Worker sender(
        [&] {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                const Bytes body = payload(i);
                if (!link.trySend(wire::dataFrame(kSession, i + 1, 0, body.data(), body.size()))) {
                    sendFailed = true;
                    return;
                }
                ++sent;
            }
        },
        killServer());

    // The client blocks once the session is full and the kernel buffers
    // between it and braid are too.
    const std::size_t sentAtStall = waitUntilStalled(sent, 1s, 20s);
    const std::uint64_t delivered = local.byteCount(0);
    const std::size_t ahead =
        sentAtStall * kPayload - std::min<std::uint64_t>(delivered, sentAtStall * kPayload);
    std::printf("[  memory  ] upstream: client held after %zu of %zu frames, %.1f MiB ahead of "
                "the local server\n",
                sentAtStall, kFrames, ahead / 1048576.0);
    ASSERT_LT(sentAtStall, kFrames) << "the link was never held back";
    // What braid holds plus what the sockets on either side buffer.
    EXPECT_LE(ahead, bounds::kSessionBytes + (16u << 20));

    // A faster, still slower than the client, local server: the link is held
    // and resumed many times over.
    local.setReadDelay(1ms);
    ASSERT_TRUE(local.waitFrames(0, kFrames, 60s))
        << "local server got " << local.frameCount(0) << " of " << kFrames << " frames";
    sender.join();
    EXPECT_FALSE(sendFailed.load());

    std::uint64_t expected = tools::kFnvBasis;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const Bytes body = payload(i);
        expected = tools::fnv1a(expected, body.data(), body.size());
    }
    EXPECT_EQ(local.frameCount(0), kFrames);
    EXPECT_EQ(local.byteCount(0), kFrames * kPayload);
    EXPECT_EQ(local.checksum(0), expected) << "payloads lost, altered or out of order";
    EXPECT_TRUE(local.errors().empty()) << local.errors().front();

    checkPeak("upstream, slow local server", 3 * kSessionKiB + kSlackKiB);
}

// Two links; the client reads and acknowledges on one and only pings the
// other. A frame is stored once, in the session, and each link takes it from
// there as its client reads: the stalled link holds nothing of its own and is
// not cut for the session's frames, the reading link gets all 64 MiB, and the
// session goes on.
TEST_F(Limits, StalledLinkHoldsNothingWhileTheSessionGoesOn) {
    LocalServer local(LocalMode::Script);
    // The stalled link opens the session, so its lines carry the local port
    // and the reading link's carry 0.
    Link stalled(braid->port());
    ASSERT_TRUE(openSession(stalled, local)) << "no connection to the local server";
    Link reader(braid->port());
    reader.sendProxyHeader();
    reader.send(wire::openFrame(kSession, local.port()));
    ASSERT_TRUE(braid->waitForCount("[Session 1] addProxy\n", 2, 5s));

    std::atomic<std::size_t> written{0};
    Worker sender(
        [&] {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                if (!local.sendFrame(0, payload(i)))
                    return;
                ++written;
            }
        },
        killServer());

    std::uint32_t next = 1;
    std::uint32_t upId = 1;
    auto lastPing = Clock::now();
    const auto deadline = Clock::now() + 60s;
    while (next <= kFrames && Clock::now() < deadline) {
        if (Clock::now() - lastPing >= 1s) {
            stalled.trySend(wire::pingFrame()); // keeps it from being idle
            lastPing = Clock::now();
        }
        const auto frame = reader.readFrame(200ms);
        if (frame) {
            const std::string problem = checkData(*frame, kSession, next, payload(next - 1));
            ASSERT_TRUE(problem.empty()) << problem;
            ++next;
        }
        if (!frame || (next - 1) % 32 == 0)
            reader.send(acknowledgement(kSession, upId++, next - 1));
    }
    ASSERT_EQ(next - 1, kFrames) << "the reading link did not receive everything";
    sender.join();

    EXPECT_EQ(braid->count("client not reading"), 0u) << "a link was cut for the session's frames";
    EXPECT_FALSE(stalled.waitClosed(0ms)) << "the stalled link was closed";

    // The session goes on over the reading link, both ways.
    reader.send(wire::dataFrame(kSession, upId, next - 1, text("still here").data(), 10));
    ASSERT_TRUE(local.waitFrames(0, upId, 5s)) << "upstream stopped";
    EXPECT_EQ(local.frames(0).back(), text("still here"));
    ASSERT_TRUE(local.sendFrame(0, text("and here")));
    const auto reply = reader.readFrame(5s);
    ASSERT_TRUE(reply.has_value()) << "downstream stopped";
    EXPECT_EQ(checkData(*reply, kSession, next, text("and here")), "");
    EXPECT_EQ(braid->count("[Session 1] terminate"), 0u);

    checkPeak("stalled link", kSessionKiB + kSlackKiB);
}

// The client never sends packet 1 and pushes 64 MiB of later ones. The
// session keeps at most its limit of them, the link waits without being
// timed out, and another session on the server is unaffected.
TEST_F(Limits, GapThatNeverFillsHoldsTheLinkNotTheServer) {
    LocalServer local(LocalMode::Echo);
    Link hostile(braid->port());
    ASSERT_TRUE(openSession(hostile, local)) << "no connection to the local server";

    // Blocked sends give up after the kit's 10-second send timeout.
    std::atomic<std::size_t> sent{0};
    Worker sender(
        [&] {
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                const Bytes body = payload(i);
                if (!hostile.trySend(wire::dataFrame(kSession, i + 2, 0, body.data(), body.size())))
                    return;
                ++sent;
            }
        },
        killServer());

    const std::size_t sentAtStall = waitUntilStalled(sent, 1s, 20s);
    const auto heldSince = Clock::now();
    std::printf("[  memory  ] gap: client held after %zu of %zu frames (%.1f MiB)\n", sentAtStall,
                kFrames, sentAtStall * kFrameBytes / 1048576.0);
    ASSERT_LT(sentAtStall, kFrames) << "the session took every packet behind the gap";
    checkPeak("gap that never fills, while held", 3 * kSessionKiB + kSlackKiB);

    {
        // Another session through the same server: a round trip.
        Link other(braid->port());
        other.sendProxyHeader();
        other.send(wire::openFrame(2, local.port()));
        other.send(wire::dataFrame(2, 1, 0, text("round trip").data(), 10));
        const auto echo = other.readFrame(5s);
        ASSERT_TRUE(echo.has_value()) << "no echo on the other session";
        EXPECT_EQ(checkData(*echo, 2, 1, text("round trip")), "");
    } // closed by the client: no timeout line of its own

    // The held link outlives the 10-second liveness limit: silence that the
    // server imposes is not idleness.
    std::this_thread::sleep_until(heldSince + 11s);
    EXPECT_EQ(braid->count("] timeout"), 0u) << "the held link was timed out";
    EXPECT_FALSE(hostile.waitClosed(500ms)) << "the held link was closed";
    EXPECT_EQ(local.frameCount(0), 0u) << "data behind the gap reached the local server";
    checkPeak("gap that never fills, after 11 s held", 3 * kSessionKiB + kSlackKiB);

    // A second link joins the full session, brings one new packet and is held
    // as well. When its client closes it, the close is seen although the link
    // is not read, and the link ends instead of holding a descriptor for ever.
    {
        Link late(braid->port());
        late.sendProxyHeader();
        late.send(wire::openFrame(kSession, local.port()));
        late.send(wire::dataFrame(kSession, kFrames + 2, 0, text("late").data(), 4));
        ASSERT_TRUE(braid->waitFor("id: " + std::to_string(kFrames + 2) + " (1)", 5s))
            << braid->describe();
    }
    EXPECT_TRUE(braid->waitFor("] client closed the link while it was held back", 5s))
        << braid->describe();
}

// Small entries cost the server more than their bytes: a map node, a shared
// buffer. The limits must hold for them too. 800000 empty data packets behind
// a gap are 12 MiB on the wire and 1.6 MB of local-server frames.
TEST_F(Limits, EmptyPacketsBehindAGapStayBounded) {
    constexpr std::uint32_t kCount = 800000;
    constexpr std::uint32_t kBatch = 4096;
    LocalServer local(LocalMode::Script);
    Link hostile(braid->port());
    ASSERT_TRUE(openSession(hostile, local)) << "no connection to the local server";

    // A ping behind the packets: its reply says the server has read them all.
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> done{false};
    Worker sender(
        [&] {
            for (std::uint32_t first = 2; first < 2 + kCount; first += kBatch) {
                Bytes batch;
                for (std::uint32_t id = first; id < first + kBatch && id < 2 + kCount; ++id) {
                    const Bytes frame = acknowledgement(kSession, id, 0);
                    batch.insert(batch.end(), frame.begin(), frame.end());
                }
                if (!hostile.trySend(batch))
                    return;
                sent += batch.size() / 16;
            }
            done = hostile.trySend(wire::pingFrame());
        },
        killServer());

    // Either the link is held (the sender blocks) or the server reads all.
    const auto start = Clock::now();
    const std::size_t sentAtStall = waitUntilStalled(sent, 3s, 90s);
    const bool answered = done && hostile.readFrame(60s).has_value();
    std::printf("[  memory  ] empty packets behind a gap: %zu of %u sent, %s after %.1f s\n",
                sentAtStall, kCount, answered ? "all read" : "link held",
                std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_EQ(local.frameCount(0), 0u) << "data behind the gap reached the local server";
    checkPeak("empty packets behind a gap", 3 * kSessionKiB + kSlackKiB);
}

// A client that never reads a link and pings it without pause: a million
// 14-byte ping replies queue up on it, under the link limit in bytes but
// over it once each entry's bookkeeping counts. The link is cut.
TEST_F(Limits, PingRepliesOnALinkNeverReadStayBounded) {
    constexpr std::size_t kPings = 1000000;
    constexpr std::size_t kBatch = 4096;
    Link stalled(braid->port());
    stalled.sendProxyHeader();

    Bytes batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
        const Bytes ping = wire::pingFrame();
        batch.insert(batch.end(), ping.begin(), ping.end());
    }
    std::atomic<std::size_t> sent{0};
    Worker sender(
        [&] {
            while (sent < kPings) {
                if (!stalled.trySend(batch))
                    return; // cut by the server, or blocked for 10 s
                sent += kBatch;
            }
        },
        killServer());

    const std::size_t sentAtStall = waitUntilStalled(sent, 3s, 90s);
    testkit::waitMemorySettled(*braid, 30s);
    std::printf("[  memory  ] pings on a link never read: %zu sent, link %s\n", sentAtStall,
                braid->count("client not reading") ? "cut" : "open");
    checkPeak("ping replies on a link never read", kLinkKiB + kSlackKiB);
    // A million replies cost more than the link's own queue may hold: the
    // client is not reading, and the link is cut for it, once.
    EXPECT_EQ(braid->count("] client not reading, write queue over limit: "), 1u)
        << "the link whose replies were never read was not cut";
    EXPECT_TRUE(stalled.waitClosed(10s)) << "the link is still open";
}

} // namespace
