// Flow control end to end: both stores of a session at their limits at once,
// gaps that fill on another link, links re-attached or closed while held,
// and applications that close while braid is not reading them. Every test
// is a situation in which a plain TCP connection would complete; through
// braid each must complete too, with every byte in order, or end visibly.
// A server that hangs fails once progress stops, not at a long deadline.
#include "local_server.h"
#include "net.h"
#include "streams.h"
#include "testkit.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testkit::acknowledgement;
using testkit::Braid;
using testkit::Downstream;
using testkit::Link;
using testkit::payload;
using testkit::waitForProgress;
using testkit::waitUntilStalled;
using testkit::Worker;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPayload = wire::kMaxLocalPayload;
constexpr std::uint32_t kSession = 1;
constexpr auto kWait = 5s;

double mebibytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::chrono::milliseconds until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : 0ms;
}

// Reads the link until complete() holds, nothing new has arrived for `quiet`,
// or the deadline passes. between(result) runs after every read (a client
// acknowledging what it has). Returns what was wrong with the stream (a
// frame out of place, the link closed by braid), empty otherwise.
std::string readUntil(Link& link, Downstream& down, const std::function<bool()>& complete,
                      std::chrono::milliseconds quiet, Clock::time_point deadline,
                      const std::function<void(Downstream::Result)>& between = {}) {
    auto moved = Clock::now();
    while (!complete() && Clock::now() < deadline && Clock::now() - moved < quiet) {
        const auto result = down.readOne(link, std::min<std::chrono::milliseconds>(200ms, quiet));
        if (result == Downstream::Result::Wrong)
            return down.problem();
        if (result == Downstream::Result::Closed)
            return "braid closed the link";
        if (result == Downstream::Result::Data)
            moved = Clock::now();
        if (between)
            between(result);
    }
    return {};
}

// A client's upstream side: sends packets 1 .. count (payload i - 1 from
// payloadOf) as fast as the link takes them, each acknowledging what `down`
// has received of the session; then, until done, one more packet whenever
// there is something new to acknowledge (at most every 20 ms) and at least
// once a second, as a client must to go on downloading. Returns what went
// wrong, empty if nothing.
std::string upload(Link& link, std::uint32_t session, std::uint32_t count,
                   const std::function<Bytes(std::uint32_t)>& payloadOf, const Downstream& down,
                   const std::atomic<bool>& done, Clock::time_point deadline) {
    std::uint32_t id = 1;
    std::uint32_t acknowledged = 0;
    auto last = Clock::now();
    auto sendNext = [&]() -> std::string {
        const Bytes body = payloadOf(id - 1);
        acknowledged = down.received(session);
        if (!link.trySend(wire::dataFrame(session, id, acknowledged, body.data(), body.size()),
                          until(deadline)))
            return "upstream packet " + std::to_string(id) + " not taken by the deadline";
        ++id;
        last = Clock::now();
        return {};
    };
    while (id <= count && !done)
        if (auto problem = sendNext(); !problem.empty())
            return problem;
    while (!done && Clock::now() < deadline) {
        const bool news = down.received(session) != acknowledged && Clock::now() - last >= 20ms;
        if (news || Clock::now() - last >= 1s) {
            if (auto problem = sendNext(); !problem.empty())
                return problem;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return {};
}

class Flow : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << testkit::describeShort(braid) << "\n";
    }

    // The PROXY header and an open packet on a new link; true once braid has
    // made the local connection for it (the application's `connections`-th).
    static bool openSession(Link& link, std::uint32_t session, const LocalServer& local,
                            std::size_t connections = 1) {
        link.sendProxyHeader();
        link.send(wire::openFrame(session, local.port()));
        return local.waitConnections(connections, kWait);
    }

    // Kills the server: any thread blocked on it gets an error at once.
    std::function<void()> killServer() {
        return [this] { braid.kill(); };
    }

    Braid braid;
};

