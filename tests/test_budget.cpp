// The process as a whole: a memory budget that no number of sessions can
// exceed, descriptors kept for links however many sessions are opened, and
// memory handed back once the load is gone. Resident memory figures are
// printed as "[  budget  ]" lines; memory bounds are not checked in
// sanitizer builds, whose allocators keep freed memory.
#include "frames.h"
#include "local_server.h"
#include "proxy_header.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::BraidOptions;
using testkit::checkData;
using testkit::Downstream;
using testkit::eventually;
using testkit::kSanitized;
using testkit::Link;
using testkit::mib;
using testkit::payload;
using testkit::text;
using testkit::Worker;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPayload = wire::kMaxLocalPayload;
constexpr auto kWait = 5s;
constexpr long kKiBPerMiB = 1024;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last, const Bytes& body) {
    return wire::dataFrame(session, id, last, body.data(), body.size());
}

class Budget : public testing::Test {
  protected:
    void start(BraidOptions options = {}) {
        braid = std::make_unique<Braid>(std::move(options));
        idleKiB = braid->rssKiB();
        idleDescriptors = braid->openDescriptors();
        ASSERT_GT(idleKiB, 0) << "no VmRSS for pid " << braid->pid();
        ASSERT_GT(idleDescriptors, 0) << "no /proc/" << braid->pid() << "/fd";
    }

    void TearDown() override {
        if (HasFailure() && braid)
            std::cerr << testkit::describeShort(*braid) << "\n";
    }

    // Prints a resident memory figure against idle and, outside sanitizer
    // builds, checks it against idle + allowanceKiB.
    void checkMemory(const std::string& what, long kib, long allowanceKiB) {
        std::printf("[  budget  ] %s: idle %.1f MiB, now %.1f MiB (+%.1f MiB), bound +%.1f MiB%s\n",
                    what.c_str(), mib(idleKiB), mib(kib), mib(kib - idleKiB), mib(allowanceKiB),
                    kSanitized ? " (not checked in a sanitizer build)" : "");
        std::fflush(stdout);
        if (!kSanitized) {
            EXPECT_LE(kib, idleKiB + allowanceKiB) << what << ": resident memory over bound";
        }
    }

    void evictionTakesFromTheClientHoldingTheMost(bool v6);

    std::unique_ptr<Braid> braid;
    long idleKiB = 0;
    long idleDescriptors = 0;
};

