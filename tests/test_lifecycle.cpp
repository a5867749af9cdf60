// How sessions end: the tail a session keeps once its application has
// closed, sessions that have lost every link, one session end per link.
// Hand-made links against a real braid and a scripted local application.
#include "local_server.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::hex;
using testkit::Link;
using testkit::nextFrameIs;
using testkit::text;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;

Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last, const std::string& s) {
    return wire::dataFrame(session, id, last, reinterpret_cast<const std::uint8_t*>(s.data()),
                           s.size());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Lifecycle : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure() && braid)
            std::cerr << testkit::describeShort(*braid) << "\n";
    }

    void start(testkit::BraidOptions options = {}) {
        braid = std::make_unique<Braid>(std::move(options));
    }

    std::unique_ptr<Link> bare() {
        auto link = std::make_unique<Link>(braid->port());
        link->sendProxyHeader();
        return link;
    }

    std::unique_ptr<Link> attach(std::uint32_t session) {
        auto link = bare();
        link->send(wire::openFrame(session, local.port()));
        return link;
    }

    ::testing::AssertionResult logged(const std::string& text, std::size_t times = 1,
                                      std::chrono::milliseconds wait = kWait) {
        if (braid->waitForCount(text, times, wait))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "braid did not log \"" << text << "\" " << times << " time(s)";
    }

    // The link's next frame is a ping reply: nothing else was queued before it.
    static ::testing::AssertionResult nothingBeforePing(Link& link) {
        link.send(wire::pingFrame());
        return nextFrameIs(link, wire::pingReply());
    }

    std::unique_ptr<Braid> braid;
    LocalServer local{LocalMode::Script};
};

// --- the closing tail ------------------------------------------------------------

struct TailCase {
    const char* name;
    // The link is reset before the application answers and closes (the
    // session has no live link when it closes), else after.
    bool resetFirst;
};

class ClosingTail : public Lifecycle, public testing::WithParamInterface<TailCase> {};

// The application answers and closes; the client's link is reset before it
// has read the answer. The client re-attaches: it must get the answer, and
// once it has acknowledged it, the session end; no second application
// connection is opened, and what the client sends meanwhile goes nowhere.
TEST_P(ClosingTail, AReattachingClientGetsTheAnswerThenTheEnd) {
    start();
    auto first = attach(5);
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));
    const std::string linkEnd = "[Proxy " + std::to_string(local.port()) + "] terminate\n";
    if (GetParam().resetFirst) {
        first->reset();
        ASSERT_TRUE(logged(linkEnd));
    }
    ASSERT_TRUE(local.sendFrame(0, text("ANSWER")));
    local.close(0);
    ASSERT_TRUE(logged("[Session 5] onHeader error: "));
    if (!GetParam().resetFirst) {
        first->reset();
        ASSERT_TRUE(logged(linkEnd));
    }

    auto again = attach(5);
    EXPECT_TRUE(nextFrameIs(*again, data(5, 1, 0, "ANSWER")));
    // Not acknowledged yet: no end.
    EXPECT_TRUE(nothingBeforePing(*again));
    again->send(data(5, 1, 0, "more")); // acknowledges nothing, goes nowhere
    EXPECT_TRUE(nothingBeforePing(*again));
    again->send(data(5, 2, 1, "thanks"));
    EXPECT_TRUE(nextFrameIs(*again, wire::sessionEnd(5)));
    EXPECT_TRUE(logged("[Session 5] terminate\n"));
    EXPECT_EQ(braid->count("[Session 5] closing, 1 frames unacknowledged\n"), 1u);

    EXPECT_EQ(local.connections(), 1u) << "the re-attaching client got a new session";
    EXPECT_EQ(braid->count("creating new session: 5\n"), 1u);
    EXPECT_EQ(local.frameCount(0), 0u);
    // The id is free again.
    again->send(wire::openFrame(5, local.port()));
    EXPECT_TRUE(local.waitConnections(2, kWait));
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, ClosingTail,
                         testing::Values(TailCase{"ResetAfterTheClose", false},
                                         TailCase{"ResetBeforeTheClose", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that stays attached and never acknowledges gets its session end at
// the linger limit (BRAID_LINKLESS_TIMEOUT, 2 s here), not before.
TEST_F(Lifecycle, ATailNeverAcknowledgedEndsAtTheLingerLimit) {
    start({{{"BRAID_LINKLESS_TIMEOUT", "2"}}, 0});
    auto link = attach(5);
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));
    ASSERT_TRUE(local.sendFrame(0, text("ANSWER")));
    EXPECT_TRUE(nextFrameIs(*link, data(5, 1, 0, "ANSWER")));
    const auto closed = Clock::now();
    local.close(0);
    // Pings keep the link alive meanwhile; braid answers them.
    std::optional<Bytes> end;
    while (!end && secondsSince(closed) < 10) {
        link->send(wire::pingFrame());
        auto frame = link->readFrame(kWait);
        ASSERT_TRUE(frame.has_value());
        if (*frame == wire::pingReply())
            std::this_thread::sleep_for(200ms);
        else
            end = frame;
    }
    const double after = secondsSince(closed);
    ASSERT_TRUE(end.has_value()) << "no session end 10 s after the close";
    EXPECT_EQ(*end, wire::sessionEnd(5));
    EXPECT_GE(after, 1.5) << "the tail was dropped before the linger limit";
    EXPECT_TRUE(logged("[Session 5] linger limit reached, 1 frames unacknowledged\n"));
    EXPECT_TRUE(logged("[Session 5] terminate\n"));
}

