// braid-forward's and braid-connect's listeners out of descriptors: each
// says so in its own line and accepts again a second later on the same
// listening socket, so that the connections waiting in its backlog are
// served once descriptors come free; a stop while it waits ends it at once.
// (braid's own listener: Listener in test_spine.)
#include "forwarding.h"
#include "preamble.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Link;
using testkit::Process;

constexpr auto kWait = 10s;
constexpr long kDescriptors = 24;

// One program under a descriptor limit, and what tells that it took a
// connection in (the connection itself is no proof: the kernel completes
// it into the backlog).
class Program {
  public:
    virtual ~Program() = default;
    virtual Process& process() = 0;
    virtual std::uint16_t port() const = 0;
    // True when the program took link in within the wait.
    virtual bool served(Link& link, std::chrono::milliseconds wait) = 0;
};

// braid-forward: a connection taken in answers the real-IP preamble with
// its Hello; it ends (and gives its descriptor back) when the link closes.
class ForwardProgram : public Program {
  public:
    ForwardProgram()
        : listenPort(testkit::freePort()),
          forward({testkit::forwardBinary(), "--port", std::to_string(listenPort), "--to",
                   "127.0.0.1:" + std::to_string(testkit::freePort())},
                  {}, kDescriptors) {
        if (!forward.waitForOut("braid-forward: 127.0.0.1:", kWait))
            throw std::runtime_error("braid-forward did not start\n" + forward.describe());
    }
    Process& process() override { return forward; }
    std::uint16_t port() const override { return listenPort; }
    bool served(Link& link, std::chrono::milliseconds wait) override {
        if (!sent.count(&link)) {
            sent.insert(&link);
            const std::uint8_t loopback[] = {127, 0, 0, 1};
            link.send(wire::preamble(wire::clientIpFromBytes(loopback)));
        }
        return link.readFrame(wait).has_value();
    }

  private:
    std::uint16_t listenPort;
    Process forward;
    std::set<const Link*> sent;
};

// braid-connect with one direct link to a stand-in that never answers: a
// connection taken in becomes a session with its line; each session ends
// at its connect timeout (5 s), giving its descriptors back.
class ConnectProgram : public Program {
  public:
    ConnectProgram()
        : listenPort(testkit::freePort()),
          connect({testkit::connectBinary(), "--listen", std::to_string(listenPort), "--app-port",
                   "1", "--direct", "--link", "127.0.0.1:" + std::to_string(braid.port()),
                   "--connect-timeout", "5"},
                  {}, kDescriptors) {
        if (!connect.waitForOut("braid-connect: listening on", kWait))
            throw std::runtime_error("braid-connect did not start\n" + connect.describe());
    }
    Process& process() override { return connect; }
    std::uint16_t port() const override { return listenPort; }
    bool served(Link& link, std::chrono::milliseconds wait) override {
        return connect.waitFor("] client 127.0.0.1:" + std::to_string(link.localPort()) + ",",
                               wait);
    }

  private:
    testkit::Listener braid;
    std::uint16_t listenPort;
    Process connect;
};

struct Case {
    const char* name;
    std::function<std::unique_ptr<Program>()> start;
    const char* failure; // the line of a failed accept, up to the error
};

const Case kCases[] = {
    {"Forward", [] { return std::make_unique<ForwardProgram>(); },
     "braid-forward: accept failed: Too many open files; retrying in 1 s\n"},
    {"Connect", [] { return std::make_unique<ConnectProgram>(); },
     "braid-connect: accept failed: Too many open files; retrying in 1 s\n"},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class OutOfDescriptors : public testing::TestWithParam<Case> {
  protected:
    // Connects until a connection is left waiting in the backlog: that one.
    // A connection taken in shows within milliseconds; the wait stays short
    // of the second after which a failed accept is tried again.
    std::unique_ptr<Link> fill(Program& program, std::vector<std::unique_ptr<Link>>& served) {
        for (long i = 0; i < kDescriptors; ++i) {
            auto link = std::make_unique<Link>(program.port());
            if (!program.served(*link, 700ms))
                return link;
            served.push_back(std::move(link));
        }
        return nullptr;
    }
};

TEST_P(OutOfDescriptors, SaysSoAndServesTheBacklogOnceDescriptorsComeFree) {
    const auto program = GetParam().start();
    Process& process = program->process();
    std::vector<std::unique_ptr<Link>> served;
    auto waiting = fill(*program, served);
    ASSERT_TRUE(waiting) << "every connection was taken in\n" << process.describe();
    ASSERT_FALSE(served.empty()) << process.describe();
    ASSERT_TRUE(process.waitFor(GetParam().failure, kWait)) << process.describe();
    // Another one joins the backlog while accepting fails.
    Link second(program->port());
    ASSERT_TRUE(process.waitForCount(GetParam().failure, 2, kWait)) << process.describe();

    served.clear(); // their descriptors come free as the sessions end
    EXPECT_TRUE(program->served(*waiting, kWait)) << process.describe();
    EXPECT_TRUE(program->served(second, kWait)) << process.describe();
    EXPECT_TRUE(process.running()) << process.describe();
}

TEST_P(OutOfDescriptors, StopsAtOnceWhileItWaitsToAcceptAgain) {
    const auto program = GetParam().start();
    Process& process = program->process();
    std::vector<std::unique_ptr<Link>> served;
    auto waiting = fill(*program, served);
    ASSERT_TRUE(waiting) << "every connection was taken in\n" << process.describe();
    ASSERT_TRUE(process.waitFor(GetParam().failure, kWait)) << process.describe();
    ::kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.waitExit(kWait), 0) << process.describe();
}

INSTANTIATE_TEST_SUITE_P(Listeners, OutOfDescriptors, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
