// Several braid processes behind HAProxy with the session-affine
// configuration of deploy/haproxy/haproxy-cluster.sh: every link of a session reaches
// the process that holds it, balancers with the same configuration route
// alike, a process that is down has its links closed rather than sent to
// another, and a client whose session was lost is told so.
#include "fleet.h"
#include "frames.h"
#include "local_server.h"
#include "peer.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef BRAID_DEPLOY_DIR
#define BRAID_DEPLOY_DIR "deploy"
#endif

namespace {

using namespace std::chrono_literals;
using tools::Outcome;

constexpr std::size_t kProcesses = 3;
constexpr std::size_t kPayload = 256;

// CRC-32 as HAProxy's crc32 converter computes it (the zlib polynomial).
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The process the configuration's rule picks for a session: the session id
// as it stands in bytes 2-5 of the open packet.
std::size_t processFor(std::uint32_t session) {
    std::uint8_t id[4];
    wire::writeU32(id, session);
    return crc32(id, 4) % kProcesses;
}

// What one braid process logged about the sessions it created and the links
// attached to them.
struct Placement {
    std::set<std::uint32_t> created;
    std::map<std::uint32_t, std::size_t> links;
};

std::uint32_t numberAfter(const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    return static_cast<std::uint32_t>(std::stoul(line.substr(at + marker.size())));
}

Placement placementOf(const testkit::Process& braid) {
    Placement p;
    std::istringstream log(braid.err());
    for (std::string line; std::getline(log, line);) {
        if (line.find("] creating new session: ") != std::string::npos)
            p.created.insert(numberAfter(line, "] creating new session: "));
        else if (line.rfind("[Session ", 0) == 0 && line.find("] addProxy") != std::string::npos)
            ++p.links[numberAfter(line, "[Session ")];
    }
    return p;
}

class Cluster : public testing::Test {
  protected:
    void SetUp() override {
        // Thousands of links and local connections in this process.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (std::size_t i = 0; i < kProcesses; ++i)
            braids.push_back(std::make_unique<testkit::Braid>());
    }

    void TearDown() override {
        if (!HasFailure())
            return;
        for (auto& braid : braids)
            std::cerr << testkit::describeShort(*braid) << "\n";
        for (auto& balancer : balancers)
            std::cerr << balancer->describe() << "\n";
    }

    // The output of deploy/haproxy/haproxy-cluster.sh for this cluster's processes.
    std::string configuration(std::uint16_t frontendPort) const {
        std::vector<std::string> argv = {
            "/bin/sh",   BRAID_DEPLOY_DIR "/haproxy/haproxy-cluster.sh",
            "--bind",    "127.0.0.1:" + std::to_string(frontendPort),
            "--maxconn", "4000"};
        for (auto& braid : braids)
            argv.push_back("127.0.0.1:" + std::to_string(braid->port()));
        testkit::Process script(argv);
        // Its last line names the last server.
        EXPECT_TRUE(script.waitForOut(
            "server b" + std::to_string(kProcesses) + " " + argv.back() + "\n", 10s))
            << script.describe();
        EXPECT_EQ(script.err(), "");
        return script.out();
    }

    testkit::Haproxy& addBalancer() {
        const std::uint16_t port = testkit::freePort();
        balancers.push_back(std::make_unique<testkit::Haproxy>(configuration(port),
                                                               std::vector<std::uint16_t>{port}));
        return *balancers.back();
    }

    tools::FleetOptions fleetOptions(std::uint32_t first, std::size_t sessions) const {
        tools::FleetOptions o;
        for (auto& balancer : balancers)
            o.ports.push_back(balancer->port());
        o.firstSession = first;
        o.sessions = sessions;
        o.links = 3;
        o.localPort = local.port();
        o.packets = 10;
        o.size = kPayload;
        o.timeout = 60s;
        return o;
    }