// 48 sessions on one link whose client reads nothing, against applications
// that each send 24 MiB: braid may hold no more than its budget of 64 MiB
// (plus its own working memory), ends sessions to stay there and says so,
// and a session on another link whose client acknowledges goes on all the
// while without losing a byte.
TEST_F(Budget, PileUpOfSessionsNeverReadStaysWithinTheBudget) {
    constexpr long kBudgetKiB = 64 * kKiBPerMiB;
    constexpr std::uint32_t kSessions = 48;
    constexpr std::uint32_t kFrames = (24u << 20) / kPayload;
    constexpr std::uint32_t kBusy = 100;
    start({{{"BRAID_MEMORY_BUDGET", "64M"}}, 0});
    LocalServer echo(LocalMode::Echo);
    LocalServer source(LocalMode::Source);
    source.setResponse({kPayload, kFrames, std::nullopt});

    // Round trips of 16 KiB on a session of its own, each acknowledging the
    // echo before.
    Link busy(braid->port());
    busy.sendProxyHeader();
    busy.send(wire::openFrame(kBusy, echo.port()));
    ASSERT_TRUE(echo.waitConnections(1, kWait));
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> roundTrips{0};
    std::string busyProblem;
    Worker busyClient(
        [&] {
            for (std::uint32_t id = 1; !stop; ++id) {
                const Bytes body = payload(id - 1, 16384, kBusy);
                if (!busy.trySend(data(kBusy, id, id - 1, body), 10s))
                    return void(busyProblem = "round trip " + std::to_string(id) + ": not sent");
                const auto reply = busy.readFrame(10s);
                if (!reply)
                    return void(busyProblem = "round trip " + std::to_string(id) + ": no echo");
                if (auto problem = checkData(*reply, kBusy, id, body); !problem.empty())
                    return void(busyProblem = problem);
                ++roundTrips;
                std::this_thread::sleep_for(5ms);
            }
        },
        [&] { stop = true; });
    ASSERT_TRUE(eventually([&] { return roundTrips > 10; }, kWait)) << busyProblem;

    Link hostile(braid->port());
    hostile.sendProxyHeader();
    Bytes opens;
    for (std::uint32_t s = 1; s <= kSessions; ++s) {
        const Bytes open = wire::openFrame(s, source.port());
        opens.insert(opens.end(), open.begin(), open.end());
    }
    hostile.send(opens);
    const auto start = Clock::now();
    const auto sentFrames = [&] {
        std::size_t n = 0;
        for (std::size_t c = 0; c < source.connections(); ++c)
            n += source.sentFrames(c);
        return n;
    };
    const std::size_t sent =
        testkit::waitForProgress(sentFrames, static_cast<std::size_t>(-1), 3s, 60s);
    testkit::waitMemorySettled(*braid, 10s);
    std::printf("[  budget  ] %zu local connections sent %.1f MiB in %.1f s, then stopped\n",
                source.connections(), static_cast<double>(sent) * kPayload / (1 << 20),
                std::chrono::duration<double>(Clock::now() - start).count());
    checkMemory("peak, 48 sessions never read, budget 64 MiB", braid->peakRssKiB(),
                kBudgetKiB + 32 * kKiBPerMiB);

    // The busy session went on through the pile-up, and still does.
    const std::size_t before = roundTrips;
    EXPECT_TRUE(eventually([&] { return roundTrips >= before + 10; }, 10s))
        << "the busy session stopped after " << before << " round trips: " << busyProblem;
    stop = true;
    busyClient.join();
    EXPECT_EQ(busyProblem, "");

    // Every session ended for the budget says so, then ends.
    const std::string log = braid->err();
    const auto evictions = testkit::linesWith(log, "evicted: memory budget exceeded");
    EXPECT_FALSE(evictions.empty()) << "no session was ended for the budget";
    for (const auto& line : evictions) {
        // "[Session S] evicted: memory budget exceeded, B bytes held", S and
        // B decimal.
        unsigned long session = 0;
        unsigned long long held = 0;
        int end = 0;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "[Session %lu] evicted: memory budget exceeded, %llu bytes held%n",
                              &session, &held, &end),
                  2)
            << line;
        ASSERT_EQ(static_cast<std::size_t>(end), line.size()) << line;
        EXPECT_GE(session, 1u) << line;
        EXPECT_LE(session, kSessions) << line << ": the busy session was ended";
        EXPECT_GT(held, 0u) << line;
        const std::string terminate = "[Session " + std::to_string(session) + "] terminate\n";
        EXPECT_NE(log.find(terminate, log.find(line)), std::string::npos)
            << line << ": no terminate line after it";
    }
    std::printf("[  budget  ] %zu sessions ended for the budget\n", evictions.size());

    // A new link is served.
    Link other(braid->port());
    other.sendProxyHeader();
    other.send(wire::pingFrame());
    const auto reply = other.readFrame(kWait);
    ASSERT_TRUE(reply.has_value()) << "a new link got no ping reply";
    EXPECT_EQ(*reply, wire::pingReply());
}