// --- sessions without a link -------------------------------------------------------

// Braid with 64 descriptors takes 32 sessions. All of them lose their links:
// 30 with a link reset, one with a link reset in the middle of its first data
// frame, one whose link leaves. After BRAID_LINKLESS_TIMEOUT (2 s) they end,
// each with a line, their application connections closed, and 32 new
// sessions are taken.
TEST_F(Lifecycle, SessionsWithoutALinkEndAndFreeTheirDescriptors) {
    start({{{"BRAID_LINKLESS_TIMEOUT", "2"}}, 64});
    constexpr std::uint32_t kSlots = 32;
    auto many = bare();
    for (std::uint32_t s = 1; s <= kSlots - 2; ++s)
        many->send(wire::openFrame(s, local.port()));
    auto midFrame = attach(kSlots - 1);
    auto leaving = attach(kSlots);
    ASSERT_TRUE(local.waitConnections(kSlots, kWait));
    ASSERT_TRUE(logged("connected to remote server", kSlots));
    // At the share: with every session linked, an open is refused.
    many->send(wire::openFrame(100, local.port()));
    ASSERT_TRUE(nextFrameIs(*many, wire::sessionEnd(100)));

    const auto lost = Clock::now();
    many->reset();
    const Bytes frame = data(kSlots - 1, 1, 0, std::string(1000, 'x'));
    midFrame->send(Bytes(frame.begin(), frame.begin() + 500));
    std::this_thread::sleep_for(100ms);
    midFrame->reset();
    leaving->send(wire::leaveFrame(kSlots));

    ASSERT_TRUE(logged("] no live link for 2 s\n", kSlots, 10s));
    const double after = secondsSince(lost);
    EXPECT_GE(after, 1.5);
    for (std::uint32_t s = 1; s <= kSlots; ++s)
        EXPECT_TRUE(braid->count("[Session " + std::to_string(s) + "] no live link for 2 s\n") == 1)
            << "session " << s;
    for (std::size_t c = 0; c < kSlots; ++c)
        EXPECT_TRUE(local.waitClosedByPeer(c, kWait)) << "application connection " << c;
    for (std::size_t c = 0; c < kSlots; ++c)
        EXPECT_EQ(local.frameCount(c), 0u) << "half a frame reached the application";

    // The share is free again.
    auto fresh = bare();
    for (std::uint32_t s = 200; s < 200 + kSlots; ++s)
        fresh->send(wire::openFrame(s, local.port()));
    EXPECT_TRUE(local.waitConnections(2 * kSlots, kWait));
    EXPECT_TRUE(nothingBeforePing(*fresh)) << "an open was refused";
    EXPECT_EQ(braid->count("refusing session"), 1u);
}