    std::vector<Placement> placements() const {
        std::vector<Placement> all;
        for (auto& braid : braids)
            all.push_back(placementOf(*braid));
        return all;
    }

    // Every session created by exactly the process the rule picks, never by
    // another, with `links` links attached.
    void expectOneProcessEach(const std::vector<tools::SessionResult>& results,
                              std::size_t links) const {
        const auto where = placements();
        std::size_t split = 0;
        for (const auto& r : results) {
            std::size_t holders = 0;
            for (std::size_t i = 0; i < kProcesses; ++i)
                holders += where[i].created.count(r.id);
            split += holders > 1;
            const std::size_t expected = processFor(r.id);
            EXPECT_EQ(where[expected].created.count(r.id), 1u)
                << "session " << r.id << " is not on process " << expected;
            const auto attached = where[expected].links.find(r.id);
            EXPECT_EQ(attached == where[expected].links.end() ? 0 : attached->second, links)
                << "links of session " << r.id;
        }
        EXPECT_EQ(split, 0u) << "sessions with links on two processes";
    }

    // No process but the one the rule picks created the session.
    static void expectNotRerouted(const std::vector<Placement>& where, std::uint32_t session) {
        for (std::size_t i = 0; i < kProcesses; ++i) {
            if (i != processFor(session)) {
                EXPECT_EQ(where[i].created.count(session), 0u)
                    << "session " << session << " re-routed to process " << i;
            }
        }
    }

    static std::size_t count(const std::vector<tools::SessionResult>& results, Outcome outcome) {
        std::size_t n = 0;
        for (const auto& r : results)
            n += r.outcome == outcome;
        return n;
    }

    static void expectAllDone(const std::vector<tools::SessionResult>& results) {
        EXPECT_EQ(count(results, Outcome::Done), results.size());
        std::size_t shown = 0;
        for (const auto& r : results)
            if (r.outcome != Outcome::Done && shown++ < 10)
                ADD_FAILURE() << "session " << r.id << " " << tools::toString(r.outcome) << ": "
                              << r.detail;
    }

    tools::LocalServer local{tools::LocalMode::Echo};
    std::vector<std::unique_ptr<testkit::Braid>> braids;
    std::vector<std::unique_ptr<testkit::Haproxy>> balancers;
};

TEST_F(Cluster, EverySessionOnOneProcessDataOnceAndInOrderSpreadEven) {
    addBalancer();
    const std::size_t sessions = 1000;
    tools::Fleet fleet(fleetOptions(1, sessions));
    const auto results = fleet.run();
    expectAllDone(results);
    expectOneProcessEach(results, 3);

    // Spread within 20 % of even.
    const auto where = placements();
    for (std::size_t i = 0; i < kProcesses; ++i) {
        EXPECT_GE(where[i].created.size(), sessions * 8 / 10 / kProcesses) << "process " << i;
        EXPECT_LE(where[i].created.size(), sessions * 12 / 10 / kProcesses) << "process " << i;
    }

    // The application saw each session once, its payloads once and in order.
    ASSERT_EQ(local.connections(), sessions);
    std::set<std::uint32_t> seen;
    for (std::size_t c = 0; c < sessions; ++c) {
        const auto frames = local.frames(c);
        ASSERT_EQ(frames.size(), 10u) << "connection " << c;
        const std::uint32_t session = wire::readU32(frames[0].data());
        EXPECT_TRUE(seen.insert(session).second) << "session " << session << " delivered twice";
        for (std::uint32_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i], tools::Fleet::payload(session, i, kPayload))
                << "session " << session << " frame " << i;
    }
    EXPECT_TRUE(local.errors().empty());
}

