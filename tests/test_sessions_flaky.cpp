// A randomised flaky network: one session over three links, thousands of
// packets of random sizes both ways, each upstream packet sent on a random
// choice of links in a shuffled order (so copies are duplicated and overtake
// each other), and links reset or closed mid-stream and re-opened. Both ends
// must see every byte exactly once and in order.
//
// The seed is printed; BRAID_FLAKY_SEED=<seed> repeats a run.
#include "frames.h"
#include "local_server.h"
#include "peer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUpstream = 3000;
constexpr std::size_t kDownstream = 3000;
constexpr std::size_t kLinks = 3;
constexpr auto kBudget = 40s;

std::uint64_t seedFromEnvironment() {
    if (const char* text = std::getenv("BRAID_FLAKY_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    return (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

// Mostly small payloads, now and then a large one; the total stays a few MB
// so that the server's unacknowledged store never fills.
wire::Bytes randomPayload(std::mt19937_64& rng, std::size_t smallest, std::size_t largest) {
    std::size_t size =
        rng() % 100 < 3 ? smallest + rng() % (largest - smallest + 1) : smallest + rng() % 2000;
    wire::Bytes b(size);
    for (auto& byte : b)
        byte = static_cast<std::uint8_t>(rng());
    return b;
}

// Index of the first difference, or the shorter size when one is a prefix.
std::size_t firstDifference(const std::vector<wire::Bytes>& a, const std::vector<wire::Bytes>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

TEST(FlakyNetwork, EveryByteArrivesOnceAndInOrderBothWays) {
    const std::uint64_t seed = seedFromEnvironment();
    std::cout << "[   SEED   ] " << seed << " (BRAID_FLAKY_SEED=" << seed << " repeats this run)"
              << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto deadline = Clock::now() + kBudget;

    testkit::Braid braid;
    tools::LocalServer local(tools::LocalMode::Script);
    tools::PeerOptions options;
    options.port = braid.port();
    options.direct = true;
    options.sessionId = 0x5EED;
    options.localPort = local.port();
    options.links = kLinks;
    tools::Peer peer(options);
    peer.open();
    ASSERT_TRUE(local.waitConnections(1, 10s)) << braid.describe();

    std::mt19937_64 rng(seed);
    std::mt19937_64 downRng(seed ^ 0x9E3779B97F4A7C15ull);
    std::vector<wire::Bytes> up(kUpstream), down(kDownstream);
    for (auto& p : up)
        p = randomPayload(rng, 0, wire::kMaxFrame - wire::kDataHeaderSize);
    for (auto& p : down)
        p = randomPayload(downRng, 1, wire::kMaxLocalPayload);

    // Downstream: the application writes its frames with the odd pause.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> downSent{0};
    std::thread application([&] {
        // Kept in step with upstream, so that both directions run through
        // the link failures.
        for (std::size_t j = 0; j < down.size() && !stop; ++j) {
            const std::size_t lag = j * up.size() / down.size();
            while (!stop && lag > 100 && !local.waitFrames(0, lag - 100, 100ms)) {
            }
            if (stop || !local.sendFrame(0, down[j]))
                return;
            ++downSent;
        }
    });
    std::vector<wire::Bytes> received;
    std::thread collector([&] {
        while (received.size() < down.size() && !stop && Clock::now() < deadline)
            if (auto d = peer.receive(100ms))
                received.push_back(std::move(d->payload));
    });

    // Upstream: batches of posted packets, each sent on a random subset of the
    // links in a per-link shuffled order, with links failing now and then.
    std::vector<std::size_t> reopenAt(kLinks, 0); // 0: link is up
    std::size_t nextChaos = 100 + rng() % 300;
    std::size_t resets = 0, copies = 0;
    for (std::size_t i = 0; i < up.size() && Clock::now() < deadline;) {
        std::vector<std::uint32_t> batch;
        for (std::size_t n = 1 + rng() % 8; n > 0 && i < up.size(); --n, ++i)
            batch.push_back(peer.post(up[i]));
        std::vector<bool> placed(batch.size(), false);
        for (std::size_t link = 0; link < kLinks; ++link) {
            std::vector<std::size_t> order(batch.size());
            for (std::size_t k = 0; k < order.size(); ++k)
                order[k] = k;
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t k : order) {
                const int repeats = rng() % 100 < 60 ? (rng() % 100 < 5 ? 2 : 1) : 0;
                for (int r = 0; r < repeats; ++r)
                    if (peer.transmit(batch[k], link)) {
                        placed[k] = true;
                        ++copies;
                    }
            }
        }
        // A packet no link took still goes out once, on the first that will.
        for (std::size_t k = 0; k < batch.size(); ++k)
            for (std::size_t link = 0; link < kLinks && !placed[k]; ++link)
                placed[k] = peer.transmit(batch[k], link);

        // Now and then one link fails, sometimes every link at once (then
        // downstream frames reach the client only through the server's resend
        // on the re-opened links).
        if (i >= nextChaos) {
            const bool all = rng() % 4 == 0;
            const std::size_t chosen = rng() % kLinks;
            for (std::size_t link = 0; link < kLinks; ++link)
                if ((all || link == chosen) && reopenAt[link] == 0) {
                    peer.killLink(link, rng() % 2 == 0);
                    reopenAt[link] = i + 20 + rng() % 200;
                    ++resets;
                }
            nextChaos = i + 100 + rng() % 300;
        }
        for (std::size_t link = 0; link < kLinks; ++link)
            if (reopenAt[link] != 0 && i >= reopenAt[link]) {
                peer.reopenLink(link);
                reopenAt[link] = 0;
            }
        if (rng() % 16 == 0)
            std::this_thread::sleep_for(1ms);
    }
    // Whatever was stranded on a link that went down goes out again.
    for (std::size_t link = 0; link < kLinks; ++link)
        if (reopenAt[link] != 0)
            peer.reopenLink(link);

    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const bool upstreamDone = local.waitFrames(0, up.size(), std::max(left(), 1ms));
    collector.join();
    stop = true;
    application.join();
    std::cout << "[   RUN    ] " << copies << " upstream copies, " << resets << " link resets, "
              << peer.duplicates() << " downstream duplicates dropped" << std::endl;

    EXPECT_TRUE(upstreamDone) << "local server got " << local.frameCount(0) << " of " << up.size();
    const auto got = local.frames(0);
    EXPECT_EQ(got.size(), up.size());
    EXPECT_EQ(firstDifference(got, up), up.size())
        << "upstream differs from frame " << firstDifference(got, up);
    EXPECT_EQ(received.size(), down.size()) << downSent << " frames were sent";
    EXPECT_EQ(firstDifference(received, down), down.size())
        << "downstream differs from frame " << firstDifference(received, down);
    EXPECT_EQ(local.connections(), 1u);
    EXPECT_EQ(peer.sessionEnds(), 0u);
    EXPECT_GE(resets, 3u);
    // In sanitizer builds braid reports races and memory errors on its
    // standard error.
    EXPECT_EQ(braid.count("Sanitizer"), 0u);
    for (const auto& e : peer.errors())
        ADD_FAILURE() << "peer: " << e;
    for (const auto& e : local.errors())
        ADD_FAILURE() << "local server: " << e;
    if (::testing::Test::HasFailure()) {
        std::cerr << "braid standard error (last 4000 characters):\n";
        const std::string err = braid.err();
        std::cerr << err.substr(err.size() > 4000 ? err.size() - 4000 : 0) << "\n";
    }
}

} // namespace
