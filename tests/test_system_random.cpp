// The random source of session ids, Hello nonces and retry jitter: the whole
// 32-bit range without 0, and numbers that come from the system, not from
// state kept in the process (which a fork, or a process started the same
// way at the same moment, would repeat).
#include "system_random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using tools::SystemRandom;

// Independent uniform draws from 2^32 - 1 values: a million of them repeat
// about n^2 / 2^33 = 116 times (Poisson, standard deviation 11). Far fewer
// means the draws are not independent (a counter, a permutation), far more
// a narrow range; 0 never comes.
TEST(SystemRandom, AMillionIdsCoverTheWholeRangeWithoutZero) {
    constexpr std::size_t kDraws = 1000000;
    std::vector<std::uint32_t> ids(kDraws);
    std::uint32_t seenSet = 0, seenClear = 0;
    for (auto& id : ids) {
        id = SystemRandom::nonZero32();
        seenSet |= id;
        seenClear |= ~id;
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    EXPECT_EQ(seenSet, 0xFFFFFFFFu) << "a bit never set";
    EXPECT_EQ(seenClear, 0xFFFFFFFFu) << "a bit never clear";
    std::sort(ids.begin(), ids.end());
    const auto distinct =
        static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    const std::size_t repeats = kDraws - distinct;
    EXPECT_GE(repeats, 40u);
    EXPECT_LE(repeats, 250u);
}

// What two processes with the same memory draw next: forked children of
// one parent that has already drawn. An engine seeded once in the process
// is copied by fork and gives both children the same numbers.
std::array<std::uint64_t, 2> firstDrawsOfTwoForks() {
    SystemRandom::nonZero32(); // whatever the source keeps, it is set up now
    std::array<std::uint64_t, 2> draws{};
    for (auto& draw : draws) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            const std::uint64_t value =
                (std::uint64_t{SystemRandom::nonZero32()} << 32) | SystemRandom::nonZero32();
            const bool written = ::write(pipeEnds[1], &value, sizeof value) == sizeof value;
            ::_exit(written ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        if (child < 0 || ::read(pipeEnds[0], &draw, sizeof draw) != sizeof draw)
            ADD_FAILURE() << "no draw from the child";
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return draws;
}

TEST(SystemRandom, ForkedProcessesDrawDifferentIds) {
    // Two 64-bit draws meet by chance once in 2^64.
    const auto draws = firstDrawsOfTwoForks();
    EXPECT_NE(draws[0], draws[1]);
}

// Jitter: every value of a small range comes, and nothing outside it.
TEST(SystemRandom, BetweenStaysInItsRangeAndReachesBothEnds) {
    std::array<int, 41> seen{};
    for (int i = 0; i < 20000; ++i) {
        const long value = SystemRandom::between(-20, 20);
        ASSERT_GE(value, -20);
        ASSERT_LE(value, 20);
        ++seen[static_cast<std::size_t>(value + 20)];
    }
    for (int count : seen)
        EXPECT_GT(count, 0);
}

} // namespace
