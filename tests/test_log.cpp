// Log lines: every piece composed in place comes out exactly as the standard
// library would print it, and timestamps as RFC 3339 UTC; against a real
// braid, BRAID_LOG's levels, BRAID_LOG_TIMESTAMPS, and a standard error that
// nobody reads, which must not stop the links.
#include "local_server.h"
#include "log.h"
#include "streams.h"
#include "testkit.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

using namespace std::chrono_literals;

namespace {

template <class Piece> std::string printed(const Piece& piece) {
    std::string text(logs::widthOf(piece), '#');
    char* end = logs::put(text.data(), piece);
    EXPECT_LE(end - text.data(), static_cast<std::ptrdiff_t>(text.size()));
    text.resize(static_cast<std::size_t>(end - text.data()));
    return text;
}

TEST(LogPieces, UnsignedNumbersAtEveryDigitCount) {
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 10; ++digits, power *= 10) {
        for (std::uint64_t value : {power - 1, power, power + 1, power * 10 - 1}) {
            if (value > std::numeric_limits<std::uint32_t>::max())
                continue;
            const auto narrow = static_cast<std::uint32_t>(value);
            EXPECT_EQ(printed(narrow), std::to_string(narrow));
        }
    }
    EXPECT_EQ(printed(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(printed(std::uint16_t{65535}), "65535");
    EXPECT_EQ(printed(std::uint8_t{200}), "200"); // a number, not a character
}

TEST(LogPieces, WideSignedTextAndLiterals) {
    EXPECT_EQ(printed(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(printed(std::numeric_limits<std::size_t>::max()), "18446744073709551615");
    EXPECT_EQ(printed(-7), "-7");
    EXPECT_EQ(printed("] onProxyPacket, id: "), "] onProxyPacket, id: ");
    const char* pointer = "held back for too long";
    EXPECT_EQ(printed(pointer), "held back for too long");
    EXPECT_EQ(printed(std::string("End of file")), "End of file");
}

struct TimeCase {
    long long seconds;
    long nanoseconds;
    const char* text;
};

// Leap days, the turn of a century that is not a leap year, one that is, and
// the last instant of a day.
TEST(LogPieces, TimestampsAreRfc3339InUtc) {
    const TimeCase cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z "},
        {951782400, 1000, "2000-02-29T00:00:00.000001Z "},
        {1709251199, 999999999, "2024-02-29T23:59:59.999999Z "},
        {1797551941, 123456789, "2026-12-17T23:59:01.123456Z "},
        {4107542400, 0, "2100-03-01T00:00:00.000000Z "},
        {4102444799, 500000, "2099-12-31T23:59:59.000500Z "},
    };
    for (const auto& c : cases) {
        std::string text(logs::kTimestampWidth, '#');
        const timespec time{static_cast<time_t>(c.seconds), c.nanoseconds};
        text.resize(static_cast<std::size_t>(logs::putTimestamp(text.data(), time) - text.data()));
        EXPECT_EQ(text, c.text) << c.seconds;
    }
}

// --- against a real braid --------------------------------------------------------

using testkit::Braid;
using testkit::Link;
using wire::Bytes;

Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last, const std::string& body) {
    return wire::dataFrame(session, id, last, reinterpret_cast<const std::uint8_t*>(body.data()),
                           body.size());
}

// A session with one packet and its echo, then a link that is not from a
// load balancer: one line of each level.
void exercise(Braid& braid, tools::LocalServer& echo) {
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(1, echo.port()));
    link.send(data(1, 1, 0, "ping"));
    ASSERT_TRUE(link.readFrame(5s)) << braid.describe();
    Link stranger(braid.port());
    stranger.send({'G', 'E', 'T', ' ', '/', '\r', '\n'});
    ASSERT_TRUE(stranger.waitClosed(5s)) << braid.describe();
    // Lines leave in the order they were written: the error line comes last.
    ASSERT_TRUE(braid.waitFor("] onHeader, connection not from haproxy\n", 5s)) << braid.describe();
}

struct LevelCase {
    std::string level; // empty: BRAID_LOG unset
    bool packets;
    bool sessions;
};

class LogLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(LogLevels, EachLevelAddsItsLinesToTheOneBelow) {
    tools::LocalServer echo(tools::LocalMode::Echo);
    testkit::BraidOptions options;
    if (!GetParam().level.empty())
        options.env = {{"BRAID_LOG", GetParam().level}};
    Braid braid(options);
    exercise(braid, echo);
    const std::string log = braid.err();
    const std::string shown = GetParam().level.empty() ? "packets" : GetParam().level;
    EXPECT_NE(log.find("[Server] log: " + shown + ";"), std::string::npos) << log;
    EXPECT_NE(log.find("[Server] memory budget: "), std::string::npos) << log;
    EXPECT_NE(log.find("[Server] open : "), std::string::npos) << log;
    EXPECT_EQ(log.find("[Session 1] onProxyPacket, id: 1 (1) last: 0 (1) size: 6\n") !=
                  std::string::npos,
              GetParam().packets)
        << log;
    for (const char* lifecycle :
         {"[Server] new connection\n", "] creating new session: 1\n", "[Session 1] addProxy\n",
          "[Session 1] connected to remote server\n", "] terminate\n"})
        EXPECT_EQ(log.find(lifecycle) != std::string::npos, GetParam().sessions)
            << lifecycle << "\n"
            << log;
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogLevels,
    testing::Values(LevelCase{"", true, true}, LevelCase{"packets", true, true},
                    LevelCase{"sessions", false, true}, LevelCase{"errors", false, false}),
    [](const testing::TestParamInfo<LevelCase>& info) {
        return info.param.level.empty() ? std::string("Unset") : info.param.level;
    });

// Every line, start-up lines included, starts with its UTC time, and the
// times run forward and agree with the clock.
TEST(LogTimestamps, EveryLineStartsWithItsUtcTime) {
    tools::LocalServer echo(tools::LocalMode::Echo);
    const auto before = std::chrono::system_clock::now();
    Braid braid(testkit::BraidOptions{{{"BRAID_LOG_TIMESTAMPS", "1"}}, 0});
    exercise(braid, echo);
    const auto after = std::chrono::system_clock::now();
    const std::regex format(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z \[.*)");
    std::istringstream lines(braid.err());
    std::string line;
    std::size_t count = 0;
    double previous = 0;
    while (std::getline(lines, line)) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, format)) << line << "\n" << braid.describe();
        std::tm civil{};
        civil.tm_year = std::stoi(parts[1]) - 1900;
        civil.tm_mon = std::stoi(parts[2]) - 1;
        civil.tm_mday = std::stoi(parts[3]);
        civil.tm_hour = std::stoi(parts[4]);
        civil.tm_min = std::stoi(parts[5]);
        civil.tm_sec = std::stoi(parts[6]);
        const double at = static_cast<double>(::timegm(&civil)) + std::stoi(parts[7]) / 1e6;
        const auto seconds = [](std::chrono::system_clock::time_point t) {
            return std::chrono::duration<double>(t.time_since_epoch()).count();
        };
        EXPECT_GE(at, seconds(before) - 1) << line;
        EXPECT_LE(at, seconds(after) + 1) << line;
        EXPECT_GE(at, previous) << line;
        previous = at;
        ++count;
    }
    EXPECT_GE(count, 8u) << braid.describe();
}

