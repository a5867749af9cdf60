// The process spine: the port argument and banner, and the listener's
// one-second retry while its port is taken.
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
    testing::Values(PortCase{"None", {}, 7162}, PortCase{"TwoArguments", {"8080", "9090"}, 7162},
                    PortCase{"Plain", {"8080"}, 8080}, PortCase{"LeadingSpaces", {"  8080"}, 8080},
                    PortCase{"PlusSign", {"+8080"}, 8080},
                    PortCase{"TrailingLetters", {"8080abc"}, 8080}, PortCase{"Letters", {"abc"}, 0},
                    PortCase{"Empty", {""}, 0}, PortCase{"Wraps65536", {"65536"}, 0},
                    PortCase{"Wraps70000", {"70000"}, 4464}, PortCase{"MinusOne", {"-1"}, 65535},
                    PortCase{"HugePositive", {"99999999999999999999999"}, 65535},
                    PortCase{"HugeNegative", {"-99999999999999999999999"}, 0}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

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

} // namespace