// One link opens sessions one after another against applications that each
// send 24 MiB; the client reads but never acknowledges, so each session
// fills to its limit of 16 MiB. With a budget of 34 MiB, two full sessions
// hold more than the seven eighths of it from which new sessions are
// refused, and less than all of it: the third open is refused with a session
// end and a log line, no session is ended, and the two lose nothing: once
// acknowledged, they go on.
TEST_F(Budget, OpenNearTheBudgetIsRefusedAndTheOthersGoOn) {
    constexpr std::uint32_t kMostSessions = 6;
    constexpr std::uint32_t kFrames = (24u << 20) / kPayload;
    start({{{"BRAID_MEMORY_BUDGET", "34M"}}, 0});
    LocalServer source(LocalMode::Source);
    source.setResponse({kPayload, kFrames, std::nullopt});
    Link link(braid->port());
    link.sendProxyHeader();
    Downstream down;

    std::uint32_t refused = 0;
    for (std::uint32_t s = 1; s <= kMostSessions && !refused; ++s) {
        down.expect(s, [s](std::uint32_t i) { return payload(i, kPayload, s - 1); });
        link.send(wire::openFrame(s, source.port()));
        // Read (never acknowledge) until the open is answered either way and
        // the data of every session so far has stopped.
        auto moved = Clock::now();
        const auto deadline = moved + 30s;
        while (Clock::now() - moved < 1s && Clock::now() < deadline) {
            const auto result = down.readOne(link, 200ms);
            ASSERT_NE(result, Downstream::Result::Wrong) << down.problem();
            ASSERT_NE(result, Downstream::Result::Closed) << "braid closed the link";
            if (result == Downstream::Result::Data)
                moved = Clock::now();
        }
        if (down.sessionEnds(s) > 0)
            refused = s;
        else
            ASSERT_EQ(source.connections(), s) << "session " << s << " neither opened nor refused";
    }
    std::printf("[  budget  ] open of session %u refused; peak %.1f MiB over idle\n", refused,
                mib(braid->peakRssKiB() - idleKiB));
    ASSERT_NE(refused, 0u) << "all " << kMostSessions << " opens were taken";
    EXPECT_EQ(refused, 3u);
    EXPECT_TRUE(braid->waitFor(
        "] memory budget reached, refusing session " + std::to_string(refused) + "\n", kWait));
    EXPECT_EQ(source.connections(), refused - 1) << "a local connection for the refused session";

    // Acknowledged, every open session takes up again where it stopped.
    std::uint32_t upstreamId = 0;
    std::vector<std::uint32_t> stoppedAt;
    for (std::uint32_t s = 1; s < refused; ++s) {
        stoppedAt.push_back(down.received(s));
        ASSERT_LT(down.received(s), kFrames) << "session " << s << " was never held";
    }
    const auto deadline = Clock::now() + 30s;
    bool more = false;
    while (!more && Clock::now() < deadline) {
        for (std::uint32_t s = 1; s < refused; ++s)
            link.send(testkit::acknowledgement(s, ++upstreamId, down.received(s)));
        for (int i = 0; i < 64; ++i) {
            const auto result = down.readOne(link, 100ms);
            ASSERT_NE(result, Downstream::Result::Wrong) << down.problem();
            ASSERT_NE(result, Downstream::Result::Closed) << "braid closed the link";
        }
        more = true;
        for (std::uint32_t s = 1; s < refused; ++s)
            more = more && down.received(s) > stoppedAt[s - 1];
    }
    EXPECT_TRUE(more) << "an open session did not go on once acknowledged";
    EXPECT_EQ(braid->count("evicted"), 0u) << "a session was ended although none had to be";
}