// Standard error a pipe that nobody drains (a journal that fell behind, a
// grep that stopped reading): braid goes on serving links, drops the lines
// that do not fit, and once the pipe drains says how many it dropped, at
// the place they would have been.
TEST(LogSink, StalledStandardErrorDropsLinesAndNeverStopsTheLinks) {
    constexpr std::uint32_t kCopies = 60000; // some 3.5 MB of per-packet lines
    constexpr std::uint32_t kBatch = 2000;
    tools::LocalServer echo(tools::LocalMode::Echo);
    Braid braid;
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(1, echo.port()));
    link.send(data(1, 1, 0, "x"));
    ASSERT_TRUE(link.readFrame(5s)) << braid.describe();

    braid.holdErrors(true);
    // Copies of packet 1: one line each, and nothing else to do.
    Bytes batch;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
        const Bytes copy = data(1, 1, 0, "x");
        batch.insert(batch.end(), copy.begin(), copy.end());
    }
    for (std::uint32_t sent = 0; sent < kCopies; sent += kBatch)
        ASSERT_TRUE(link.trySend(batch, 10s))
            << "braid stopped reading after " << sent << " copies";
    link.send(wire::pingFrame());
    ASSERT_EQ(link.readFrame(10s), wire::pingReply()) << "the ping behind the copies";

    // A fresh link is served.
    Link fresh(braid.port());
    fresh.sendProxyHeader();
    fresh.send(wire::pingFrame());
    EXPECT_EQ(fresh.readFrame(10s), wire::pingReply()) << "a fresh link's ping";

    braid.holdErrors(false);
    const std::string dropped = " log lines dropped: standard error did not keep up\n";
    ASSERT_TRUE(braid.waitFor(dropped, 10s)) << testkit::describeShort(braid);
    // Every line written is whole, and the lines written and dropped add up
    // to every packet's line, and the fresh link's line if it was dropped.
    const auto extra = [&] { return 2 - braid.count("[Server] new connection\n"); };
    const std::string packetLine = "[Session 1] onProxyPacket, id: 1 (2) last: 0 (2) size: 3";
    std::size_t droppedCount = 0;
    std::size_t written = 0;
    const bool addsUp = testkit::eventually(
        [&] {
            std::istringstream lines(braid.err());
            std::string line;
            droppedCount = written = 0;
            while (std::getline(lines, line)) {
                if (line == packetLine)
                    ++written;
                else if (line.size() > dropped.size() - 1 &&
                         line.compare(line.size() - (dropped.size() - 1), std::string::npos,
                                      dropped, 0, dropped.size() - 1) == 0)
                    droppedCount += std::stoul(line);
                else if (line.empty() || line[0] != '[')
                    ADD_FAILURE() << "not a whole line: " << line;
            }
            return written + droppedCount == kCopies + extra();
        },
        10s);
    EXPECT_TRUE(addsUp) << written << " written and " << droppedCount << " dropped of " << kCopies
                        << " and " << extra();
    EXPECT_GT(droppedCount, 0u);
    EXPECT_TRUE(braid.running());
}

} // namespace
