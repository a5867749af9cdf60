// Churn: 20000 short sessions over a few hundred links, each with one packet
// of up to 60 KB, some of the links reset at random while their session is
// under way. Every session must end,
// and afterwards braid's descriptors and resident memory must be back near
// their idle figures. The randomness prints its seed; BRAID_CHURN_SEED=<seed>
// repeats a run.
#include "local_server.h"
#include "streams.h"
#include "testkit.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::Link;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitizer builds run braid several times slower: a quarter of the load
// keeps them within the same time.
constexpr std::uint32_t kSessions = testkit::kSanitized ? 5000 : 20000;
constexpr std::size_t kLinks = 300;
constexpr std::size_t kClients = 6; // threads, each with kLinks / kClients links
constexpr unsigned kResetOneIn = 50;
// Payloads of 1 byte up to this, so that links and sessions see large frames.
constexpr std::size_t kLargest = 60000;
constexpr long kKiBPerMiB = 1024;
// Half of braid's idle limit: a link unused this long is replaced before use.
constexpr auto kIdleLink = 5s;

std::uint64_t seed() {
    if (const char* configured = std::getenv("BRAID_CHURN_SEED"))
        return std::strtoull(configured, nullptr, 10);
    return std::random_device{}();
}

// Sessions ended, by their terminate lines.
std::size_t sessionsEnded(const std::string& log) {
    std::size_t n = 0;
    for (const auto& line : testkit::linesWith(log, "] terminate"))
        n += line.rfind("[Session ", 0) == 0;
    return n;
}

TEST(Churn, ThousandsOfShortSessionsLeaveNothingBehind) {
    // The answers of sessions whose link was reset wait for a client that
    // never comes back: they go at the linger limit, short here.
    Braid braid(testkit::BraidOptions{{{"BRAID_LINKLESS_TIMEOUT", "2"}}, 0});
    const long idleKiB = braid.rssKiB();
    const long idleDescriptors = braid.openDescriptors();
    ASSERT_GT(idleKiB, 0);
    ASSERT_GT(idleDescriptors, 0);
    // Each session: open, one packet; the application echoes it and closes
    // its connection, and the session ends once the client has acknowledged
    // the echo.
    tools::LocalServer local(tools::LocalMode::Echo);
    local.setCloseAfter(1);
    const std::uint64_t runSeed = seed();
    std::printf("[  churn   ] seed %llu (BRAID_CHURN_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(runSeed), static_cast<unsigned long long>(runSeed));

    std::atomic<std::uint32_t> next{1};
    std::atomic<std::size_t> completed{0}, abandoned{0};
    std::mutex problemsLock;
    std::vector<std::string> problems;
    const auto start = Clock::now();
    const auto deadline = start + 100s;

    const auto client = [&](std::size_t index) {
        std::mt19937_64 random(runSeed + index);
        auto report = [&](const std::string& problem) {
            std::lock_guard<std::mutex> lock(problemsLock);
            problems.push_back(problem);
        };
        const auto connect = [&] {
            auto link = std::make_unique<Link>(braid.port());
            link->sendProxyHeader();
            return link;
        };
        std::vector<std::unique_ptr<Link>> links;
        std::vector<Clock::time_point> lastUsed;
        for (std::size_t i = 0; i < kLinks / kClients; ++i) {
            links.push_back(connect());
            lastUsed.push_back(Clock::now());
        }
        for (std::uint32_t s = next++; s <= kSessions; s = next++) {
            if (Clock::now() > deadline)
                return report("out of time at session " + std::to_string(s));
            const std::size_t chosen = random() % links.size();
            auto& link = links[chosen];
            // braid closes a link that carries no packet for 10 s; in a slow
            // (sanitizer) build a link can go unchosen that long.
            if (Clock::now() - lastUsed[chosen] > kIdleLink)
                link = connect();
            lastUsed[chosen] = Clock::now();
            const Bytes body = testkit::payload(s, 1 + random() % kLargest);
            Bytes out = wire::openFrame(s, local.port());
            const Bytes frame = wire::dataFrame(s, 1, 0, body.data(), body.size());
            out.insert(out.end(), frame.begin(), frame.end());
            if (!link->trySend(out, 10s))
                return report("session " + std::to_string(s) + ": open not sent");
            if (random() % kResetOneIn == 0) {
                // The link goes while its session is under way; the session
                // ends anyway, at the linger limit.
                link->reset();
                link = connect();
                ++abandoned;
                continue;
            }
            const auto echo = link->readFrame(10s);
            if (!echo)
                return report("session " + std::to_string(s) + ": no echo");
            if (auto problem = testkit::checkData(*echo, s, 1, body); !problem.empty())
                return report("session " + std::to_string(s) + ": " + problem);
            if (!link->trySend(wire::dataFrame(s, 2, 1, nullptr, 0), 10s))
                return report("session " + std::to_string(s) + ": acknowledgement not sent");
            const auto end = link->readFrame(10s);
            if (!end || *end != wire::sessionEnd(s))
                return report("session " + std::to_string(s) + ": no session end after the echo");
            ++completed;
        }
    };
    {
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < kClients; ++i)
            clients.emplace_back(client, i);
        for (auto& c : clients)
            c.join();
    } // the links close with their clients
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakKiB = braid.peakRssKiB();
    std::printf("[  churn   ] %zu sessions done, %zu left with their link reset, in %.1f s "
                "(%.0f a second)\n",
                completed.load(), abandoned.load(), seconds,
                static_cast<double>(completed + abandoned) / seconds);
    for (const auto& p : problems)
        ADD_FAILURE() << p;
    ASSERT_TRUE(problems.empty()) << testkit::describeShort(braid);
    ASSERT_EQ(completed + abandoned, kSessions);

    const bool allEnded =
        testkit::eventually([&] { return sessionsEnded(braid.err()) >= kSessions; }, 10s, 500ms);
    EXPECT_TRUE(allEnded) << sessionsEnded(braid.err()) << " of " << kSessions << " sessions ended";
    const bool descriptorsBack = testkit::eventually(
        [&] { return braid.openDescriptors() <= idleDescriptors + 2; }, 10s, 200ms);
    const bool memoryBack =
        testkit::eventually([&] { return braid.rssKiB() <= idleKiB + 8 * kKiBPerMiB; }, 10s, 200ms);
    const long afterKiB = braid.rssKiB();
    std::printf("[  churn   ] descriptors: %ld idle, %ld after; resident memory: %.1f MiB idle, "
                "peak +%.1f MiB, after +%.1f MiB%s\n",
                idleDescriptors, braid.openDescriptors(), testkit::mib(idleKiB),
                testkit::mib(peakKiB - idleKiB), testkit::mib(afterKiB - idleKiB),
                testkit::kSanitized ? " (not checked in a sanitizer build)" : "");
    EXPECT_TRUE(descriptorsBack) << braid.openDescriptors() << " descriptors open, "
                                 << idleDescriptors << " when idle";
    if (!testkit::kSanitized) {
        EXPECT_TRUE(memoryBack) << "resident memory " << testkit::mib(afterKiB - idleKiB)
                                << " MiB over idle";
    }
    if (HasFailure())
        std::cerr << testkit::describeShort(braid) << "\n";
}

} // namespace