// Braid started with 64 descriptors; sessions are opened one after another
// on four links, each with a round trip. Past a share of the limit an open
// is answered with a session end and a log line, the sessions already open
// go on, new links are accepted, and once sessions end opens are taken
// again.
TEST_F(Budget, SessionsLeaveDescriptorsForLinks) {
    constexpr long kLimit = 64;
    constexpr std::uint32_t kLinks = 4;
    constexpr std::uint32_t kMostSessions = 60;
    start({{}, kLimit});
    LocalServer echo(LocalMode::Echo);
    std::vector<std::unique_ptr<Link>> links;
    for (std::uint32_t i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<Link>(braid->port()));
        links.back()->sendProxyHeader();
    }
    const auto linkOf = [&](std::uint32_t session) -> Link& { return *links[session % kLinks]; };
    const auto body = [](std::uint32_t session, std::uint32_t id) {
        return text("session " + std::to_string(session) + " packet " + std::to_string(id));
    };

    std::vector<std::uint32_t> accepted;
    std::uint32_t refused = 0;
    long atRefusal = -1;
    for (std::uint32_t s = 1; s <= kMostSessions && !refused; ++s) {
        linkOf(s).send(concat({wire::openFrame(s, echo.port()), data(s, 1, 0, body(s, 1))}));
        const auto reply = linkOf(s).readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "no answer to the open of session " << s << " with "
                                       << braid->openDescriptors() << " descriptors open";
        if (*reply == wire::sessionEnd(s)) {
            refused = s;
            atRefusal = braid->openDescriptors();
            ASSERT_TRUE(braid->waitFor(
                "] descriptor limit reached, refusing session " + std::to_string(s) + "\n", kWait))
                << "session " << s << " ended, with " << atRefusal
                << " descriptors open, but was not refused";
            // The data packet for the session that does not exist is
            // answered with a session end as well.
            const auto more = linkOf(s).readFrame(kWait);
            ASSERT_TRUE(more.has_value()) << "no answer to the data packet of the refused session";
            EXPECT_EQ(*more, wire::sessionEnd(s));
        } else {
            ASSERT_EQ(checkData(*reply, s, 1, body(s, 1)), "");
            accepted.push_back(s);
        }
    }
    std::printf(
        "[  budget  ] descriptor limit %ld: %zu sessions taken, session %u refused with %ld "
        "descriptors open (%ld idle)\n",
        kLimit, accepted.size(), refused, atRefusal, idleDescriptors);
    ASSERT_NE(refused, 0u) << "all " << kMostSessions << " opens were taken";
    EXPECT_GE(accepted.size(), 10u) << "refused long before descriptors ran short";
    // Local connections take at most half the limit, whatever braid itself
    // keeps open (its listener, its event loop, its signal pipe): the rest is
    // the links'.
    EXPECT_LE(atRefusal - idleDescriptors - static_cast<long>(kLinks), kLimit / 2)
        << "too few descriptors left for links";

    // The sessions already open go on.
    for (std::uint32_t s : {accepted.front(), accepted.back()}) {
        linkOf(s).send(data(s, 2, 1, body(s, 2)));
        const auto reply = linkOf(s).readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "session " << s << " no longer echoes";
        EXPECT_EQ(checkData(*reply, s, 2, body(s, 2)), "");
    }

    // New links are accepted and served.
    {
        std::vector<std::unique_ptr<Link>> more;
        for (int i = 0; i < 8; ++i) {
            more.push_back(std::make_unique<Link>(braid->port()));
            more.back()->sendProxyHeader();
            more.back()->send(wire::pingFrame());
            const auto reply = more.back()->readFrame(kWait);
            ASSERT_TRUE(reply.has_value()) << "new link " << i << " got no ping reply";
            EXPECT_EQ(*reply, wire::pingReply());
        }
    }
    ASSERT_TRUE(eventually([&] { return braid->openDescriptors() <= atRefusal; }, kWait))
        << "the closed links kept their descriptors";

    // Sessions whose application closes give their descriptors back at
    // once, although their clients have not acknowledged the last echo yet:
    // then an open is taken again. Each ends once its client acknowledges.
    constexpr std::size_t kEnding = 5;
    for (std::size_t c = 0; c < kEnding; ++c)
        echo.close(c);
    ASSERT_TRUE(braid->waitForCount("] closing, 1 frames unacknowledged\n", kEnding, kWait));
    const std::uint32_t s = kMostSessions + 1;
    linkOf(s).send(concat({wire::openFrame(s, echo.port()), data(s, 1, 0, body(s, 1))}));
    const auto reply = linkOf(s).readFrame(kWait);
    ASSERT_TRUE(reply.has_value()) << "no answer to an open after sessions closed";
    EXPECT_EQ(checkData(*reply, s, 1, body(s, 1)), "") << "still refused after sessions closed";
    for (std::size_t c = 0; c < kEnding; ++c) {
        const std::uint32_t ending = accepted[c];
        // The first session sent two packets above and had both echoed.
        const std::uint32_t echoed = ending == accepted.front() ? 2 : 1;
        linkOf(ending).send(data(ending, echoed + 1, echoed, text("")));
        const auto end = linkOf(ending).readFrame(kWait);
        ASSERT_TRUE(end.has_value()) << "session " << ending << " did not end once acknowledged";
        EXPECT_EQ(*end, wire::sessionEnd(ending));
    }
}