// At the descriptor share an open evicts the session that has had no live
// link the longest, with a line, rather than being refused; BRAID_LINKLESS_TIMEOUT
// is 0 (never), so nothing else ends them.
TEST_F(Lifecycle, AnOpenAtTheDescriptorShareEvictsTheOldestLinklessSession) {
    start({{{"BRAID_LINKLESS_TIMEOUT", "0"}}, 64});
    constexpr std::uint32_t kSlots = 32;
    auto older = bare();
    auto newer = bare();
    for (std::uint32_t s = 1; s <= kSlots; ++s)
        (s <= kSlots / 2 ? older : newer)->send(wire::openFrame(s, local.port()));
    ASSERT_TRUE(local.waitConnections(kSlots, kWait));
    ASSERT_TRUE(logged("connected to remote server", kSlots));
    const std::string linkEnd = "[Proxy " + std::to_string(local.port()) + "] terminate\n";
    older->reset();
    ASSERT_TRUE(logged(linkEnd));
    std::this_thread::sleep_for(100ms);
    newer->reset();
    ASSERT_TRUE(logged(linkEnd, 2));

    auto opener = bare();
    for (std::uint32_t s = 100; s < 103; ++s) {
        opener->send(wire::openFrame(s, local.port()));
        EXPECT_TRUE(logged("[Session " + std::to_string(s - 99) +
                           "] evicted: descriptor limit reached, "
                           "no live link for "));
        EXPECT_TRUE(logged("creating new session: " + std::to_string(s) + "\n"));
    }
    const auto closedByBraid = [&] {
        std::size_t n = 0;
        for (std::size_t c = 0; c < kSlots; ++c)
            n += local.closedByPeer(c);
        return n;
    };
    EXPECT_TRUE(testkit::eventually([&] { return closedByBraid() == 3; }, kWait))
        << closedByBraid() << " application connections closed";
    EXPECT_TRUE(local.waitConnections(kSlots + 3, kWait));
    EXPECT_TRUE(nothingBeforePing(*opener));
    EXPECT_EQ(braid->count("refusing session"), 0u);
    EXPECT_EQ(braid->count("evicted"), 3u);
}

// --- one end per session per link ---------------------------------------------------

// A session ended by an acknowledgement of a frame it never sent gives each of
// its links one session end: the local read it cancels must not end it again.
// With the open of a new session under the same id in the same write, the
// new session's client gets the old one's end once and then the new one's
// frames, never a second end.
TEST_F(Lifecycle, EachLinkGetsOneSessionEnd) {
    start();
    auto a = attach(5);
    auto b = attach(5);
    ASSERT_TRUE(logged("[Session 5] addProxy", 2));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(logged("[Session 5] connected to remote server"));
    a->send(data(5, 1, 1000, "x"));
    EXPECT_TRUE(nextFrameIs(*a, wire::sessionEnd(5)));
    EXPECT_TRUE(nextFrameIs(*b, wire::sessionEnd(5)));
    ASSERT_TRUE(logged("[Session 5] terminate\n"));
    std::this_thread::sleep_for(300ms); // the cancelled read completes
    EXPECT_TRUE(nothingBeforePing(*a));
    EXPECT_TRUE(nothingBeforePing(*b));

    auto c = attach(6);
    ASSERT_TRUE(local.waitConnections(2, kWait));
    ASSERT_TRUE(logged("[Session 6] connected to remote server"));
    c->send(concat({data(6, 1, 1000, "x"), wire::openFrame(6, local.port())}));
    EXPECT_TRUE(nextFrameIs(*c, wire::sessionEnd(6)));
    ASSERT_TRUE(local.waitConnections(3, kWait));
    ASSERT_TRUE(logged("[Session 6] connected to remote server", 2));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(local.sendFrame(2, text("NEW")));
    EXPECT_TRUE(nextFrameIs(*c, data(6, 1, 0, "NEW")))
        << "the new session's client got a stale end";
    EXPECT_TRUE(nothingBeforePing(*c));
    EXPECT_EQ(braid->count("[Session 6] terminate\n"), 1u);
}

// --- the end of the upstream ids -----------------------------------------------------

// Once packet 4294967294, the last id there is, has been delivered, the session
// ends visibly instead of taking every later packet for a copy. (A build of
// braid whose upstream ids start 16 below it.)
TEST_F(Lifecycle, UpstreamIdsEndTheSessionWhenExhausted) {
    braid = std::make_unique<Braid>(BRAID_LATE_IDS_BINARY, testkit::BraidOptions{});
    constexpr std::uint32_t kFirst = wire::kLastDataId - 15;
    auto link = attach(5);
    ASSERT_TRUE(local.waitConnections(1, kWait));
    Bytes all;
    std::vector<Bytes> expected;
    for (std::uint32_t id = kFirst; id <= wire::kLastDataId; ++id) {
        expected.push_back(text("up " + std::to_string(id)));
        all = concat({all, data(5, id, 0, "up " + std::to_string(id))});
    }
    link->send(all);
    ASSERT_TRUE(local.waitFrames(0, expected.size(), kWait));
    EXPECT_EQ(local.frames(0), expected);
    EXPECT_TRUE(nextFrameIs(*link, wire::sessionEnd(5)));
    EXPECT_TRUE(logged("[Session 5] upstream packet ids exhausted\n"));
    EXPECT_TRUE(logged("[Session 5] terminate\n"));
    EXPECT_TRUE(local.waitClosedByPeer(0, kWait));
}

} // namespace
