// How sessions end: the tail a session keeps once its application has
// closed, the frames ended sessions leave owed on a link, sessions that have
// lost every link, one session end per link.
// Hand-made links against a real braid and a scripted local application.
#include "frames.h"
#include "local_server.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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

// --- what a link owes for sessions that ended -------------------------------------

// One link carries three sessions, each holding 15 MiB the application sent
// and the client has not read yet. Then the sessions end: at a stop
// (SIGTERM), or at the linger limit of their tails once the application has
// closed. What each leaves unsent on the link, 45 MiB in all, more than the
// link's own queue may hold, is owed for the sessions: a client that reads it
// at 8 MB/s, acknowledging as it goes, gets every frame of every session and
// then each session's end. A second link that follows the same sessions and
// is never read (its client only pings) is closed as not reading once it has
// taken nothing for 10 s, or by the stop limit at a stop; the reading link
// gets everything all the same.
enum class SessionsEnd { Stop, Linger };

struct OwedCase {
    const char* name;
    SessionsEnd end;
    bool unreadLink; // a second link follows the sessions and is never read
};

void PrintTo(const OwedCase& c, std::ostream* out) {
    *out << c.name;
}

class OwedFrames : public Lifecycle, public testing::WithParamInterface<OwedCase> {};

constexpr std::uint32_t kOwedSessions = 3;
constexpr std::size_t kOwedPayload = 65500;
constexpr std::size_t kOwedFrames = 240; // 15 MiB a session
constexpr double kReadRate = 8e6;        // bytes a second

// What one session's frames looked like on a link.
struct SessionReceived {
    std::uint32_t inOrder = 0; // frames 1.. in order, each carrying what the application sent
    std::string problem;       // the first frame that was not
    bool ended = false;        // its end came (after frames in order only)
};

// Reads a link at about kReadRate, acknowledging each session's frames every
// 16 (about a MiB), until every session's end has come and, with toClose,
// braid has closed the link; or until the deadline.
std::vector<SessionReceived> readOwed(Link& link, bool toClose, Clock::time_point deadline) {
    std::vector<SessionReceived> sessions(kOwedSessions);
    std::vector<std::uint32_t> upstream(kOwedSessions, 1);
    std::size_t ends = 0;
    double bytes = 0;
    const auto start = Clock::now();
    while (Clock::now() < deadline && (ends < kOwedSessions || toClose)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto frame = link.readFrame(std::max(left, 1ms));
        if (!frame)
            break; // closed, or the deadline
        bytes += static_cast<double>(frame->size());
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(bytes / kReadRate)));
        const auto header = testkit::headerOf(*frame);
        if (header.sessionId < 1 || header.sessionId > kOwedSessions)
            continue; // a ping reply
        const std::uint32_t index = header.sessionId - 1;
        SessionReceived& session = sessions[index];
        if (header.packetId == wire::kSessionEndId) {
            // Acknowledgements that reach the ended session are answered with
            // further ends.
            if (!session.ended)
                ++ends;
            session.ended = true;
            continue;
        }
        if (session.ended || !session.problem.empty()) {
            if (session.problem.empty())
                session.problem = "downstream packet " + std::to_string(header.packetId) +
                                  " after the session's end";
            continue;
        }
        session.problem =
            testkit::checkData(*frame, header.sessionId, session.inOrder + 1,
                               testkit::payload(session.inOrder, kOwedPayload, index));
        if (!session.problem.empty())
            continue;
        if (++session.inOrder % 16 == 0)
            link.trySend(
                testkit::acknowledgement(header.sessionId, upstream[index]++, session.inOrder), 1s);
    }
    return sessions;
}

