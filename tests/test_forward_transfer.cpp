// Real clients and servers through the whole chain: curl -> braid-connect ->
// HAProxy (send-proxy-v2) -> braid -> braid-forward -> Python's http.server,
// and iperf3 at both ends, with one link and with three, with and without a
// link reset every second. Files are compared byte for byte.
#include "forwarding.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::HttpBackend;
using testkit::Process;

constexpr std::size_t kFileBytes = 100u << 20;

struct Case {
    std::size_t links;
    int resetEveryMs;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.links << " links, reset every " << c.resetEveryMs << " ms";
}

std::string nameOf(const testing::TestParamInfo<Case>& info) {
    return std::to_string(info.param.links) + "Links" +
           (info.param.resetEveryMs ? "ResetEverySecond" : "");
}

const Case kCases[] = {{1, 0}, {3, 0}, {1, 1000}, {3, 1000}};

class Curl : public testing::TestWithParam<Case> {
  protected:
    Curl()
        : file(kFileBytes, 14), backend(testkit::freePort(), file.directory()),
          chain(backend.port(), options()) {}

    testkit::ConnectOptions options() const {
        testkit::ConnectOptions o;
        o.links = GetParam().links;
        o.resetEveryMs = GetParam().resetEveryMs;
        return o;
    }

    // curl with the given arguments; its exit status (0: success).
    int curl(std::vector<std::string> arguments) {
        // With resets, at about 25 MB/s the transfer lasts several resets.
        if (GetParam().resetEveryMs)
            arguments.insert(arguments.begin(), {"--limit-rate", "25M"});
        return testkit::curl(arguments, output);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(chain.port()) + "/" + path;
    }

    // Links reset by braid-connect so far.
    std::size_t resets() const { return chain.connect.count("down: reset"); }

    void TearDown() override {
        if (HasFailure())
            std::cerr << chain.describe() << "\n" << backend.describe() << "\n";
    }

    testkit::TempFile file;
    HttpBackend backend;
    Chain chain;
    std::string output;
};

TEST_P(Curl, DownloadsAndUploadsOneHundredMegabytesUnchanged) {
    const std::string downloaded = file.directory() + "/downloaded.bin";
    ASSERT_EQ(curl({"-o", downloaded, url(file.name())}), 0);
    EXPECT_EQ(testkit::compareFiles(file.path(), downloaded), "");

    // PUT stores the body beside the file and answers with its size.
    ASSERT_EQ(curl({"-H", "Expect:", "-T", file.path(), url("uploaded.bin")}), 0);
    EXPECT_EQ(output, std::to_string(kFileBytes) + "\n");
    EXPECT_EQ(testkit::compareFiles(file.path(), file.directory() + "/uploaded.bin"), "");

    // Each request was one session, ended when the server closed after its
    // answer (HTTP/1.0) and curl closed in turn. (braid's session end may
    // be lost with a link reset just then: braid-connect then learns of the
    // end from the session braid opens again, and ends as cleanly.)
    EXPECT_TRUE(chain.connect.waitForCount("] ended: ", 2, 10s));
    EXPECT_TRUE(chain.forward.waitForCount("closed: both streams ended", 2, 10s));
    if (GetParam().resetEveryMs) {
        // At 25 MB/s each way the transfers take about eight seconds.
        EXPECT_GE(resets(), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forward, Curl, testing::ValuesIn(kCases), nameOf);

// --- iperf3 ------------------------------------------------------------------------------

class Iperf : public testing::TestWithParam<Case> {};

// The totals of iperf3's JSON report (sum_sent and sum_received appear in
// its "end" section only), and the text of its error if any.
struct IperfResult {
    double sentBytes = 0, receivedBytes = 0;
    std::string error;
};

IperfResult parseIperf(const std::string& json) {
    IperfResult result;
    auto number = [&](const std::string& section) {
        const auto at = json.rfind("\"" + section + "\"");
        if (at == std::string::npos)
            return 0.0;
        const auto bytes = json.find("\"bytes\":", at);
        return bytes == std::string::npos ? 0.0 : std::stod(json.substr(bytes + 8));
    };
    const auto error = json.find("\"error\":");
    if (error != std::string::npos)
        result.error = json.substr(error, 120);
    result.sentBytes = number("sum_sent");
    result.receivedBytes = number("sum_received");
    return result;
}

TEST_P(Iperf, RunsBothWays) {
    const std::uint16_t serverPort = testkit::freePort();
    // -1: one test, then the server exits; each direction gets its own.
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "server to client (-R)" : "client to server");
        Process server({"/usr/bin/iperf3", "-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p",
                        std::to_string(serverPort)});
        ASSERT_TRUE(server.waitForOut("Server listening", 10s)) << server.describe();
        testkit::ConnectOptions options;
        options.links = GetParam().links;
        options.resetEveryMs = GetParam().resetEveryMs;
        Chain chain(serverPort, options);
        std::vector<std::string> argv = {"/usr/bin/iperf3",
                                         "-c",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(chain.port()),
                                         "-t",
                                         "3",
                                         "-J"};
        if (reverse)
            argv.push_back("-R");
        Process client(argv);
        ASSERT_EQ(client.waitExit(60s), 0) << client.describe() << "\n" << chain.describe();
        const IperfResult result = parseIperf(client.out());
        EXPECT_EQ(result.error, "");
        // Bytes still on their way when the test time ran out are counted
        // by the sender only; a lost or repeated byte breaks the test's own
        // control exchange, which shares the tunnel.
        EXPECT_GT(result.receivedBytes, 0.0) << client.out() << "\n" << chain.describe();
        EXPECT_LE(result.receivedBytes, result.sentBytes) << client.out();
        EXPECT_EQ(server.waitExit(10s), 0) << server.describe();
        if (GetParam().resetEveryMs) {
            EXPECT_GE(chain.connect.count("down: reset"), 2u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forward, Iperf, testing::ValuesIn(kCases), nameOf);

} // namespace