// A serial echo application (reads a frame, writes it back, reads the next)
// and a client that uploads 40 MiB as fast as it can but reads nothing for
// its first 3 s. Both stores of the session fill: the application blocks
// writing echoes that braid does not read until the client acknowledges,
// and the client's acknowledgements ride on upstream packets queued behind
// the upload. Over plain TCP this completes as soon as the client reads.
TEST_F(Flow, SerialEchoOfAnUploadWhoseClientReadsLate) {
    constexpr std::uint32_t kFrames = ((40u << 20) + kPayload - 1) / kPayload;
    // The upload, then one-byte packets that carry acknowledgements once it
    // is done; the echo is the same stream.
    const auto stream = [](std::uint32_t i) { return payload(i, i < kFrames ? kPayload : 1); };
    LocalServer local(LocalMode::Echo);
    Link link(braid.port());
    ASSERT_TRUE(openSession(link, kSession, local)) << "no connection to the local application";

    Downstream down;
    down.expect(kSession, stream);
    const auto start = Clock::now();
    const auto deadline = start + 90s;
    std::atomic<bool> done{false};
    std::string sendProblem;
    Worker sender(
        [&] { sendProblem = upload(link, kSession, kFrames, stream, down, done, deadline); },
        [&] {
            done = true;
            braid.kill();
        });

    std::this_thread::sleep_until(start + 3s);
    const std::string problem = readUntil(
        link, down, [&] { return down.received(kSession) >= kFrames; }, 20s, deadline);
    const std::uint32_t echoed = std::min(down.received(kSession), kFrames);
    std::printf("[   flow   ] serial echo: %u of %u frames (%.1f of %.1f MiB) back after %.1f s\n",
                echoed, kFrames, mebibytes(std::uint64_t{echoed} * kPayload),
                mebibytes(std::uint64_t{kFrames} * kPayload), secondsSince(start));
    ASSERT_EQ(problem, "");
    ASSERT_GE(down.received(kSession), kFrames)
        << "the echo stopped: the application has " << local.frameCount(0) << " frames, sent "
        << local.sentFrames(0) << " back";
    done = true;
    sender.join();
    EXPECT_EQ(sendProblem, "");
    const auto frames = local.frames(0);
    ASSERT_GE(frames.size(), kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(frames[i], stream(i)) << "upstream frame " << i << " out of place";
}

// A request/response application that answers one request at a time and a
// client that pipelines 20 MiB of requests: the first answer is 40 MiB, so
// the application stops reading requests while braid queues them, and the
// client's acknowledgements (empty packets, the client has no more
// requests) queue behind. Every response frame must arrive, in order.
TEST_F(Flow, PipelinedRequestsBehindALongResponse) {
    constexpr std::uint32_t kRequests = (20u << 20) / kPayload;
    constexpr std::uint32_t kFirst = (40u << 20) / kPayload;
    constexpr std::uint32_t kResponses = kFirst + kRequests - 1;
    constexpr std::uint32_t kRequestStream = 1000; // not the responses' stream
    const auto request = [](std::uint32_t i) {
        return i < kRequests ? payload(i, kPayload, kRequestStream) : Bytes{};
    };
    LocalServer local(LocalMode::Respond);
    local.setResponse({kPayload, 1, kFirst});
    Link link(braid.port());
    ASSERT_TRUE(openSession(link, kSession, local)) << "no connection to the local application";

    Downstream down;
    down.expect(kSession, [](std::uint32_t i) { return payload(i, kPayload, 0); });
    const auto start = Clock::now();
    const auto deadline = start + 90s;
    std::atomic<bool> done{false};
    std::string sendProblem;
    Worker sender(
        [&] { sendProblem = upload(link, kSession, kRequests, request, down, done, deadline); },
        [&] {
            done = true;
            braid.kill();
        });

    const std::string problem = readUntil(
        link, down, [&] { return down.received(kSession) >= kResponses; }, 20s, deadline);
    const std::uint32_t got = down.received(kSession);
    std::printf("[   flow   ] request/response: %u of %u response frames (%.1f MiB) after %.1f s; "
                "the application read %zu requests\n",
                got, kResponses, mebibytes(std::uint64_t{got} * kPayload), secondsSince(start),
                local.frameCount(0));
    ASSERT_EQ(problem, "");
    ASSERT_EQ(got, kResponses) << "the responses stopped";
    done = true;
    sender.join();
    EXPECT_EQ(sendProblem, "");
    // Every request reached the application once and in order (the empty
    // acknowledgement packets add nothing to the hash).
    std::uint64_t expected = tools::kFnvBasis;
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        const Bytes body = request(i);
        expected = tools::fnv1a(expected, body.data(), body.size());
    }
    EXPECT_EQ(local.byteCount(0), std::uint64_t{kRequests} * kPayload);
    EXPECT_EQ(local.checksum(0), expected) << "requests lost, altered or out of order";
}