TEST_F(Cluster, BalancersWithTheSameConfigurationRouteAlike) {
    addBalancer();
    addBalancer();
    // The two configurations differ in their listening address only.
    auto withoutBind = [](const std::string& text) {
        std::string kept;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find("    bind ") != 0)
                kept += line + "\n";
        return kept;
    };
    EXPECT_EQ(withoutBind(configuration(1000)), withoutBind(configuration(2000)));

    // Links 0 and 2 of each session through one balancer, link 1 through the other.
    tools::Fleet fleet(fleetOptions(1, 300));
    const auto results = fleet.run();
    expectAllDone(results);
    expectOneProcessEach(results, 3);
}

TEST_F(Cluster, ProcessDownClosesItsLinksAndRestartedTakesNewSessions) {
    auto& balancer = addBalancer();
    // Paced: 30 packets 100 ms apart, the process killed a third of the way in.
    auto options = fleetOptions(1, 300);
    options.packets = 30;
    options.interval = 100ms;
    const std::size_t lost = 1;
    tools::Fleet running(options);
    std::chrono::steady_clock::time_point killedAt;
    testkit::Worker killer(
        [&] {
            testkit::waitForProgress([&] { return running.echoes(); }, 300 * 30 / 3, 10s, 30s);
            braids[lost]->kill();
            killedAt = std::chrono::steady_clock::now();
        },
        [&] { braids[lost]->kill(); });
    const auto results = running.run();
    killer.join();
    ASSERT_TRUE(balancer.waitFor("braid/b" + std::to_string(lost + 1) + " is DOWN", 10s));

    const auto where = placements();
    std::size_t onLost = 0, cut = 0;
    for (const auto& r : results) {
        const std::size_t process = processFor(r.id);
        if (process == lost && r.outcome == Outcome::Done) {
            // Its last packet went out before the kill (sessions start
            // unevenly on a slow machine); nothing could have echoed one sent
            // after it. The echo itself may be taken in a little later.
            ++onLost;
            EXPECT_LT(r.lastSentAt, killedAt)
                << "session " << r.id << " done on a packet sent after its process died";
        } else if (process == lost) {
            // Its links were closed and re-opening them was refused: an end
            // the client sees, no silent wait.
            ++onLost;
            ++cut;
            EXPECT_TRUE(r.outcome == Outcome::Refused || r.outcome == Outcome::Ended)
                << "session " << r.id << " " << tools::toString(r.outcome) << ": " << r.detail;
            EXPECT_LT(r.echoed, options.packets);
        } else {
            // The others never noticed: no link closed, every echo in order.
            EXPECT_EQ(r.outcome, Outcome::Done) << "session " << r.id << ": " << r.detail;
            EXPECT_EQ(r.reopened, 0u) << "session " << r.id;
        }
        expectNotRerouted(where, r.id);
    }
    EXPECT_GT(onLost, 50u);
    EXPECT_GT(cut, onLost / 2) << "most of its sessions were still running when it died";

    // While it is down, new sessions for it are refused and never reach the
    // others; the rest are served.
    const auto down = tools::Fleet(fleetOptions(5001, 60)).run();
    const auto whereDown = placements();
    for (const auto& r : down) {
        const std::size_t process = processFor(r.id);
        EXPECT_EQ(r.outcome, process == lost ? Outcome::Refused : Outcome::Done)
            << "session " << r.id << ": " << r.detail;
        expectNotRerouted(whereDown, r.id);
    }

    // Restarted on its port: once the balancer sees it up, it takes its
    // sessions again.
    const std::uint16_t port = braids[lost]->port();
    braids[lost] = std::make_unique<testkit::Braid>(port);
    ASSERT_TRUE(balancer.waitFor("braid/b" + std::to_string(lost + 1) + " is UP", 10s));
    const auto back = tools::Fleet(fleetOptions(6001, 60)).run();
    expectAllDone(back);
    expectOneProcessEach(back, 3);
}