TEST_P(OwedFrames, AReadingClientGetsEveryTailAndEveryEnd) {
    const OwedCase& c = GetParam();
    testkit::BraidOptions options;
    if (c.end == SessionsEnd::Linger)
        options.env = {{"BRAID_LINKLESS_TIMEOUT", "2"}};
    start(options);
    LocalServer source(LocalMode::Source);
    source.setResponse(tools::Response{kOwedPayload, kOwedFrames, {}});

    // Small receive buffers: braid keeps nearly all of it.
    const auto smallWindow = [](Link& link) {
        const int size = 128 << 10;
        ::setsockopt(link.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    };
    auto reading = bare();
    smallWindow(*reading);
    for (std::uint32_t session = 1; session <= kOwedSessions; ++session) {
        reading->send(wire::openFrame(session, source.port()));
        ASSERT_TRUE(source.waitConnections(session, kWait)); // connection session - 1
    }
    std::unique_ptr<Link> unread;
    std::atomic<bool> pinging{true};
    std::optional<testkit::Worker> pinger;
    if (c.unreadLink) {
        unread = bare();
        smallWindow(*unread);
        for (std::uint32_t session = 1; session <= kOwedSessions; ++session)
            unread->send(wire::openFrame(session, source.port()));
        ASSERT_TRUE(logged("] addProxy", 2 * kOwedSessions));
        // Alive, and not reading.
        pinger.emplace(
            [&] {
                while (pinging && unread->trySend(wire::pingFrame(), 1s))
                    std::this_thread::sleep_for(500ms);
            },
            [&] { pinging = false; });
    }
    for (std::uint32_t session = 0; session < kOwedSessions; ++session)
        for (const auto until = Clock::now() + kWait;
             source.sentFrames(session) < kOwedFrames && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms); // braid reads the last of it

    if (c.end == SessionsEnd::Stop) {
        ASSERT_EQ(::kill(braid->pid(), SIGTERM), 0);
    } else {
        for (std::size_t connection = 0; connection < kOwedSessions; ++connection)
            source.close(connection);
        ASSERT_TRUE(logged("] linger limit reached, ", kOwedSessions, 10s));
    }
    const auto ended = Clock::now();

    // At a stop braid closes the link once it has written everything.
    const auto received = readOwed(*reading, c.end == SessionsEnd::Stop, ended + 9s);
    const double readSeconds = secondsSince(ended);
    for (std::uint32_t session = 1; session <= kOwedSessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        const SessionReceived& got = received[session - 1];
        EXPECT_EQ(got.problem, "");
        EXPECT_EQ(got.inOrder, kOwedFrames);
        EXPECT_TRUE(got.ended) << "no session end";
    }
    if (c.end == SessionsEnd::Stop) {
        EXPECT_TRUE(reading->waitClosed(0ms)) << "braid did not close the link it had written";
        EXPECT_FALSE(reading->wasReset());
    }
    reading.reset();

    if (c.unreadLink && c.end == SessionsEnd::Linger) {
        EXPECT_TRUE(logged("] client not reading, write queue over limit: ", 1, 15s));
        pinger.reset();
        EXPECT_TRUE(unread->waitClosed(kWait)) << "the link never read is still open";
    }
    pinger.reset();
    if (c.end == SessionsEnd::Stop) {
        // The link never read is still open when the stop limit passes.
        EXPECT_EQ(braid->waitExit(15s), 0);
        EXPECT_EQ(braid->count(c.unreadLink ? "[Server] stop limit reached, 1 links still open\n"
                                            : "[Server] stopped: every link closed\n"),
                  1u);
    }
    EXPECT_EQ(braid->count("client not reading"),
              c.unreadLink && c.end == SessionsEnd::Linger ? 1u : 0u);
    std::printf("[  owed    ] %s: read in %.1f s\n", c.name, readSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, OwedFrames,
    testing::Values(OwedCase{"AtAStop", SessionsEnd::Stop, false},
                    OwedCase{"AtAStopBesideALinkNeverRead", SessionsEnd::Stop, true},
                    OwedCase{"AtTheLingerLimit", SessionsEnd::Linger, false},
                    OwedCase{"AtTheLingerLimitBesideALinkNeverRead", SessionsEnd::Linger, true}),
    [](const auto& info) { return std::string(info.param.name); });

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
// ends visibly instead of taking every later packet for a copy. (braid_tuned
// with upstream ids that start 16 below it.)
TEST_F(Lifecycle, UpstreamIdsEndTheSessionWhenExhausted) {
    constexpr std::uint32_t kFirst = wire::kLastDataId - 15;
    braid = std::make_unique<Braid>(
        BRAID_TUNED_BINARY,
        testkit::BraidOptions{
            {{"BRAID_TEST_LIMITS", "first-upstream-id=" + std::to_string(kFirst)}}});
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
