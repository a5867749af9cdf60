// The process spine: the port argument and banner, --help and --version,
// options refused, the settings checked at start, the listener's one-second
// retry while its port is taken, its address, and its pause when accepting
// fails.
#include "frames.h"
#include "proxy_header.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kBanner = "Starting proxy server on port ";

struct PortCase {
    std::string name;
    std::vector<std::string> args;
    unsigned port;
};

class PortArgument : public testing::TestWithParam<PortCase> {};

// The banner comes before any listening, so the server need not (and for
// ports like 7162 or 8080 may not) get its port: read the line and kill it.
TEST_P(PortArgument, BannerShowsPort) {
    std::vector<std::string> argv = {testkit::braidBinary()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    testkit::Process braid(argv);
    ASSERT_TRUE(braid.waitForOut("\n", 10s)) << braid.describe();
    EXPECT_EQ(braid.out(), kBanner + std::to_string(GetParam().port) + "\n") << braid.describe();
    // The banner goes out before the first open line.
    EXPECT_TRUE(braid.waitFor("[Server] open : " + std::to_string(GetParam().port) + "\n", 10s))
        << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Main, PortArgument,
    testing::Values(PortCase{"None", {}, 7162}, PortCase{"Plain", {"8080"}, 8080},
                    PortCase{"LeadingZero", {"08080"}, 8080}, PortCase{"Zero", {"0"}, 0},
                    PortCase{"Highest", {"65535"}, 65535}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

// Port 0 lets the system choose: braid names the port it listens on, and
// answers there.
TEST(PortArgument, ZeroNamesThePortTheSystemChose) {
    testkit::Process braid({testkit::braidBinary(), "0"});
    const std::string listening = "[Server] listening on port ";
    ASSERT_TRUE(braid.waitFor(", which the system chose for port 0\n", 10s)) << braid.describe();
    const std::string err = braid.err();
    const auto at = err.find(listening);
    ASSERT_NE(at, std::string::npos) << braid.describe();
    const long port = std::strtol(err.c_str() + at + listening.size(), nullptr, 10);
    ASSERT_GT(port, 0) << braid.describe();
    ASSERT_LE(port, 65535) << braid.describe();
    // It follows the open line, and the port is braid's.
    EXPECT_LT(err.find("[Server] open : 0\n"), at) << braid.describe();
    testkit::Link link(static_cast<std::uint16_t>(port));
    link.sendProxyHeader();
    link.send(wire::pingFrame());
    EXPECT_EQ(link.readFrame(5s), wire::pingReply()) << braid.describe();
}

// A given port says it, even when it is the default: no line names it again.
TEST(PortArgument, AGivenPortIsNotNamedAgain) {
    testkit::Braid braid;
    ASSERT_TRUE(braid.waitFor("[Server] open : " + std::to_string(braid.port()) + "\n", 5s))
        << braid.describe();
    EXPECT_EQ(braid.err().find("[Server] listening on port"), std::string::npos)
        << braid.describe();
}

struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
    std::string line;
};
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

// braid takes no options: one it does not know, or a second argument, stops
// it at start with one line and status 2, as braid-connect and
// braid-forward stop, instead of listening on a port read from the option.
TEST_P(Refusal, StopsAtStartWithOneLine) {
    std::vector<std::string> argv = {testkit::braidBinary()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    testkit::Process braid(argv);
    ASSERT_EQ(braid.waitExit(5s), 2) << braid.describe();
    EXPECT_EQ(braid.err(), "braid: " + GetParam().line + " (see --help)\n") << braid.describe();
    EXPECT_EQ(braid.out(), "") << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Main, Refusal,
    testing::Values(
        RefusalCase{"Unknown", {"--frobnicate"}, "unknown option --frobnicate"},
        RefusalCase{"UnknownShort", {"-x"}, "unknown option -x"},
        RefusalCase{"UnknownWithValue", {"--port", "8080"}, "unknown option --port"},
        RefusalCase{"UnknownAfterPort", {"8080", "--frobnicate"}, "unknown option --frobnicate"},
        RefusalCase{"Dash", {"-"}, "unknown option -"},
        RefusalCase{"TwoArguments", {"8080", "9090"}, "unexpected argument 9090"},
        // The port is a number from 0 to 65535, in decimal digits alone: braid
        // never listens on a port it was not given.
        RefusalCase{"PortWithLetters", {"port7163"}, "bad port: port7163"},
        RefusalCase{"PortThenLetters", {"8080abc"}, "bad port: 8080abc"},
        RefusalCase{"PortLetters", {"abc"}, "bad port: abc"},
        RefusalCase{"PortEmpty", {""}, "bad port: "},
        RefusalCase{"PortLeadingSpaces", {"  8080"}, "bad port:   8080"},
        RefusalCase{"PortPlusSign", {"+8080"}, "bad port: +8080"},
        RefusalCase{"PortMinusOne", {"-1"}, "bad port: -1"},
        RefusalCase{"Port65536", {"65536"}, "bad port: 65536"},
        RefusalCase{"Port70000", {"70000"}, "bad port: 70000"},
        RefusalCase{"PortHuge", {"99999999999999999999999"}, "bad port: 99999999999999999999999"},
        RefusalCase{"PortHugeNegative",
                    {"-99999999999999999999999"},
                    "bad port: -99999999999999999999999"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A socket listening on 127.0.0.1:port, which keeps the server's wildcard
// bind of the same port from succeeding.
class PortHolder {
  public:
    explicit PortHolder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 1) != 0)
            throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

TEST(Listener, RetriesEverySecondWhilePortIsTakenThenListens) {
    const std::uint16_t port = testkit::freePort();
    PortHolder holder(port);
    testkit::Process braid({testkit::braidBinary(), std::to_string(port)});
    const std::string failure = "Server can't bind port " + std::to_string(port) + ", error: ";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(braid.waitForCount(failure, 2, 4s)) << braid.describe();
    ASSERT_TRUE(braid.waitForCount("Retry in 1 second\n", 2, 4s)) << braid.describe();
    std::this_thread::sleep_until(start + 3s);
    // Once a second, not in a tight loop: about four attempts in three seconds.
    EXPECT_LE(braid.count(failure), 5u) << braid.describe();
    EXPECT_GE(braid.count("[Server] open : " + std::to_string(port) + "\n"), 2u)
        << braid.describe();
    EXPECT_TRUE(braid.err().find(failure + "Address already in use\n") != std::string::npos)
        << braid.describe();

    holder.release();
    const auto freed = std::chrono::steady_clock::now();
    std::unique_ptr<testkit::Link> link;
    while (!link && std::chrono::steady_clock::now() - freed < 3s) {
        try {
            link = std::make_unique<testkit::Link>(port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(link) << "not listening 3 s after the port was freed\n" << braid.describe();
    // It is the same process that took the connection.
    EXPECT_TRUE(braid.running());
    EXPECT_TRUE(braid.waitFor("[Server] new connection\n", 5s)) << braid.describe();
}

// --- information, and settings refused at start ---------------------------------

struct InformationCase {
    std::string name;
    std::string argument;
    std::vector<std::string> shows;
};
void PrintTo(const InformationCase& c, std::ostream* out) {
    *out << c.argument;
}

class Information : public testing::TestWithParam<InformationCase> {};

// Printed on standard output, and nothing started: no banner, exit status 0.
TEST_P(Information, PrintsAndExitsWithoutStartingAServer) {
    testkit::Process braid({testkit::braidBinary(), GetParam().argument});
    ASSERT_EQ(braid.waitExit(5s), 0) << braid.describe();
    for (const auto& text : GetParam().shows)
        EXPECT_NE(braid.out().find(text), std::string::npos) << text << "\n" << braid.describe();
    EXPECT_EQ(braid.out().find(kBanner), std::string::npos) << braid.describe();
    EXPECT_EQ(braid.err(), "") << braid.describe();
}

const std::vector<std::string> kUsage = {
    "Usage: braid [port]",  "default 7162",         "BRAID_MEMORY_BUDGET",
    "BRAID_LOCAL_PORTS",    "BRAID_LISTEN_ADDRESS", "BRAID_LINKLESS_TIMEOUT",
    "BRAID_LOG ",           "BRAID_LOG_TIMESTAMPS", "(default: every port)",
    "BRAID_CLIENT_ADDRESS", "(default: packets)",   "(default: 600)",
    "(default: 0.0.0.0"};

INSTANTIATE_TEST_SUITE_P(
    Main, Information,
    testing::Values(InformationCase{"Help", "--help", kUsage}, InformationCase{"H", "-h", kUsage},
                    InformationCase{"Version", "--version", {"braid " BRAID_VERSION "\n"}}),
    [](const testing::TestParamInfo<InformationCase>& info) { return info.param.name; });

struct BudgetCase {
    std::string name;
    std::string budget;
    bool starts;
};
void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << "BRAID_MEMORY_BUDGET=" << c.budget;
}

class LeastBudget : public testing::TestWithParam<BudgetCase> {};

// A budget below what one session holds with both its stores full would end
// the very sessions it admits: refused at start, with status 2.
TEST_P(LeastBudget, BelowOneSessionsStoresIsRefusedAtStart) {
    const std::uint16_t port = testkit::freePort();
    testkit::Process braid({testkit::braidBinary(), std::to_string(port)},
                           {{"BRAID_MEMORY_BUDGET", GetParam().budget}});
    if (GetParam().starts) {
        EXPECT_TRUE(braid.waitFor("[Server] open : " + std::to_string(port) + "\n", 10s))
            << braid.describe();
        EXPECT_TRUE(braid.waitFor(
            "[Server] memory budget: 32 MiB (33554432 bytes, BRAID_MEMORY_BUDGET)\n", 10s))
            << braid.describe();
        EXPECT_TRUE(braid.running()) << braid.describe();
        return;
    }
    ASSERT_EQ(braid.waitExit(5s), 2) << braid.describe();
    EXPECT_NE(braid.err().find("is below the 33554432 bytes one session can hold"),
              std::string::npos)
        << braid.describe();
    EXPECT_EQ(braid.out(), "") << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(Main, LeastBudget,
                         testing::Values(BudgetCase{"HundredBytes", "100", false},
                                         BudgetCase{"JustBelow", "33554431", false},
                                         BudgetCase{"ThirtyOneMiB", "31M", false},
                                         BudgetCase{"ThirtyTwoMiB", "32M", true}),
                         [](const testing::TestParamInfo<BudgetCase>& info) {
                             return info.param.name;
                         });

struct BudgetLineCase {
    std::string name;
    std::string budget;
    std::string line; // after "[Server] memory budget: "
};
void PrintTo(const BudgetLineCase& c, std::ostream* out) {
    *out << "BRAID_MEMORY_BUDGET=" << c.budget;
}

class BudgetLine : public testing::TestWithParam<BudgetLineCase> {};

// The budget in force, in a unit a reader takes in at a glance, then exactly.
TEST_P(BudgetLine, NamesTheBudgetReadablyAndInBytes) {
    testkit::Braid braid(testkit::BraidOptions{{{"BRAID_MEMORY_BUDGET", GetParam().budget}}, 0});
    EXPECT_TRUE(braid.waitFor("[Server] memory budget: " + GetParam().line + "\n", 5s))
        << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Main, BudgetLine,
    testing::Values(
        BudgetLineCase{"Gibibyte", "1G", "1 GiB (1073741824 bytes, BRAID_MEMORY_BUDGET)"},
        BudgetLineCase{"OneAndAHalf", "1536M", "1.5 GiB (1610612736 bytes, BRAID_MEMORY_BUDGET)"},
        BudgetLineCase{"Odd", "12635168768", "11.8 GiB (12635168768 bytes, BRAID_MEMORY_BUDGET)"},
        BudgetLineCase{"JustBelowAGibibyte", "1073741823",
                       "1 GiB (1073741823 bytes, BRAID_MEMORY_BUDGET)"},
        BudgetLineCase{"Tebibytes", "3000G", "2.9 TiB (3221225472000 bytes, BRAID_MEMORY_BUDGET)"}),
    [](const testing::TestParamInfo<BudgetLineCase>& info) { return info.param.name; });

// --- the listener ------------------------------------------------------------------

// A connection to address:port that has sent a PROXY header and a ping;
// -1 when the connection is refused.
int pingAt(const char* address, std::uint16_t port) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(port);
    const int connected = v6 ? (::inet_pton(AF_INET6, address, &to6.sin6_addr),
                                ::connect(fd, reinterpret_cast<sockaddr*>(&to6), sizeof to6))
                             : (::inet_pton(AF_INET, address, &to.sin_addr),
                                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
    if (connected != 0) {
        ::close(fd);
        return -1;
    }
    wire::Bytes hello = wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40000, port);
    const wire::Bytes ping = wire::pingFrame();
    hello.insert(hello.end(), ping.begin(), ping.end());
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        throw std::runtime_error("send to braid failed");
    return fd;
}

// The ping reply on fd within 5 s.
bool answered(int fd) {
    const timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const wire::Bytes expected = wire::pingReply();
    wire::Bytes got(expected.size());
    std::size_t have = 0;
    while (have < got.size()) {
        const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return got == expected;
}

// braid answers at `there` and cannot be reached at `elsewhere`.
void expectListensOnlyAt(const testkit::Braid& braid, const char* there, const char* elsewhere) {
    const int fd = pingAt(there, braid.port());
    ASSERT_GE(fd, 0) << there << "\n" << braid.describe();
    EXPECT_TRUE(answered(fd)) << braid.describe();
    ::close(fd);
    const int other = pingAt(elsewhere, braid.port());
    EXPECT_EQ(other, -1) << elsewhere << " reached braid\n" << braid.describe();
    if (other >= 0)
        ::close(other);
}

TEST(Listener, ListensOnTheAddressItIsGivenOnly) {
    testkit::Braid braid(testkit::BraidOptions{{{"BRAID_LISTEN_ADDRESS", "127.0.0.2"}}, 0});
    expectListensOnlyAt(braid, "127.0.0.2", "127.0.0.1");
    EXPECT_TRUE(braid.waitFor("; listen address: 127.0.0.2;", 5s)) << braid.describe();
}

// BRAID_LISTEN_ADDRESS=:: listens on both families; an IPv6 address other
// than that, on that address only.
TEST(Listener, Ipv6AddressesListenDualStackOrAlone) {
    {
        testkit::Braid braid(testkit::BraidOptions{{{"BRAID_LISTEN_ADDRESS", "::"}}, 0});
        for (const char* address : {"127.0.0.1", "::1"}) {
            const int fd = pingAt(address, braid.port());
            ASSERT_GE(fd, 0) << address << "\n" << braid.describe();
            EXPECT_TRUE(answered(fd)) << address << "\n" << braid.describe();
            ::close(fd);
        }
        EXPECT_TRUE(braid.waitFor("; listen address: ::;", 5s)) << braid.describe();
    }
    testkit::Braid braid(testkit::BraidOptions{{{"BRAID_LISTEN_ADDRESS", "::1"}}, 0});
    expectListensOnlyAt(braid, "::1", "127.0.0.1");
}

// The address settings, malformed: one line on standard error, status 2.
TEST(Listener, MalformedAddressSettingsStopBraidAtStart) {
    const std::vector<std::array<std::string, 3>> cases = {
        {"BRAID_CLIENT_ADDRESS", "ipv6", "ipv4 or proxy-v2"},
        {"BRAID_CLIENT_ADDRESS", "PROXY-V2", "ipv4 or proxy-v2"},
        {"BRAID_CLIENT_ADDRESS", "", "ipv4 or proxy-v2"},
        {"BRAID_LISTEN_ADDRESS", "[::1]",
         "an IPv4 or IPv6 address such as 127.0.0.1, or :: for both families"},
        {"BRAID_LISTEN_ADDRESS", "fe80::1%lo",
         "an IPv4 or IPv6 address such as 127.0.0.1, or :: for both families"},
    };
    for (const auto& [name, value, form] : cases) {
        SCOPED_TRACE(name + "=" + value);
        testkit::Process braid({testkit::braidBinary(), std::to_string(testkit::freePort())},
                               {{name, value}});
        ASSERT_EQ(braid.waitExit(10s), 2) << braid.describe();
        EXPECT_EQ(braid.err(), "Invalid " + name + ": \"" + value + "\" (" + form + ")\n")
            << braid.describe();
        EXPECT_EQ(braid.out(), "") << braid.describe();
    }
}

// Out of descriptors, accepting fails: braid says so and tries again a
// second later on the same listening socket, so that the connections waiting
// in its backlog are served once links close, not reset with a listener
// made anew.
TEST(Listener, AcceptFailurePausesAndServesTheBacklogLater) {
    // A plain process, not the kit's Braid, whose end fails the test on any
    // sanitizer report: out of descriptors, UBSan cannot open the pipe it
    // checks vtable pointers with, and reports the accept error's virtual
    // calls as bad ones. A real memory error still ends braid, and the test.
    const std::uint16_t port = testkit::freePort();
    testkit::Process braid({testkit::braidBinary(), std::to_string(port)}, {}, 24);
    ASSERT_TRUE(braid.waitFor("[Server] open : " + std::to_string(port) + "\n", 10s))
        << braid.describe();
    // The open line comes just before the socket listens.
    const auto connect = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
            try {
                return std::make_unique<testkit::Link>(port);
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() > deadline)
                    throw;
                std::this_thread::sleep_for(20ms);
            }
        }
    };
    std::vector<std::unique_ptr<testkit::Link>> served;
    std::unique_ptr<testkit::Link> waiting;
    for (int i = 0; i < 24 && !waiting; ++i) {
        auto link = connect();
        link->sendProxyHeader();
        link->send(wire::pingFrame());
        if (link->readFrame(1500ms))
            served.push_back(std::move(link));
        else
            waiting = std::move(link);
    }
    ASSERT_TRUE(waiting) << "every link was accepted\n" << braid.describe();
    ASSERT_FALSE(served.empty()) << braid.describe();
    ASSERT_TRUE(braid.waitFor("Server::accept error: ", 5s)) << braid.describe();
    EXPECT_TRUE(braid.waitFor("Usually it is 1023, you can change it by using ulimit -n\n", 5s))
        << braid.describe();
    // Another one joins the backlog while accepting fails.
    testkit::Link second(port);
    second.sendProxyHeader();
    second.send(wire::pingFrame());
    std::this_thread::sleep_for(1500ms); // at least one more failed attempt

    served.clear(); // their descriptors come free as braid ends them
    EXPECT_EQ(waiting->readFrame(10s), wire::pingReply()) << braid.describe();
    EXPECT_EQ(second.readFrame(10s), wire::pingReply()) << braid.describe();
    EXPECT_EQ(braid.count("[Server] open : "), 1u) << braid.describe();
    EXPECT_GE(braid.count("Server::accept error: "), 2u) << braid.describe();
    EXPECT_TRUE(braid.running()) << braid.describe();
}

} // namespace