// Link A brings packet 1; link B brings 4 ... 303 and is held at the upstream
// limit; then A sends 2, 3, 4 ... 303, as a client that sends every packet
// on every link does. The packets that fill the gap let the queue drain, so
// they must never be what stops A: all 303 frames reach the application in
// order, and pings on both links are answered.
TEST_F(Flow, PacketThatFillsTheGapNeverHoldsItsLink) {
    constexpr std::uint32_t kLast = 303;
    constexpr std::size_t kSize = 60000;
    const auto frame = [](std::uint32_t id) {
        const Bytes body = payload(id - 1, kSize);
        return wire::dataFrame(kSession, id, 0, body.data(), body.size());
    };
    LocalServer local(LocalMode::Script);
    Link a(braid.port());
    Link b(braid.port());
    ASSERT_TRUE(openSession(a, kSession, local)) << "no connection to the local application";
    b.sendProxyHeader();
    b.send(wire::openFrame(kSession, local.port()));
    ASSERT_TRUE(braid.waitForCount("[Session 1] addProxy\n", 2, kWait));
    a.send(frame(1));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait)) << "packet 1 did not reach the application";

    // Each link's packets, pings included, are written by one thread only.
    std::atomic<std::size_t> bSent{0};
    std::atomic<bool> bFailed{false}, aFailed{false};
    Worker bSender(
        [&] {
            for (std::uint32_t id = 4; id <= kLast; ++id, ++bSent)
                if (!b.trySend(frame(id), 60s))
                    return void(bFailed = true);
            bFailed = !b.trySend(wire::pingFrame(), 60s);
        },
        killServer());
    const std::size_t bAtStall = waitUntilStalled(bSent, 1s, 20s);
    std::printf("[   flow   ] link B handed %zu of %u packets to TCP before A fills the gap\n",
                bAtStall, kLast - 3);

    Worker aSender(
        [&] {
            bool ok = a.trySend(frame(2), 60s) && a.trySend(frame(3), 60s) &&
                      a.trySend(wire::pingFrame(), 60s);
            for (std::uint32_t id = 4; ok && id <= kLast; ++id)
                ok = a.trySend(frame(id), 60s);
            aFailed = !(ok && a.trySend(wire::pingFrame(), 60s));
        },
        killServer());

    const std::size_t got = waitForProgress([&] { return local.frameCount(0); }, kLast, 10s, 60s);
    ASSERT_EQ(got, kLast) << "the application got " << got << " of " << kLast << " frames";
    aSender.join();
    bSender.join();
    EXPECT_FALSE(aFailed.load()) << "link A stopped taking packets";
    EXPECT_FALSE(bFailed.load()) << "link B stopped taking packets";
    const auto frames = local.frames(0);
    for (std::uint32_t id = 1; id <= kLast; ++id)
        ASSERT_EQ(frames[id - 1], payload(id - 1, kSize)) << "frame " << id << " out of place";
    EXPECT_EQ(local.frameCount(0), kLast) << "a duplicate reached the application";

    // A sent two pings and B one; all are answered, and both links still are.
    for (auto [link, pings] : {std::pair<Link*, int>{&a, 2}, std::pair<Link*, int>{&b, 1}}) {
        const char* name = link == &a ? "A" : "B";
        for (int i = 0; i < pings; ++i) {
            const auto reply = link->readFrame(kWait);
            ASSERT_TRUE(reply.has_value())
                << "link " << name << ": ping " << i + 1 << " unanswered";
            EXPECT_EQ(*reply, wire::pingReply());
        }
        link->send(wire::pingFrame());
        const auto reply = link->readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "link " << name << " no longer answers pings";
        EXPECT_EQ(*reply, wire::pingReply());
    }
}