// 2000 links at once each bring one 60 KB ping (a frame of session 0 is a
// ping whatever its length) and close. Once they are gone, braid's resident
// memory and descriptors must be back near their idle figures.
TEST_F(Budget, MemoryComesBackOnceLargePingsAreGone) {
    constexpr int kLinks = 2000;
    constexpr std::size_t kLength = 60000;
    start();
    Bytes ping(wire::kLengthSize + kLength, 0x5A);
    wire::writeU16(ping.data(), static_cast<std::uint16_t>(kLength));
    std::fill(ping.begin() + wire::kLengthSize,
              ping.begin() + wire::kLengthSize + wire::kHeaderSize,
              0); // session 0, packet 0, last 0

    long busyKiB = 0;
    {
        std::vector<std::unique_ptr<Link>> links;
        for (int i = 0; i < kLinks; ++i) {
            links.push_back(std::make_unique<Link>(braid->port()));
            links.back()->sendProxyHeader();
            links.back()->send(ping);
        }
        for (int i = 0; i < kLinks; ++i) {
            const auto reply = links[i]->readFrame(10s);
            ASSERT_TRUE(reply.has_value()) << "link " << i << " got no ping reply";
            ASSERT_EQ(*reply, wire::pingReply()) << "link " << i;
        }
        busyKiB = braid->rssKiB();
    }
    const long limitKiB = idleKiB + 8 * kKiBPerMiB;
    eventually([&] { return braid->rssKiB() <= limitKiB; }, 15s, 200ms);
    std::printf("[  budget  ] %d links with a 60 KB ping open: %.1f MiB over idle\n", kLinks,
                mib(busyKiB - idleKiB));
    checkMemory("after they closed", braid->rssKiB(), 8 * kKiBPerMiB);
    EXPECT_TRUE(eventually([&] { return braid->openDescriptors() <= idleDescriptors; }, 10s))
        << braid->openDescriptors() << " descriptors open, " << idleDescriptors << " when idle";
}

// A local application that takes every connection and never reads or
// writes: sessions to it hold only what braid keeps for them.
class SilentApplication {
  public:
    SilentApplication() : listener(std::make_unique<testkit::Listener>()) {
        worker = std::thread([this] {
            while (!stop)
                if (auto link = listener->accept(50ms))
                    taken.push_back(std::move(link));
        });
    }
    ~SilentApplication() {
        stop = true;
        worker.join();
    }
    std::uint16_t port() const { return listener->port(); }

  private:
    std::unique_ptr<testkit::Listener> listener;
    std::vector<std::unique_ptr<Link>> taken;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// Links that each keep a large frame half sent hold a read buffer of a
// frame's size while they wait for the rest: 1,500 of them, on a budget of
// 32 MiB, would take some 100 MiB. Braid refuses or evicts links instead,
// stays within its budget, says so, and refuses a new session once there.
TEST_F(Budget, ReadBuffersOfHalfSentFramesStayWithinTheBudget) {
    constexpr int kLinks = 1500;
    constexpr std::size_t kLength = 65535;
    constexpr std::size_t kSent = 60000;
    start({{{"BRAID_MEMORY_BUDGET", "32M"}}, 0});
    LocalServer echo(LocalMode::Echo);
    // A ping of the largest length (a frame of session 0 is a ping), cut
    // short.
    Bytes half(wire::kLengthSize + kSent, 0x5A);
    wire::writeU16(half.data(), static_cast<std::uint16_t>(kLength));
    std::fill(half.begin() + wire::kLengthSize,
              half.begin() + wire::kLengthSize + wire::kHeaderSize, 0);

    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<Link>(braid->port()));
        Link& link = *links.back();
        const Bytes header = wire::proxyHeaderV4({10, 1, 0, 1}, {127, 0, 0, 1}, 40000, 0);
        link.trySend(concat({header, half}), 5s);
    }
    testkit::waitMemorySettled(*braid, 10s);
    checkMemory("1500 links with 60 of 64 KB of a frame sent, budget 32 MiB", braid->peakRssKiB(),
                32 * kKiBPerMiB + 8 * kKiBPerMiB);
    const std::size_t refused = braid->count("[Server] memory budget reached, refusing link");
    const auto evicted = testkit::linesWith(braid->err(), "evicted: memory budget exceeded");
    std::printf("[  budget  ] %zu links refused, %zu evicted\n", refused, evicted.size());
    EXPECT_GT(refused + evicted.size(), 0u) << "no link was refused or evicted";
    for (const auto& line : evicted) {
        // "[Proxy N] evicted: memory budget exceeded, B bytes queued", B at
        // least the frame's read buffer.
        unsigned long port = 0;
        unsigned long long held = 0;
        int end = 0;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "[Proxy %lu] evicted: memory budget exceeded, %llu bytes queued%n",
                              &port, &held, &end),
                  2)
            << line;
        ASSERT_EQ(static_cast<std::size_t>(end), line.size()) << line;
        EXPECT_GE(held, kSent) << line;
    }

    // A new session is refused: its link at once, or its open with a
    // session end.
    constexpr std::uint32_t kSession = 7;
    Link late(braid->port());
    late.sendProxyHeader({10, 2, 0, 1});
    late.trySend(wire::openFrame(kSession, echo.port()), 5s);
    const auto answer = late.readFrame(kWait);
    if (answer) {
        EXPECT_EQ(*answer, wire::sessionEnd(kSession)) << "the open was taken";
        EXPECT_TRUE(braid->waitFor("] memory budget reached, refusing session 7\n", kWait));
    } else {
        EXPECT_TRUE(late.waitClosed(kWait)) << "the late link got no answer";
        EXPECT_TRUE(braid->waitFor("[Server] memory budget reached, refusing link\n", kWait));
    }
    EXPECT_EQ(echo.connections(), 0u) << "a local connection was made past the budget";
}