// A client whose session was lost with its process re-opens its links on the
// restarted process and carries on with its old ids and acknowledgements:
// the new session ends instead of taking an acknowledgement of frames it
// never sent (the client would drop its frames as copies of old ones).
TEST(ClusterMend, ClientOfALostSessionIsToldItsSessionEnded) {
    tools::LocalServer local;
    auto braid = std::make_unique<testkit::Braid>();
    testkit::Haproxy balancer(braid->port());
    tools::PeerOptions options;
    options.port = balancer.port();
    options.sessionId = 7;
    options.localPort = local.port();
    options.links = 3;
    tools::Peer peer(options);
    peer.open();
    for (std::uint32_t id = 1; id <= 20; ++id)
        peer.send(testkit::text("packet " + std::to_string(id)));
    ASSERT_TRUE(testkit::eventually([&] { return peer.lastDelivered() == 20; }, 10s));

    const std::uint16_t port = braid->port();
    braid->kill();
    ASSERT_TRUE(peer.waitLinksDown(10s));
    braid = std::make_unique<testkit::Braid>(port);
    for (std::size_t link = 0; link < 3; ++link)
        peer.reopenLink(link);
    peer.send(testkit::text("packet 21"));

    ASSERT_TRUE(peer.waitSessionEnd(10s)) << braid->describe();
    EXPECT_TRUE(braid->waitFor(
        "[Session 7] incarnation mismatch: acknowledgement 20 beyond last sent packet 0", 5s))
        << braid->describe();
    EXPECT_TRUE(braid->waitFor("[Session 7] terminate", 5s));
    // Nothing of the old session's stream reached the application anew.
    ASSERT_TRUE(local.waitConnections(2, 5s));
    EXPECT_TRUE(local.waitClosedByPeer(1, 5s));
    EXPECT_EQ(local.frameCount(1), 0u);
    EXPECT_EQ(peer.lastDelivered(), 20u);
    EXPECT_TRUE(peer.errors().empty());
}

// The boundary: an acknowledgement of the last frame sent is the client's
// own; one beyond it ends the session, whatever the packet carries.
TEST(ClusterMend, AcknowledgementBeyondTheLastFrameSentEndsTheSession) {
    struct Case {
        std::uint32_t sent; // frames the session sent before
        std::uint32_t last; // the client's acknowledgement
        bool ends;
    };
    for (const Case c : {Case{0, 0, false}, Case{0, 1, true}, Case{2, 2, false}, Case{2, 3, true},
                         Case{2, 0xFFFFFFFF, true}}) {
        SCOPED_TRACE("sent " + std::to_string(c.sent) + ", last " + std::to_string(c.last));
        tools::LocalServer local(tools::LocalMode::Script);
        testkit::Braid braid;
        testkit::Link link(braid.port());
        link.sendProxyHeader();
        link.send(wire::openFrame(9, local.port()));
        ASSERT_TRUE(local.waitConnections(1, 5s));
        testkit::Downstream downstream;
        downstream.expect(9,
                          [](std::uint32_t i) { return testkit::text("d" + std::to_string(i)); });
        for (std::uint32_t i = 0; i < c.sent; ++i) {
            ASSERT_TRUE(local.sendFrame(0, testkit::text("d" + std::to_string(i))));
            ASSERT_EQ(downstream.readOne(link, 5s), testkit::Downstream::Result::Data);
        }
        const auto body = testkit::text("up");
        link.send(wire::dataFrame(9, 1, c.last, body.data(), body.size()));
        if (c.ends) {
            const auto end = link.readFrame(5s);
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(*end, wire::sessionEnd(9));
            EXPECT_TRUE(braid.waitFor("[Session 9] incarnation mismatch: acknowledgement " +
                                          std::to_string(c.last) + " beyond last sent packet " +
                                          std::to_string(c.sent),
                                      5s));
            EXPECT_TRUE(local.waitClosedByPeer(0, 5s));
            EXPECT_EQ(local.frameCount(0), 0u);
        } else {
            EXPECT_TRUE(local.waitFrames(0, 1, 5s));
            EXPECT_EQ(braid.count("incarnation mismatch"), 0u);
        }
    }
}

} // namespace