// How the application ends its connection.
struct ApplicationClose {
    const char* name;
    bool reset;
};

class FlowAtTheLimit : public Flow, public testing::WithParamInterface<ApplicationClose> {};

// The client reads 24 MiB without acknowledging (braid holds what it sent
// and stops reading the application), closes its only link, and then the
// application closes its connection. Braid must see the close within
// seconds although it is not reading the application; the session then
// keeps what the client has not acknowledged, and a client that re-attaches
// gets all of it, in order, and then the session end. Then the id is free
// for a new session.
TEST_P(FlowAtTheLimit, SessionEndsWhenTheApplicationClosesWhileHeld) {
    constexpr std::uint32_t kFrames = (24u << 20) / kPayload;
    LocalServer local(LocalMode::Source);
    local.setResponse({kPayload, kFrames, std::nullopt});
    auto link = std::make_unique<Link>(braid.port());
    ASSERT_TRUE(openSession(*link, kSession, local)) << "no connection to the local application";

    Downstream down;
    down.expect(kSession, [](std::uint32_t i) { return payload(i, kPayload, 0); });
    const std::string problem = readUntil(
        *link, down, [&] { return down.received(kSession) >= kFrames; }, 2s, Clock::now() + 30s);
    ASSERT_EQ(problem, "");
    const std::uint32_t held = down.received(kSession);
    std::printf("[   flow   ] %.1f MiB read, none acknowledged, when the stream stopped\n",
                mebibytes(std::uint64_t{held} * kPayload));
    ASSERT_LT(held, kFrames) << "braid never stopped reading the application";

    link.reset();
    EXPECT_TRUE(braid.waitFor("[Proxy " + std::to_string(local.port()) + "] terminate\n", kWait))
        << "braid did not see the link close";
    const auto closed = Clock::now();
    local.close(0, GetParam().reset);
    ASSERT_TRUE(braid.waitFor("[Session 1] closing, ", 5s))
        << "braid did not see the application close within 5 s";
    std::printf("[   flow   ] session closing %.2f s after its application closed\n",
                secondsSince(closed));

    // The client comes back for the tail, acknowledging as it reads.
    Link back(braid.port());
    back.sendProxyHeader();
    back.send(wire::openFrame(kSession, local.port()));
    std::uint32_t upstream = 0;
    const std::string tail = readUntil(
        back, down, [&] { return down.sessionEnds(kSession) > 0; }, 2s, Clock::now() + 30s,
        [&](Downstream::Result) {
            back.send(wire::dataFrame(kSession, ++upstream, down.received(kSession), nullptr, 0));
        });
    ASSERT_EQ(tail, "");
    ASSERT_EQ(down.sessionEnds(kSession), 1u) << "no session end once the tail was acknowledged";
    std::printf("[   flow   ] %.1f MiB in the tail, %u frames in all\n",
                mebibytes(std::uint64_t{down.received(kSession) - held} * kPayload),
                down.received(kSession));
    EXPECT_GE(down.received(kSession), held);
    EXPECT_TRUE(braid.waitFor("[Session 1] terminate\n", kWait));
    EXPECT_EQ(local.connections(), 1u) << "the re-attaching client got a new session";

    // The id is free: an open makes a new session with a new local connection.
    Link again(braid.port());
    ASSERT_TRUE(openSession(again, kSession, local, 2)) << "the open attached to the ended session";
    EXPECT_TRUE(braid.waitForCount("creating new session: 1\n", 2, kWait));
    Downstream fresh;
    fresh.expect(kSession, [](std::uint32_t i) { return payload(i, kPayload, 1); });
    EXPECT_EQ(fresh.readOne(again, kWait), Downstream::Result::Data) << fresh.problem();
}