// One client, from one address, holds 6 MiB in each of four sessions;
// another then downloads 10 MiB and reads without acknowledging. They pass
// the budget of 32 MiB together when the download holds 8 MiB, more than any
// one of the heavy client's sessions: the memory is the heavy client's, so
// one of its sessions is ended, not the single largest, the innocent's. An
// IPv6 client counts by its /64: spreading its sessions over addresses of it
// does not make it several small clients.
TEST_F(Budget, EvictionTakesFromTheClientHoldingTheMost) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6, one /64" : "IPv4, one address");
        evictionTakesFromTheClientHoldingTheMost(v6);
    }
}

// The PROXY header of a client: 10.0.0.network, or with v6
// 2001:db8:0:network::host.
wire::Bytes clientHeader(bool v6, std::uint8_t network, std::uint8_t host) {
    if (!v6) {
        const std::uint8_t client[] = {10, 0, 0, network}, front[] = {127, 0, 0, 1};
        return wire::proxyHeader(IpEndpoint::fromV4(client, 40000), IpEndpoint::fromV4(front, 443));
    }
    std::uint8_t client[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, network};
    client[15] = host;
    const std::uint8_t front[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return wire::proxyHeader(IpEndpoint::fromV6(client, 40000), IpEndpoint::fromV6(front, 443));
}

void Budget::evictionTakesFromTheClientHoldingTheMost(bool v6) {
    constexpr std::uint32_t kInnocent = 100;
    constexpr std::uint32_t kHeavySessions = 4;
    constexpr std::uint32_t kInnocentFrames = (10u << 20) / kPayload;
    constexpr std::uint32_t kHeavyFrames = (6u << 20) / kPayload;
    start({{{"BRAID_MEMORY_BUDGET", "32M"}}, 0});
    LocalServer heavySource(LocalMode::Source);
    heavySource.setResponse({kPayload, kHeavyFrames, std::nullopt});
    LocalServer innocentSource(LocalMode::Source);
    innocentSource.setResponse({kPayload, kInnocentFrames, std::nullopt});

    // The heavy client's sessions fill one after another, on a link each.
    std::vector<std::unique_ptr<Link>> heavy;
    for (std::uint32_t s = 1; s <= kHeavySessions; ++s) {
        heavy.push_back(std::make_unique<Link>(braid->port()));
        heavy.back()->send(clientHeader(v6, 66, static_cast<std::uint8_t>(s)));
        heavy.back()->send(wire::openFrame(s, heavySource.port()));
        ASSERT_TRUE(eventually(
            [&] {
                return heavySource.connections() == s &&
                       heavySource.sentFrames(s - 1) == kHeavyFrames;
            },
            10s))
            << "heavy session " << s << " did not fill";
    }
    testkit::waitMemorySettled(*braid, 5s);
    ASSERT_EQ(braid->count("evicted"), 0u) << "evicted before the budget was reached";

    Link innocent(braid->port());
    innocent.send(clientHeader(v6, 7, 1));
    innocent.send(wire::openFrame(kInnocent, innocentSource.port()));
    Downstream down;
    down.expect(kInnocent, [](std::uint32_t i) { return payload(i, kPayload, 0); });
    const auto deadline = Clock::now() + 20s;
    while (down.received(kInnocent) < kInnocentFrames && Clock::now() < deadline) {
        const auto result = down.readOne(innocent, 2s);
        ASSERT_NE(result, Downstream::Result::Wrong) << down.problem();
        ASSERT_NE(result, Downstream::Result::Closed) << "braid closed the innocent link";
        ASSERT_NE(result, Downstream::Result::SessionEnd) << "the innocent session was ended";
    }
    EXPECT_EQ(down.received(kInnocent), kInnocentFrames);

    const auto evictions = testkit::linesWith(braid->err(), "evicted: memory budget exceeded");
    ASSERT_FALSE(evictions.empty()) << "nothing was evicted past the budget";
    for (const auto& line : evictions) {
        unsigned long session = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[Session %lu] evicted", &session), 1) << line;
        EXPECT_NE(session, kInnocent) << line << ": the innocent session was evicted";
        EXPECT_LE(session, kHeavySessions) << line;
    }
    EXPECT_EQ(evictions.size(), 1u) << "one heavy session was enough";
}

// 4,000 sessions of one client, each holding a 3 KB packet that waits for
// the one before it, lose their links; a third client then has the local
// application of two sessions send small frames it never acknowledges, each
// read passing the budget by some 600 KB. Sessions are evicted by the
// thousand, each read's share in one go: each choice must cost no more than
// a look at the top of an index, or the strand stalls for as many rescans
// of every session, and another client's round trips with it.
class MassEviction : public Budget {
  protected:
    static constexpr std::uint32_t kTiny = 4000;
    static constexpr std::uint32_t kTinyLinks = 8;
    // What each of them holds: together more than the pushers need to pass
    // the budget, so that their client is the one evicted from.
    static constexpr std::size_t kHeld = 3000;
    static constexpr std::uint32_t kRoundTrip = 9001, kPusher = 9002, kPushers = 2;

    struct Figures {
        std::size_t tinyEvicted = 0;
        long slowestUs = 0; // round trip, while sessions were evicted
        long slowestBeforeUs = 0;
    };

    // One run on a fresh braid.
    void run(Figures& figures) {
        start({{{"BRAID_MEMORY_BUDGET", "32M"}}, 0});
        LocalServer echo(LocalMode::Echo);
        SilentApplication silent;
        testkit::Listener pusherApplication;

        Link busy(braid->port());
        busy.sendProxyHeader({10, 0, 0, 1});
        busy.send(wire::openFrame(kRoundTrip, echo.port()));
        Link pusher(braid->port());
        pusher.sendProxyHeader({10, 0, 0, 3});
        std::vector<std::unique_ptr<Link>> pusherLocal;
        for (std::uint32_t s = kPusher; s < kPusher + kPushers; ++s) {
            pusher.send(wire::openFrame(s, pusherApplication.port()));
            pusherLocal.push_back(pusherApplication.accept(kWait));
            ASSERT_TRUE(pusherLocal.back()) << "braid did not connect session " << s;
            ASSERT_TRUE(pusherLocal.back()->readExact(6, kWait)) << "no preamble";
        }

        {
            std::vector<std::unique_ptr<Link>> tiny;
            for (std::uint32_t l = 0; l < kTinyLinks; ++l) {
                tiny.push_back(std::make_unique<Link>(braid->port()));
                tiny.back()->sendProxyHeader({10, 0, 0, 2});
            }
            for (std::uint32_t s = 1; s <= kTiny; ++s)
                tiny[s % kTinyLinks]->send(
                    concat({wire::openFrame(s, silent.port()), data(s, 2, 0, Bytes(kHeld, 0x42))}));
            ASSERT_TRUE(braid->waitForCount("] start, port: ", kTiny + 1 + kPushers, 30s))
                << "the sessions were not all opened";
            ASSERT_EQ(braid->count("refusing"), 0u);
            for (auto& link : tiny)
                link->reset();
        }
        ASSERT_TRUE(braid->waitForCount("] terminate\n", kTinyLinks, 10s));

        std::atomic<bool> stop{false};
        std::atomic<long> slowestUs{0};
        std::atomic<std::size_t> roundTrips{0};
        std::string busyProblem;
        Worker busyClient(
            [&] {
                for (std::uint32_t id = 1; !stop; ++id) {
                    const Bytes body = text("round trip " + std::to_string(id));
                    const auto sent = Clock::now();
                    if (!busy.trySend(data(kRoundTrip, id, id - 1, body), 10s))
                        return void(busyProblem =
                                        "round trip " + std::to_string(id) + ": not sent");
                    const auto reply = busy.readFrame(10s);
                    if (!reply)
                        return void(busyProblem = "round trip " + std::to_string(id) + ": no echo");
                    if (auto problem = checkData(*reply, kRoundTrip, id, body); !problem.empty())
                        return void(busyProblem = problem);
                    const long us =
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent)
                            .count();
                    slowestUs = std::max(slowestUs.load(), us);
                    ++roundTrips;
                    std::this_thread::sleep_for(1ms);
                }
            },
            [&] { stop = true; });
        ASSERT_TRUE(eventually([&] { return roundTrips > 50; }, kWait)) << busyProblem;
        figures.slowestBeforeUs = slowestUs.exchange(0);

        // Frames of 20 bytes, some 200 bytes each in braid: a session's store
        // is full after 86,000 of them.
        Bytes frames;
        for (int i = 0; i < 88000; ++i) {
            const Bytes frame = wire::localFrame(payload(i, 20).data(), 20);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        std::vector<std::thread> pushing;
        for (auto& local : pusherLocal)
            pushing.emplace_back([&frames, &local] { local->trySend(frames, 10s); });
        for (auto& thread : pushing)
            thread.join();
        const std::size_t evicted = testkit::waitForProgress(
            [&] { return braid->count("evicted: memory budget exceeded"); },
            static_cast<std::size_t>(-1), 2s, 30s);
        const auto trips = roundTrips.load();
        ASSERT_TRUE(eventually([&] { return roundTrips > trips + 20; }, kWait)) << busyProblem;
        stop = true;
        busyClient.join();
        ASSERT_EQ(busyProblem, "");
        EXPECT_EQ(braid->count("[Session 9001] evicted"), 0u)
            << "the round trips' session was evicted";
        figures.tinyEvicted = evicted - braid->count("[Session 9002] evicted") -
                              braid->count("[Session 9003] evicted");
        figures.slowestUs = slowestUs;
    }
};

// The bound is a tenth of what the rescans cost; a machine busy with other
// work can stall a round trip that long now and then by itself, so the case
// is run up to three times and the best run counts: the rescans stall every
// run. ThreadSanitizer slows every handler some tenfold, the bound with it.
TEST_F(MassEviction, LeavesOtherRoundTripsAlone) {
#ifdef __SANITIZE_THREAD__
    constexpr long kBoundUs = 500000;
#else
    constexpr long kBoundUs = 50000;
#endif
    Figures best;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Figures figures;
        run(figures);
        if (HasFatalFailure())
            return;
        std::printf("[  budget  ] run %d: %zu of %u linkless sessions evicted; slowest round "
                    "trip %.1f ms (%.1f ms before)\n",
                    attempt, figures.tinyEvicted, kTiny, figures.slowestUs / 1000.0,
                    figures.slowestBeforeUs / 1000.0);
        EXPECT_GE(figures.tinyEvicted, kTiny / 8) << "too few evictions to show their cost";
        if (attempt == 1 || figures.slowestUs < best.slowestUs)
            best = figures;
        if (best.slowestUs < kBoundUs)
            break;
    }
    EXPECT_LT(best.slowestUs, kBoundUs) << "the evictions stalled the round trips in every run";
}

} // namespace