INSTANTIATE_TEST_SUITE_P(Flow, FlowAtTheLimit,
                         testing::Values(ApplicationClose{"OrderlyClose", false},
                                         ApplicationClose{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One link carries three sessions whose applications each send 20 MiB; the
// client reads but acknowledges nothing, so each session holds its limit.
// The client drops the link and re-attaches all three on one new link, then
// reads as fast as it can and acknowledges: the new link must not be taken
// for a client that does not read, and every frame arrives in order.
TEST_F(Flow, ThreeFullSessionsReattachOnOneLinkWithoutACut) {
    constexpr std::uint32_t kSessions = 3;
    constexpr std::uint32_t kFrames = (20u << 20) / kPayload;
    LocalServer local(LocalMode::Source);
    local.setResponse({kPayload, kFrames, std::nullopt});
    Downstream down;
    auto first = std::make_unique<Link>(braid.port());
    first->sendProxyHeader();
    Bytes opens;
    for (std::uint32_t s = 1; s <= kSessions; ++s) {
        first->send(wire::openFrame(s, local.port()));
        ASSERT_TRUE(local.waitConnections(s, kWait)) << "no local connection for session " << s;
        down.expect(s, [s](std::uint32_t i) { return payload(i, kPayload, s - 1); });
        const Bytes open = wire::openFrame(s, local.port());
        opens.insert(opens.end(), open.begin(), open.end());
    }
    const auto all = [&] {
        for (std::uint32_t s = 1; s <= kSessions; ++s)
            if (down.received(s) < kFrames)
                return false;
        return true;
    };

    ASSERT_EQ(readUntil(*first, down, all, 2s, Clock::now() + 30s), "")
        << "while the client read the first link";
    std::uint64_t held = 0;
    for (std::uint32_t s = 1; s <= kSessions; ++s) {
        ASSERT_LT(down.received(s), kFrames) << "session " << s << " never stopped";
        held += std::uint64_t{down.received(s)} * kPayload;
    }
    std::printf("[   flow   ] %.1f MiB unacknowledged in %u sessions when the first link closes\n",
                mebibytes(held), kSessions);
    first.reset();
    ASSERT_TRUE(braid.waitFor("] terminate\n", kWait)) << "braid did not see the link close";

    const auto start = Clock::now();
    Link second(braid.port());
    second.sendProxyHeader();
    second.send(opens);
    // The client acknowledges every 32 new frames, and whatever it has once
    // the link goes quiet: so braid first sends all 48 MiB again, which
    // the client reads as fast as it can.
    std::map<std::uint32_t, std::uint32_t> upstreamId, acknowledged, readBefore;
    for (std::uint32_t s = 1; s <= kSessions; ++s)
        readBefore[s] = down.received(s);
    std::string sendProblem;
    const auto acknowledge = [&](Downstream::Result result) {
        for (std::uint32_t s = 1; s <= kSessions; ++s) {
            const std::uint32_t got = down.received(s);
            const bool due = got >= std::max(acknowledged[s], readBefore[s]) + 32 ||
                             (got > acknowledged[s] && result == Downstream::Result::Timeout);
            if (!due || !sendProblem.empty())
                continue;
            if (!second.trySend(acknowledgement(s, ++upstreamId[s], got), kWait))
                sendProblem = "acknowledgement for session " + std::to_string(s) + " not taken";
            acknowledged[s] = got;
        }
    };
    const std::string problem = readUntil(second, down, all, 10s, start + 60s, acknowledge);
    std::printf("[   flow   ] re-attached: %u, %u and %u of %u frames after %.1f s, %llu copies "
                "of frames read before\n",
                down.received(1), down.received(2), down.received(3), kFrames, secondsSince(start),
                static_cast<unsigned long long>(down.duplicates()));
    EXPECT_EQ(braid.count("client not reading"), 0u) << "a link was cut for not reading";
    ASSERT_EQ(problem, "");
    ASSERT_TRUE(all()) << "the sessions stopped";
    EXPECT_EQ(sendProblem, "");
    EXPECT_FALSE(second.waitClosed(0ms));
    std::uint64_t resent = 0;
    for (std::uint32_t s = 1; s <= kSessions; ++s)
        resent += readBefore[s];
    EXPECT_EQ(down.duplicates(), resent) << "the new link did not get every frame unacknowledged";
}

// Waits until the kernel on braid's side has taken everything written on
// the link; false after `wait` (braid's receive buffer is full).
bool delivered(const Link& link, std::chrono::milliseconds wait) {
    return testkit::eventually([&] { return link.unsentBytes() == 0; }, wait, 1ms);
}

// True once braid has stopped reading the link: bytes wait unread on its
// side for `quiet`.
bool heldBack(const Link& link, std::uint16_t braidPort, std::chrono::milliseconds quiet) {
    return !testkit::eventually(
        [&] { return testkit::unreadBytes(braidPort, link.localPort()) == 0; }, quiet, 1ms);
}

// The application reads nothing for a while, so the session's upstream queue
// fills and its only link is held. The client sends one packet at a time, each taken
// by braid's kernel before the next: 8 KiB packets until braid stops
// reading, then 40 small ones that wait complete and unread in braid's
// socket. Then it half-closes: braid must read the link to its end and
// deliver every packet, in order.
TEST_F(Flow, HalfClosedHeldLinkDeliversEverythingItCarried) {
    constexpr std::uint32_t kMostLarge = 2300; // 18 MiB, past the upstream limit
    constexpr std::uint32_t kSmall = 40;
    constexpr std::size_t kLargeSize = 8192, kSmallSize = 400;
    std::vector<std::size_t> sizes;
    const auto body = [&](std::uint32_t i) { return payload(i, sizes.at(i)); };
    LocalServer local(LocalMode::Sink);
    local.pauseReading(true); // until the link is closed
    Link link(braid.port());
    ASSERT_TRUE(openSession(link, kSession, local)) << "no connection to the local application";

    const auto send = [&](std::size_t size) {
        sizes.push_back(size);
        const auto i = static_cast<std::uint32_t>(sizes.size() - 1);
        const Bytes b = body(i);
        link.send(wire::dataFrame(kSession, i + 1, 0, b.data(), b.size()));
        return delivered(link, 2s);
    };
    bool held = false;
    while (!held && sizes.size() < kMostLarge) {
        ASSERT_TRUE(send(kLargeSize)) << "braid's kernel stopped taking packets";
        held = heldBack(link, braid.port(), 1s);
    }
    ASSERT_TRUE(held) << "braid read all " << sizes.size() << " packets";
    const std::size_t large = sizes.size();
    for (std::uint32_t i = 0; i < kSmall; ++i)
        ASSERT_TRUE(send(kSmallSize)) << "braid's socket filled after " << i << " small packets";
    const long unread = testkit::unreadBytes(braid.port(), link.localPort());
    std::printf(
        "[   flow   ] held after %zu packets of 8 KiB; %u more, %ld bytes unread by braid\n", large,
        kSmall, unread);
    link.shutdownWrite();
    EXPECT_TRUE(braid.waitFor("] client closed the link while it was held back", kWait))
        << "the link was not held when its client closed it";

    local.pauseReading(false);
    const std::size_t total = sizes.size();
    const std::size_t got = waitForProgress([&] { return local.frameCount(0); }, total, 5s, 60s);
    std::printf("[   flow   ] half-closed held link: %zu of %zu packets delivered\n", got, total);
    ASSERT_EQ(got, total) << "packets handed to TCP before the close were lost";
    std::uint64_t expected = tools::kFnvBasis;
    for (std::uint32_t i = 0; i < total; ++i) {
        const Bytes b = body(i);
        expected = tools::fnv1a(expected, b.data(), b.size());
    }
    EXPECT_EQ(local.checksum(0), expected) << "packets altered or out of order";
    EXPECT_TRUE(local.errors().empty()) << local.errors().front();
}

// 40,000 frames of 1 to 300 bytes each way, while the application and then
// the client read nothing for a second: braid's gathered writes of hundreds
// of small frames meet full sockets on both sides and are cut anywhere, in
// a frame's length, its header or its payload. Every frame must arrive
// whole and in order.
TEST_F(Flow, SmallFramesCutByFullSocketsArriveWhole) {
    constexpr std::uint32_t kFrames = 40000;
    const auto stream = [](std::uint32_t i) { return payload(i, i * 37 % 300 + 1); };
    LocalServer local(LocalMode::Echo);
    local.pauseReading(true);
    Link link(braid.port());
    ASSERT_TRUE(openSession(link, kSession, local)) << "no connection to the local application";

    Bytes upload;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const Bytes body = stream(i);
        const Bytes frame = wire::dataFrame(kSession, i + 1, 0, body.data(), body.size());
        upload.insert(upload.end(), frame.begin(), frame.end());
    }
    std::atomic<bool> sent{false};
    Worker sender([&] { sent = link.trySend(upload, 60s); }, killServer());
    std::this_thread::sleep_for(1s);
    local.pauseReading(false);
    std::this_thread::sleep_for(1s);

    Downstream down;
    down.expect(kSession, stream);
    const std::string problem = readUntil(
        link, down, [&] { return down.received(kSession) >= kFrames; }, 20s, Clock::now() + 60s);
    sender.join();
    ASSERT_EQ(problem, "");
    EXPECT_TRUE(sent) << "the upload was not taken";
    EXPECT_EQ(down.received(kSession), kFrames) << "echoes stopped";
    const auto frames = local.frames(0);
    ASSERT_EQ(frames.size(), kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(frames[i], stream(i)) << "upstream frame " << i << " out of place";
}

} // namespace

// Two sessions, each with a full upstream queue behind a missing first
// packet, and each with its only link held. Behind the held packet, in the
// same read, each link carries a packet that ends the other session (an
// acknowledgement of a frame never sent). The first packet of session 1
// then arrives on a third link: as session 1 drains, its held link reads on
// and ends session 2, whose held link reads on and ends session 1, while
// session 1 is still draining. Both sessions end once, each link hears of
// its own, and braid goes on serving.
TEST_F(Flow, ResumedLinksThatEndEachOthersSessions) {
    // 256 of the largest packets take the queue past its limit (each costs
    // its frame and 160 bytes of bookkeeping).
    constexpr std::uint32_t kFill = 256;
    constexpr std::uint32_t kHeld = kFill + 2; // ids 2 .. kFill + 1 fill it
    const auto fillPacket = [](std::uint32_t session, std::uint32_t id) {
        const Bytes body = payload(id - 1, kPayload, session);
        return wire::dataFrame(session, id, 0, body.data(), body.size());
    };
    struct Side {
        std::uint32_t session;
        std::uint32_t other;
        std::unique_ptr<LocalServer> local;
        std::unique_ptr<Link> link;
    };
    Side sides[] = {{1, 2, std::make_unique<LocalServer>(LocalMode::Script), nullptr},
                    {2, 1, std::make_unique<LocalServer>(LocalMode::Script), nullptr}};
    for (Side& side : sides) {
        side.link = std::make_unique<Link>(braid.port());
        ASSERT_TRUE(openSession(*side.link, side.session, *side.local))
            << "no connection for session " << side.session;
        for (std::uint32_t id = 2; id < kHeld; ++id)
            side.link->send(fillPacket(side.session, id));
        ASSERT_TRUE(braid.waitFor("[Session " + std::to_string(side.session) +
                                      "] onProxyPacket, id: " + std::to_string(kHeld - 1) + " (",
                                  kWait))
            << "the queue of session " << side.session << " did not fill";
        // One write, so that one read brings both: the packet the full queue
        // refuses, and behind it the end of the other session.
        const std::uint8_t byte = 7;
        Bytes pair = wire::dataFrame(side.session, kHeld, 0, &byte, 1);
        const Bytes ender = wire::dataFrame(side.other, 1, 1, &byte, 1);
        pair.insert(pair.end(), ender.begin(), ender.end());
        side.link->send(pair);
    }
    for (const Side& side : sides) {
        ASSERT_TRUE(delivered(*side.link, kWait));
        ASSERT_TRUE(testkit::eventually(
            [&] { return testkit::unreadBytes(braid.port(), side.link->localPort()) == 0; }, kWait,
            1ms))
            << "braid did not read the packets behind the held one";
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(braid.count("incarnation mismatch"), 0u)
        << "a packet behind a held one was acted on before its link was resumed";

    Link third(braid.port());
    third.sendProxyHeader();
    const Bytes first = payload(0, kPayload, 1);
    third.send(wire::dataFrame(1, 1, 0, first.data(), first.size()));

    for (std::uint32_t session : {1u, 2u}) {
        const std::string name = "[Session " + std::to_string(session) + "] ";
        EXPECT_TRUE(braid.waitFor(name + "incarnation mismatch: acknowledgement 1 beyond last sent "
                                         "packet 0\n",
                                  20s));
        EXPECT_TRUE(braid.waitFor(name + "terminate\n", kWait));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(braid.count("[Session 1] terminate\n"), 1u);
    EXPECT_EQ(braid.count("[Session 2] terminate\n"), 1u);

    // Session 1's application got a prefix of its stream, in order.
    const auto frames = sides[0].local->frames(0);
    for (std::size_t i = 0; i < frames.size() && i + 1 < kHeld; ++i)
        ASSERT_EQ(frames[i], payload(static_cast<std::uint32_t>(i), kPayload, 1))
            << "frame " << i + 1 << " out of place";

    // Each held link read on: its session's end (or ends) reached it, then
    // the reply to a ping sent now.
    for (Side& side : sides) {
        side.link->send(wire::pingFrame());
        std::size_t ends = 0;
        for (;;) {
            const auto frame = side.link->readFrame(kWait);
            ASSERT_TRUE(frame.has_value()) << "link of session " << side.session << " went quiet";
            if (*frame == wire::pingReply())
                break;
            ASSERT_EQ(*frame, wire::sessionEnd(side.session))
                << "link of session " << side.session << ": " << testkit::hex(*frame);
            ++ends;
        }
        EXPECT_GE(ends, 1u) << "no session end on the link of session " << side.session;
    }

    // A new session works.
    LocalServer echo(LocalMode::Echo);
    Link fresh(braid.port());
    ASSERT_TRUE(openSession(fresh, 3, echo));
    const Bytes hello = testkit::text("hello");
    fresh.send(wire::dataFrame(3, 1, 0, hello.data(), hello.size()));
    Downstream down;
    down.expect(3, [&](std::uint32_t) { return hello; });
    EXPECT_EQ(down.readOne(fresh, kWait), Downstream::Result::Data) << down.problem();
}
