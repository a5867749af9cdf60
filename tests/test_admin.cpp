// The admin listener (BRAID_ADMIN_ADDRESS) as operators meet it: a real
// Prometheus scraping braid while known traffic passes through HAProxy,
// curl against /metrics, /sessions and /healthz, pages of sessions read
// back by a strict JSON parser, settings refused at start, and admin
// clients that misbehave while a tunnel keeps echoing.
#include "admin.h"
#include "admin_pages.h"
#include "bounds.h"
#include "forwarding.h"
#include "frames.h"
#include "handover_state.h"
#include "json_writer.h"
#include "local_server.h"
#include "peer.h"
#include "proxy_header.h"
#include "server.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::BraidOptions;
using testkit::Link;
using testkit::text;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

using testkit::figureBecomes;
using testkit::metricsOf;

BraidOptions withAdmin(std::uint16_t adminPort, testkit::Process::Environment more = {}) {
    BraidOptions options;
    options.env = testkit::adminAddress(adminPort);
    options.env.emplace_back("BRAID_LOG", "sessions");
    options.env.insert(options.env.end(), more.begin(), more.end());
    return options;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sample scrape job of deploy/prometheus, pointed at this braid and made
// quick: a scrape every half second.
std::string scrapeConfig(std::uint16_t adminPort) {
    std::string config = readFile(BRAID_DEPLOY_DIR "/prometheus/braid.yml");
    const auto replace = [&config](const std::string& from, const std::string& to) {
        const std::size_t at = config.find(from);
        EXPECT_NE(at, std::string::npos) << from << " not in the sample scrape job";
        if (at != std::string::npos)
            config.replace(at, from.size(), to);
    };
    replace("'127.0.0.1:9162'", "'127.0.0.1:" + std::to_string(adminPort) + "'");
    replace("scrape_interval: 15s", "scrape_interval: 500ms\n    scrape_timeout: 500ms");
    return config;
}

// Every word of text that starts with prefix and goes on in lowercase
// letters and underscores.
std::set<std::string> wordsStarting(const std::string& text, const std::string& prefix) {
    std::set<std::string> words;
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
        std::size_t end = at + prefix.size();
        while (end < text.size() &&
               (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            ++end;
        words.insert(text.substr(at, end - at));
    }
    return words;
}

Bytes data(std::uint32_t session, std::uint32_t id, std::uint32_t last, const std::string& s) {
    return wire::dataFrame(session, id, last, reinterpret_cast<const std::uint8_t*>(s.data()),
                           s.size());
}

// --- the setting -----------------------------------------------------------------

struct AddressCase {
    std::string name;
    std::string value;
};
void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << "BRAID_ADMIN_ADDRESS=\"" << c.value << "\"";
}

class MalformedAdminAddress : public testing::TestWithParam<AddressCase> {};

// One line on standard error, status 2, nothing started: as any malformed
// setting.
TEST_P(MalformedAdminAddress, StopsBraidAtStart) {
    testkit::Process braid({testkit::braidBinary(), std::to_string(testkit::freePort())},
                           {{"BRAID_ADMIN_ADDRESS", GetParam().value}});
    ASSERT_EQ(braid.waitExit(10s), 2) << braid.describe();
    EXPECT_EQ(braid.err(), "Invalid BRAID_ADMIN_ADDRESS: \"" + GetParam().value +
                               "\" (an IPv4 address and a port, such as 127.0.0.1:9162)\n")
        << braid.describe();
    EXPECT_EQ(braid.out(), "") << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Admin, MalformedAdminAddress,
    testing::Values(AddressCase{"Empty", ""}, AddressCase{"PortOnly", "9162"},
                    AddressCase{"AddressOnly", "127.0.0.1"}, AddressCase{"NoPort", "127.0.0.1:"},
                    AddressCase{"PortZero", "127.0.0.1:0"},
                    AddressCase{"PortTooLarge", "127.0.0.1:65536"},
                    AddressCase{"PortNotANumber", "127.0.0.1:91x2"},
                    AddressCase{"NegativePort", "127.0.0.1:-1"},
                    AddressCase{"HostName", "localhost:9162"},
                    AddressCase{"ShortAddress", "127.1:9162"}, AddressCase{"Ipv6", "[::1]:9162"},
                    AddressCase{"TrailingSpace", "127.0.0.1:9162 "},
                    AddressCase{"TwoColons", "127.0.0.1::9162"}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// A taken admin port can never work either: refused at start, before the
// banner, rather than serving without the listener (or beside another
// braid, splitting the scrapes between them). Whoever holds the address: a
// plain socket, another braid's admin listener, braid-connect's
// --metrics-address; and braid-connect's --metrics-address refuses alike.
enum class Holder { Socket, Braid, Connect };
enum class Taker { Braid, Connect };

struct TakenCase {
    const char* name;
    Holder holder;
    Taker taker;
};
void PrintTo(const TakenCase& c, std::ostream* out) {
    *out << c.name;
}

class TakenAdminAddress : public testing::TestWithParam<TakenCase> {};

std::vector<std::string> connectOn(std::uint16_t metricsPort) {
    return {testkit::connectBinary(),
            "--listen",
            std::to_string(testkit::freePort()),
            "--app-port",
            "9",
            "--link",
            "127.0.0.1:9",
            "--metrics-address",
            "127.0.0.1:" + std::to_string(metricsPort)};
}

TEST_P(TakenAdminAddress, StopsTheSecondProgramAtStart) {
    const TakenCase& c = GetParam();
    std::unique_ptr<testkit::Listener> socket;
    std::unique_ptr<testkit::Process> holder;
    std::uint16_t port = 0;
    switch (c.holder) {
    case Holder::Socket:
        socket = std::make_unique<testkit::Listener>();
        port = socket->port();
        break;
    case Holder::Braid:
        port = testkit::freePort();
        holder = std::make_unique<Braid>(withAdmin(port));
        break;
    case Holder::Connect:
        port = testkit::freePort();
        holder = std::make_unique<testkit::Process>(connectOn(port));
        ASSERT_TRUE(holder->waitForOut("braid-connect: listening on", 10s)) << holder->describe();
        break;
    }
    if (holder) {
        ASSERT_EQ(testkit::httpRequest(port, "/healthz").status, 200) << holder->describe();
    }

    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto second = c.taker == Taker::Braid
                      ? std::make_unique<testkit::Process>(
                            std::vector<std::string>{testkit::braidBinary(),
                                                     std::to_string(testkit::freePort())},
                            testkit::adminAddress(port))
                      : std::make_unique<testkit::Process>(connectOn(port));
    ASSERT_EQ(second->waitExit(10s), 2) << second->describe();
    EXPECT_EQ(second->err(),
              c.taker == Taker::Braid
                  ? "Cannot listen on BRAID_ADMIN_ADDRESS " + address + ": Address already in use\n"
                  : "braid-connect: cannot listen on --metrics-address " + address +
                        ": Address already in use\n")
        << second->describe();
    EXPECT_EQ(second->out(), "") << second->describe();
    if (holder) {
        EXPECT_TRUE(holder->running()) << holder->describe();
        EXPECT_EQ(testkit::httpRequest(port, "/healthz").status, 200) << holder->describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Admin, TakenAdminAddress,
    testing::Values(TakenCase{"BraidAfterASocket", Holder::Socket, Taker::Braid},
                    TakenCase{"BraidAfterBraid", Holder::Braid, Taker::Braid},
                    TakenCase{"BraidAfterBraidConnect", Holder::Connect, Taker::Braid},
                    TakenCase{"BraidConnectAfterASocket", Holder::Socket, Taker::Connect},
                    TakenCase{"BraidConnectAfterBraid", Holder::Braid, Taker::Connect},
                    TakenCase{"BraidConnectAfterBraidConnect", Holder::Connect, Taker::Connect}),
    [](const testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

// --- the endpoints -----------------------------------------------------------------

struct RouteCase {
    std::string method;
    std::string path;
    int status;
    std::string type;     // Content-Type, when it matters
    std::string contains; // in the answer, headers included
};

TEST(AdminEndpoints, AnswerEachPathAndMethodAsDocumented) {
    const std::uint16_t adminPort = testkit::freePort();
    Braid braid(withAdmin(adminPort));
    ASSERT_TRUE(braid.waitFor("[Server] admin listener: http://127.0.0.1:" +
                                  std::to_string(adminPort) + " (/metrics, /sessions, /healthz)\n",
                              5s))
        << braid.describe();
    const std::vector<RouteCase> cases = {
        {"GET", "/healthz", 200, "text/plain; charset=utf-8", "\r\n\r\nok\n"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
         "braid_build_info{version=\"" BRAID_VERSION "\"} 1\n"},
        {"GET", "/metrics?anything=1", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
        {"GET", "/sessions", 200, "application/json", "{\"sessions\":[],\"live\":0,\"next\":null}"},
        {"GET", "/", 404, "", ""},
        {"GET", "/metrics/", 404, "", ""},
        {"GET", "/healthz/../metrics", 404, "", ""},
        {"POST", "/metrics", 405, "", "Allow: GET\r\n"},
        {"DELETE", "/healthz", 405, "", "Allow: GET\r\n"},
        {"PUT", "/nowhere", 404, "", ""},
        {"GET", "/sessions?limit=0", 400, "", ""},
        {"GET", "/sessions?limit=ten", 400, "", ""},
        {"GET", "/sessions?after=-1", 400, "", ""},
        {"GET", "/sessions?after=4294967296", 400, "", ""},
        {"GET", "/sessions?after=4294967295&limit=99999999", 200, "application/json",
         "{\"sessions\":[],"},
    };
    for (const auto& c : cases) {
        const auto answer =
            testkit::httpRequest(adminPort, c.path, c.method, {"-i", "--path-as-is"});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << "\n" << answer.body;
        if (!c.type.empty()) {
            EXPECT_EQ(answer.type, c.type) << c.method << " " << c.path;
        }
        EXPECT_NE(answer.body.find(c.contains), std::string::npos)
            << c.method << " " << c.path << ": no \"" << c.contains << "\" in\n"
            << answer.body;
    }
    EXPECT_EQ(testkit::promtoolProblems(metricsOf(adminPort)), "");
}

// The sample dashboard asks only for figures braid has.
TEST(AdminEndpoints, TheSampleDashboardNamesOnlyFiguresBraidExports) {
    const std::uint16_t adminPort = testkit::freePort();
    Braid braid(withAdmin(adminPort));
    const std::string exposition = metricsOf(adminPort);
    const auto dashboard = testkit::flatJson(readFile(BRAID_DEPLOY_DIR "/grafana/braid.json"));
    ASSERT_TRUE(dashboard.has_value()) << "the dashboard is not JSON";
    std::set<std::string> named;
    for (const auto& [key, value] : *dashboard)
        if (key.find("expr") != std::string::npos || key.find("query") != std::string::npos)
            for (const auto& metric : wordsStarting(value, "braid_"))
                named.insert(metric);
    EXPECT_GE(named.size(), 15u);
    for (const auto& metric : named)
        EXPECT_NE(exposition.find("# TYPE " + metric + " "), std::string::npos)
            << "the dashboard asks for " << metric << ", which braid does not export";
}

// The flag is the context's, and the page reads it at every request.
TEST(AdminPagesInProcess, HealthzAnswers503WhileStopping) {
    namespace http = boost::beast::http;
    Context context;
    const AdminPages pages(context, "1.2.3");
    const AdminRequest healthz(http::verb::get, "/healthz", 11);
    const AdminRequest metrics(http::verb::get, "/metrics", 11);

    EXPECT_EQ(pages.answer(healthz, 1).result(), http::status::ok);
    EXPECT_EQ(testkit::sampleOf(pages.answer(metrics, 1).body(), "braid_stopping"), 0.0);
    context.stopping = true; // as a stop or a handover's freeze sets it
    const AdminResponse answer = pages.answer(healthz, 1);
    EXPECT_EQ(answer.result(), http::status::service_unavailable);
    EXPECT_EQ(answer.body(), "stopping\n");
    EXPECT_EQ(testkit::sampleOf(pages.answer(metrics, 1).body(), "braid_stopping"), 1.0);
    EXPECT_EQ(
        testkit::sampleOf(pages.answer(metrics, 1).body(), "braid_build_info{version=\"1.2.3\"}"),
        1.0);
}

// --- JSON -----------------------------------------------------------------------------

struct StringCase {
    std::string name;
    std::string bytes;
    std::string json;
};

// Identities come from certificates: any bytes. Valid UTF-8 passes, the rest
// becomes U+FFFD, so that the page always parses.
TEST(JsonWriterStrings, EscapeWhatJsonNeedsAndReplaceWhatIsNotUtf8) {
    const std::vector<StringCase> cases = {
        {"Plain", "client-7", "\"client-7\""},
        {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"Controls", std::string("\x01\n\x1f\x7f", 4), "\"\\u0001\\u000a\\u001f\\u007f\""},
        {"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"TwoBytes", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"FourBytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"LoneContinuation", "\x80x", "\"\\ufffdx\""},
        {"NotUtf8", "\xff", "\"\\ufffd\""},
        {"CutShort", "a\xc3", "\"a\\ufffd\""},
        {"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"BeyondUnicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    JsonWriter all;
    all.beginArray();
    for (const auto& c : cases) {
        JsonWriter json;
        json.value(std::string_view(c.bytes));
        EXPECT_EQ(json.text(), c.json) << c.name;
        all.value(std::string_view(c.bytes));
    }
    all.endArray();
    EXPECT_TRUE(testkit::flatJson(all.text()).has_value()) << all.text();
    JsonWriter json;
    json.beginObject();
    json.key("a");
    json.beginArray();
    json.value(std::uint64_t{1});
    json.beginObject();
    json.endObject();
    json.null();
    json.endArray();
    json.key("b");
    json.value(true);
    json.key("c");
    json.value(1.5);
    json.endObject();
    EXPECT_EQ(json.text(), "{\"a\":[1,{},null],\"b\":true,\"c\":1.500}");
}

// --- /sessions ------------------------------------------------------------------------

class SessionsPage : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << testkit::describeShort(braid) << "\n";
    }

    std::map<std::string, std::string> page(const std::string& query) {
        const auto answer = testkit::httpRequest(adminPort, "/sessions" + query);
        EXPECT_EQ(answer.status, 200) << query;
        EXPECT_EQ(answer.type, "application/json") << query;
        auto flat = testkit::flatJson(answer.body);
        EXPECT_TRUE(flat.has_value()) << "not JSON:\n" << answer.body;
        return flat ? *flat : std::map<std::string, std::string>();
    }

    std::unique_ptr<Link> attach(std::uint32_t session, const Bytes& header) {
        auto link = std::make_unique<Link>(braid.port());
        link->send(header);
        link->send(wire::openFrame(session, local.port()));
        return link;
    }

    const std::uint16_t adminPort = testkit::freePort();
    LocalServer local{LocalMode::Script};
    Braid braid{withAdmin(adminPort)};
};

// Every live session once, in id order, in pages of at most the limit, with
// the cursor to the next; the figures of one session as its traffic moves
// them, and gone with its end; a certificate name with quotes, controls and
// bytes that are not UTF-8 comes back as valid JSON.
TEST_F(SessionsPage, ListsEverySessionOnceAndItsFiguresInBoundedPages) {
    std::vector<std::unique_ptr<Link>> links;
    const Bytes plain = wire::proxyHeaderV4({10, 0, 0, 9}, {127, 0, 0, 1}, 50000, 7162);
    std::set<std::uint32_t> opened;
    for (std::uint32_t id = 1000; id < 1023; ++id) {
        links.push_back(attach(id, plain));
        opened.insert(id);
    }
    ASSERT_TRUE(local.waitConnections(23, 10s));

    // Two links of a client with a verified certificate: its name is any bytes.
    const std::string name = std::string("a\"b\\c\x01", 6) + "\xc3\xa9\xff";
    const Bytes ssl =
        wire::sslTlv(wire::kSslClientTls | wire::kSslClientCertConn | wire::kSslClientCertSess, 0,
                     wire::tlv(wire::kSslSubtypeCn, bytesOf(name)));
    auto first = attach(
        5000,
        wire::withTlvs(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40000, 7162), ssl));
    ASSERT_TRUE(local.waitConnections(24, 10s));
    auto second = attach(
        5000,
        wire::withTlvs(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40001, 7162), ssl));
    opened.insert(5000);
    ASSERT_TRUE(braid.waitForCount("[Session 5000] addProxy", 2, 5s));

    // Pages of ten: 24 sessions in three pages, ids ascending, none twice.
    std::vector<std::uint32_t> seen;
    std::string query = "?limit=10";
    for (int pages = 0; pages < 10; ++pages) {
        auto flat = page(query);
        EXPECT_EQ(flat["live"], "24");
        std::size_t count = 0;
        while (flat.count("sessions." + std::to_string(count) + ".id"))
            seen.push_back(std::stoul(flat["sessions." + std::to_string(count++) + ".id"]));
        EXPECT_LE(count, 10u);
        if (flat["next"] == "null")
            break;
        EXPECT_EQ(flat["next"], std::to_string(seen.back()));
        query = "?limit=10&after=" + flat["next"];
    }
    EXPECT_EQ(seen, std::vector<std::uint32_t>(opened.begin(), opened.end()));
    EXPECT_EQ(page("?after=5000")["sessions.0.id"], "");

    // The session of the certificate: upstream payloads, downstream frames
    // not acknowledged (its links read nothing), a frame beyond a gap.
    first->send(data(5000, 1, 0, "hello"));
    first->send(data(5000, 2, 0, "world!"));
    ASSERT_TRUE(local.waitFrames(23, 2, 5s));
    ASSERT_TRUE(local.sendFrame(23, text("xyz")));
    ASSERT_TRUE(local.sendFrame(23, text("wxyz")));
    second->send(data(5000, 4, 0, "late"));
    // What the stores hold is counted as the budget counts it.
    const std::size_t unacknowledged =
        data(5000, 1, 0, "xyz").size() + data(5000, 2, 0, "wxyz").size() + 2 * bounds::kEntryCost;
    ASSERT_TRUE(figureBecomes(adminPort, "braid_unacknowledged_bytes", unacknowledged));
    ASSERT_TRUE(figureBecomes(adminPort, "braid_gap_frames", 1));

    auto flat = page("?after=4999&limit=1");
    const std::map<std::string, std::string> expected = {
        {"sessions.0.id", "5000"},
        {"sessions.0.identity", "\"a\\\"b\\\\c\\u0001\\u00e9\\ufffd\""},
        {"sessions.0.client", "\"192.168.1.20\""},
        {"sessions.0.local_port", std::to_string(local.port())},
        {"sessions.0.state", "\"open\""},
        {"sessions.0.linkless_seconds", "null"},
        {"sessions.0.link_count", "2"},
        {"sessions.0.links.0.client", "\"192.168.1.20:40000\""},
        {"sessions.0.links.0.following", "true"},
        {"sessions.0.links.1.client", "\"192.168.1.20:40001\""},
        {"sessions.0.upstream_bytes", "11"},
        {"sessions.0.downstream_bytes", "7"},
        {"sessions.0.unacknowledged_frames", "2"},
        {"sessions.0.unacknowledged_bytes", std::to_string(unacknowledged)},
        {"sessions.0.upstream_queued_frames", "1"},
        // the frame (its length and "late") and its bookkeeping
        {"sessions.0.upstream_queued_bytes", std::to_string(6 + bounds::kEntryCost)},
        {"sessions.0.gap_frames", "1"},
        {"sessions.0.local_read_held", "false"},
        {"next", "null"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(flat[key], value) << key;
    EXPECT_GT(std::stod(flat["sessions.0.age_seconds"]), 0.0);
    // Frames out on both links, none acknowledged: no round trip yet.
    for (const char* link : {"sessions.0.links.0.", "sessions.0.links.1."}) {
        EXPECT_EQ(flat[link + std::string("rtt_ms")], "null") << link;
        EXPECT_EQ(flat[link + std::string("min_rtt_ms")], "null") << link;
        EXPECT_EQ(flat[link + std::string("rtt_samples")], "0") << link;
    }

    // The gap fills, and its packet acknowledges both frames a while after
    // they went out on both links: each link's round trip is that while and
    // the little loopback adds. Nothing waits any more.
    const auto delay = 150ms;
    std::this_thread::sleep_for(delay);
    second->send(data(5000, 3, 2, "gap"));
    ASSERT_TRUE(local.waitFrames(23, 4, 5s));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_gap_frames", 0));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_unacknowledged_bytes", 0));
    // A link that comes now has no frame to carry: it times none.
    auto quiet = attach(
        5000,
        wire::withTlvs(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40003, 7162), ssl));
    ASSERT_TRUE(braid.waitForCount("[Session 5000] addProxy", 3, 5s));
    flat = page("?after=4999");
    EXPECT_EQ(flat["sessions.0.upstream_bytes"], "18");
    EXPECT_EQ(flat["sessions.0.upstream_queued_frames"], "0");
    for (const char* link : {"sessions.0.links.0.", "sessions.0.links.1."}) {
        EXPECT_EQ(flat[link + std::string("rtt_samples")], "1") << link;
        const double rtt = std::stod(flat[link + std::string("rtt_ms")]);
        const double least = std::chrono::duration<double, std::milli>(delay).count();
        EXPECT_GE(rtt, least) << link;
        EXPECT_LT(rtt, 500.0) << link;
        // The first sample is the least one.
        EXPECT_EQ(flat[link + std::string("min_rtt_ms")], flat[link + std::string("rtt_ms")])
            << link;
    }
    EXPECT_EQ(flat["sessions.0.links.2.client"], "\"192.168.1.20:40003\"");
    EXPECT_EQ(flat["sessions.0.links.2.rtt_ms"], "null");
    EXPECT_EQ(flat["sessions.0.links.2.min_rtt_ms"], "null");
    EXPECT_EQ(flat["sessions.0.links.2.rtt_samples"], "0");

    // A session without a live link says for how long.
    first.reset();
    second.reset();
    quiet.reset();
    ASSERT_TRUE(figureBecomes(adminPort, "braid_sessions_linkless", 1));
    flat = page("?after=4999");
    EXPECT_EQ(flat["sessions.0.link_count"], "0");
    EXPECT_NE(flat["sessions.0.linkless_seconds"], "null");

    // A link comes back and acknowledges a frame never sent: the session
    // ends, and what it held leaves the figures with it.
    auto third = attach(
        5000,
        wire::withTlvs(wire::proxyHeaderV4({192, 168, 1, 20}, {127, 0, 0, 1}, 40002, 7162), ssl));
    third->send(data(5000, 5, 99, "stranger"));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_sessions_ended_total{reason=\"incarnation\"}", 1));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_sessions", 23));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_unacknowledged_bytes", 0));
    EXPECT_TRUE(figureBecomes(adminPort, "braid_sessions_linkless", 0));
}

// --- a real Prometheus -------------------------------------------------------------------

class Scraped : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << testkit::describeShort(braid) << "\n"
                      << testkit::describeShort(prometheus) << "\n";
    }

    // The query has one series within 15 s and check holds for its value.
    template <class Check>
    ::testing::AssertionResult scrapedWhere(const std::string& expression, Check check) {
        std::string seen;
        if (prometheus.waitFor(expression, check, 15s, seen))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << expression << " is " << seen;
    }
    ::testing::AssertionResult scraped(const std::string& expression, double expected) {
        return scrapedWhere(expression, [expected](double value) { return value == expected; });
    }

    std::unique_ptr<tools::Peer> peer(std::uint32_t session, std::size_t links) {
        tools::PeerOptions options;
        options.port = haproxy.port();
        options.sessionId = session;
        options.localPort = local.port();
        options.links = links;
        // Pings keep the links open through Prometheus' first scrape (some
        // seconds away); none goes out before the wire bytes are read.
        options.pingInterval = 4000ms;
        auto peer = std::make_unique<tools::Peer>(options);
        peer->open();
        return peer;
    }

    const std::uint16_t adminPort = testkit::freePort();
    LocalServer local{LocalMode::Echo};
    Braid braid{withAdmin(adminPort)};
    // HAProxy checks braid as the sample configuration suggests: /healthz
    // on the admin port, every 200 ms, each check given 2 s (the machine
    // may be busy) and three failures before braid is taken for down.
    testkit::Haproxy haproxy{braid.port(),
                             "send-proxy-v2 check port " + std::to_string(adminPort) + " inter 200",
                             "    option httpchk GET /healthz\n    timeout check 2s\n"};
    testkit::Prometheus prometheus{scrapeConfig(adminPort)};
};

// Known traffic through HAProxy (which checks braid's /healthz): two
// sessions over three and two links, every packet sent on each. Prometheus,
// scraping twice a second, sees the sessions, the links, the payload each
// way once and on the wire once per link, the copies dropped; then a link
// closed by its client, a session ended when its client took the tail of a
// closed application, a local connection refused and a link cut at its
// queue limit.
TEST_F(Scraped, PrometheusSeesTheFiguresOfKnownTraffic) {
    constexpr std::size_t kPackets = 40;
    constexpr std::size_t kSize = 1000;
    auto three = peer(11, 3);
    ASSERT_TRUE(local.waitConnections(1, 10s));
    auto two = peer(12, 2);
    ASSERT_TRUE(local.waitConnections(2, 10s));
    for (std::size_t i = 0; i < kPackets; ++i) {
        three->send(Bytes(kSize, static_cast<std::uint8_t>(i)));
        two->send(Bytes(kSize, static_cast<std::uint8_t>(i + 1)));
    }
    for (std::size_t i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(three->receive(10s)) << "echo " << i;
        ASSERT_TRUE(two->receive(10s)) << "echo " << i;
    }
    // Every link brought the PROXY header, the open and every packet, and
    // no ping yet.
    const double frame = static_cast<double>(data(1, 1, 0, std::string(kSize, 'x')).size());
    const double header = 28 + static_cast<double>(wire::openFrame(11, local.port()).size());
    EXPECT_EQ(
        testkit::sampleOf(metricsOf(adminPort), "braid_wire_bytes_total{direction=\"upstream\"}"),
        5 * (header + kPackets * frame));

    ASSERT_TRUE(scraped("up{job=\"braid\"}", 1));
    EXPECT_TRUE(scraped("braid_build_info{version=\"" BRAID_VERSION "\"}", 1));
    EXPECT_TRUE(scraped("braid_sessions", 2));
    EXPECT_TRUE(scraped("braid_links", 5));
    EXPECT_TRUE(scraped("braid_payload_bytes_total{direction=\"upstream\"}", 2 * kPackets * kSize));
    EXPECT_TRUE(
        scraped("braid_payload_bytes_total{direction=\"downstream\"}", 2 * kPackets * kSize));
    EXPECT_TRUE(scraped("braid_data_packets_total{direction=\"upstream\"}", 5 * kPackets));
    EXPECT_TRUE(scraped("braid_duplicate_packets_total", 3 * kPackets));
    // The cost of redundancy: upstream, every packet on its session's two
    // or three links (and pings since); downstream, each echo once per link,
    // or less for a link that fell behind while another carried the
    // acknowledgement.
    EXPECT_TRUE(scrapedWhere("braid_wire_bytes_total{direction=\"upstream\"} / "
                             "braid_payload_bytes_total{direction=\"upstream\"}",
                             [&](double ratio) { return ratio >= 2.5 * frame / kSize; }));
    EXPECT_TRUE(scrapedWhere(
        "braid_wire_bytes_total{direction=\"downstream\"} / "
        "braid_payload_bytes_total{direction=\"downstream\"}",
        [&](double ratio) { return ratio >= frame / kSize && ratio <= 3 * frame / kSize; }));

    three->killLink(0, false);
    EXPECT_TRUE(scraped("braid_links_closed_total{reason=\"client_close\"}", 1));
    EXPECT_TRUE(scraped("braid_links", 4));

    // The application closes session 12 with echoes unacknowledged; the
    // client's next packet acknowledges them all and ends the session.
    local.close(1);
    ASSERT_TRUE(braid.waitFor("[Session 12] closing, ", 10s));
    two->send(text("ack"));
    ASSERT_TRUE(two->waitSessionEnd(10s));
    EXPECT_TRUE(scraped("braid_sessions_ended_total{reason=\"tail_acknowledged\"}", 1));
    EXPECT_TRUE(scraped("braid_sessions", 1));

    // A session for a port nothing listens on.
    {
        Link refused(braid.port());
        refused.sendProxyHeader();
        refused.send(wire::openFrame(13, testkit::freePort()));
        ASSERT_TRUE(braid.waitFor("Can't establish connection with local server", 10s));
    }
    EXPECT_TRUE(scraped("braid_local_connect_failures_total", 1));
    EXPECT_TRUE(scraped("braid_sessions_ended_total{reason=\"local_connect_failed\"}", 1));

    // A client that pings and never reads: the replies pass the link's
    // queue limit and the link is cut.
    Link stalled(braid.port());
    stalled.sendProxyHeader();
    Bytes pings;
    for (int i = 0; i < 4096; ++i) {
        const Bytes ping = wire::pingFrame();
        pings.insert(pings.end(), ping.begin(), ping.end());
    }
    for (int batch = 0; batch < 100 && !braid.count("write queue over limit"); ++batch)
        if (!stalled.trySend(pings, 10s))
            break;
    EXPECT_TRUE(scraped("braid_links_closed_total{reason=\"queue_limit\"}", 1));
    EXPECT_TRUE(scraped("braid_sessions", 1));

    // HAProxy's checks of /healthz passed throughout.
    EXPECT_EQ(haproxy.err().find(" is DOWN"), std::string::npos) << haproxy.describe();

    // What Prometheus reads passes promtool, and carries no session ids or
    // names as labels: only reasons, directions and the version.
    const std::string exposition = metricsOf(adminPort);
    EXPECT_EQ(testkit::promtoolProblems(exposition), "");
    std::set<std::string> labels;
    for (const auto& opening : wordsStarting(exposition, "{"))
        labels.insert(opening);
    EXPECT_EQ(labels, (std::set<std::string>{"{direction", "{reason", "{version"}));
}

// --- admin clients that misbehave ---------------------------------------------------------

// A session that echoes one packet at a time on a thread of its own: the
// longest round trip and any echo that did not come within 2 s.
class Echoer {
  public:
    Echoer(std::uint16_t braidPort, std::uint16_t localPort) {
        tools::PeerOptions options;
        options.port = braidPort;
        options.direct = true;
        options.sessionId = 21;
        options.localPort = localPort;
        options.links = 1;
        options.pingInterval = 0ms;
        peer = std::make_unique<tools::Peer>(options);
        peer->open();
        thread = std::thread([this] { run(); });
    }
    ~Echoer() { stop(); }
    void stop() {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    std::size_t echoes() const { return count; }
    std::size_t missed() const { return lost; }
    std::chrono::milliseconds longest() const { return std::chrono::milliseconds(worst.load()); }

  private:
    void run() {
        while (running) {
            const auto sent = Clock::now();
            peer->send(text("ping " + std::to_string(count)));
            if (!peer->receive(2s)) {
                ++lost;
                return;
            }
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
            if (took > worst)
                worst = took;
            ++count;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::unique_ptr<tools::Peer> peer;
    std::atomic<bool> running{true};
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> lost{0};
    std::atomic<long> worst{0};
    std::thread thread;
};

// The whole answer on a raw connection: what came before the peer closed.
std::string rawExchange(std::uint16_t port, const std::string& request) {
    Link link(port);
    link.trySend(bytesOf(request));
    const auto answer = link.readToClose(10s);
    return answer ? std::string(answer->begin(), answer->end()) : std::string("(not closed)");
}

// Malformed and oversize requests are answered 400 (or, past the size
// bound, may only be cut); clients that begin a request and never finish it
// hold every place until the timeout cuts them (unlike clients that send
// nothing, below); a thousand scrapes at once are served in turn. Meanwhile
// a session echoes throughout, and no echo waits on any of it.
TEST(AdminAbuse, MisbehavingAdminClientsDoNotDisturbATunnel) {
    const std::uint16_t adminPort = testkit::freePort();
    LocalServer local(LocalMode::Echo);
    Braid braid(withAdmin(adminPort));
    Echoer echoer(braid.port(), local.port());

    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"garbage", "HELLO THERE\r\n\r\n"},
        {"a body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
        {"a chunked body",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0"
         "\r\n\r\n"},
        {"a bad version", "GET /metrics HTTP/7.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& [what, request] : malformed) {
        const std::string answer = rawExchange(adminPort, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << what << ":\n" << answer;
    }
    const std::string oversize = rawExchange(
        adminPort, "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(oversize.empty() || oversize.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0)
        << oversize;

    // Every place taken by a request that never ends.
    std::vector<std::unique_ptr<Link>> slow;
    for (std::size_t i = 0; i < bounds::kAdminConnections; ++i) {
        slow.push_back(std::make_unique<Link>(adminPort));
        slow.back()->send(bytesOf("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    }
    const auto start = Clock::now();
    const auto health = testkit::httpRequest(adminPort, "/healthz");
    const auto waited = Clock::now() - start;
    EXPECT_EQ(health.status, 200);
    // It was served once the timeout had cut the slow ones, not before.
    EXPECT_GE(waited, 4s);
    for (auto& link : slow)
        EXPECT_TRUE(link->waitClosed(5s)) << "a slow admin client is still connected";

    // A thousand scrapes at once: each is served, in turn.
    std::vector<std::unique_ptr<Link>> scrapes;
    for (int i = 0; i < 1000; ++i) {
        scrapes.push_back(std::make_unique<Link>(adminPort));
        scrapes.back()->send(
            bytesOf("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    std::size_t served = 0;
    for (auto& link : scrapes) {
        const auto answer = link->readToClose(30s);
        const std::string text = answer ? std::string(answer->begin(), answer->end()) : "";
        if (text.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
            text.find("\nbraid_sessions 1\n") != std::string::npos)
            ++served;
    }
    EXPECT_EQ(served, 1000u);
    EXPECT_TRUE(figureBecomes(adminPort, "braid_admin_connections", 1));

    echoer.stop();
    EXPECT_EQ(echoer.missed(), 0u);
    EXPECT_GT(echoer.echoes(), 100u);
    // A stall behind any admin client would show as seconds.
    EXPECT_LT(echoer.longest(), 1000ms);
    EXPECT_TRUE(braid.running());
}

// --- clients that send nothing ------------------------------------------------------------

// An operators' listener on a free port: braid's admin address, or
// braid-connect's --metrics-address (the same listener).
struct ListenerCase {
    std::string name;
    std::function<std::unique_ptr<testkit::Process>(std::uint16_t port)> start;
};
void PrintTo(const ListenerCase& c, std::ostream* out) {
    *out << c.name;
}

const ListenerCase kListeners[] = {
    {"BraidAdminAddress",
     [](std::uint16_t port) -> std::unique_ptr<testkit::Process> {
         return std::make_unique<Braid>(withAdmin(port));
     }},
    {"ConnectMetricsAddress",
     [](std::uint16_t port) -> std::unique_ptr<testkit::Process> {
         testkit::ConnectOptions options;
         options.links = 1;
         options.extra = {"--metrics-address", "127.0.0.1:" + std::to_string(port)};
         return std::make_unique<testkit::Connect>(testkit::freePort(), testkit::freePort(),
                                                   options);
     }},
};

class IdleClients : public testing::TestWithParam<ListenerCase> {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << testkit::describeShort(*program) << "\n";
    }

    // One health check as HAProxy's httpchk makes it, given 2 s: answered
    // 200 and ok in time.
    bool healthy() const {
        const auto answer = testkit::httpRequest(port, "/healthz", "GET", {"--max-time", "2"});
        return answer.status == 200 && answer.body == "ok\n";
    }
    void openIdle(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            idle.push_back(std::make_unique<Link>(port));
    }

    const std::uint16_t port = testkit::freePort();
    std::unique_ptr<testkit::Process> program = GetParam().start(port);
    // Connections that send nothing, kept open by the test.
    std::vector<std::unique_ptr<Link>> idle;
};

// More clients that send nothing than the listener has places, then three
// more before each of fifteen health checks: every check is answered in
// time, since a newcomer takes the place of a client that has sent nothing.
TEST_P(IdleClients, HealthChecksPassWhileClientsThatSendNothingHoldEveryPlace) {
    openIdle(bounds::kAdminConnections + 16);
    EXPECT_TRUE(healthy());
    std::size_t passed = 0;
    for (int check = 0; check < 15; ++check) {
        openIdle(3);
        passed += healthy();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(passed, 15u);
    EXPECT_TRUE(program->running());
}

// A connection waits a second at most for the first byte of a request:
// after its accept, and after an answer on a kept-alive connection.
TEST_P(IdleClients, AConnectionThatSendsNothingIsClosedAtTheFirstByteLimit) {
    // Milliseconds from now until the listener closes the link.
    const auto closedAfter = [](Link& link) -> long {
        const auto start = Clock::now();
        if (!link.waitClosed(10s))
            return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    Link silent(port);
    const long silentFor = closedAfter(silent);
    Link kept(port);
    kept.send(bytesOf("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.readExact(15, 5s)); // "HTTP/1.1 200 OK"
    const long keptFor = closedAfter(kept);
    const long limit = std::chrono::milliseconds(bounds::kAdminFirstByte).count();
    for (const long took : {silentFor, keptFor}) {
        EXPECT_GE(took, limit - 100) << "closed before the limit";
        EXPECT_LE(took, limit + 1500) << "closed after " << took << " ms, or not at all (-1)";
    }
}

INSTANTIATE_TEST_SUITE_P(Admin, IdleClients, testing::ValuesIn(kListeners),
                         [](const testing::TestParamInfo<ListenerCase>& info) {
                             return info.param.name;
                         });

// --- health through a handover --------------------------------------------------------------

// A copy of braid in a directory of its own, replaced on disk the way a
// package upgrade replaces it; the processes a handover starts are reaped
// by the test, and the one serving at the end is killed.
class ReplacedBinary {
  public:
    ReplacedBinary() {
        static const bool reaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        EXPECT_TRUE(reaper);
        char pattern[] = "/tmp/braid-admin-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        place(readFile(testkit::braidBinary()));
    }
    ~ReplacedBinary() {
        if (successor > 0) {
            ::kill(successor, SIGKILL);
            ::waitpid(successor, nullptr, 0);
        }
        std::remove(path().c_str());
        ::rmdir(directory.c_str());
    }
    std::string path() const { return directory + "/braid"; }
    void place(const std::string& content) {
        const std::string next = directory + "/next";
        std::ofstream(next, std::ios::binary) << content;
        ::chmod(next.c_str(), 0755);
        ASSERT_EQ(::rename(next.c_str(), path().c_str()), 0);
    }
    // The process a handover moved the sessions to, named by the old one.
    void tookOver(const std::string& log) {
        const auto lines = testkit::linesWith(log, "sessions moved to process ");
        ASSERT_FALSE(lines.empty());
        successor =
            static_cast<pid_t>(std::stol(lines.back().substr(lines.back().find("process ") + 8)));
    }

  private:
    std::string directory;
    pid_t successor = -1;
};

// A handover freezes braid's strand while the state passes. Here the new
// binary says go and exits two seconds later, having taken nothing, so the
// freeze lasts two seconds: every health check meanwhile is answered at
// once, 503 and stopping, even once scrapes that wait for the strand hold
// every page place and more clients than there are places send nothing;
// the scrapes are answered once the handover has failed and braid serves
// on, and so is /healthz, with 200. Then braid itself takes over, and the
// new process answers 200 on the same address.
TEST(AdminHandover, HealthzAnswers503DuringTheFreezeAnd200Around) {
    ReplacedBinary binary;
    const std::uint16_t adminPort = testkit::freePort();
    Braid braid(binary.path(), withAdmin(adminPort));
    EXPECT_EQ(testkit::httpRequest(adminPort, "/healthz").status, 200);

    binary.place("#!/bin/sh\nhead -c " + std::to_string(wire::kStateHeaderSize) +
                 " <&3 >/dev/null\nprintf G >&3\nsleep 2\nexit 4\n");
    ::kill(braid.pid(), SIGUSR2);
    std::vector<int> statuses;
    std::string unexpected;
    std::vector<std::unique_ptr<Link>> scrapes, idle;
    const auto deadline = Clock::now() + 15s;
    while (!braid.count("[Server] handover failed: ") && Clock::now() < deadline) {
        const auto answer = testkit::httpRequest(adminPort, "/healthz", "GET", {"--max-time", "1"});
        statuses.push_back(answer.status);
        if (answer.status == 503 && answer.body != "stopping\n")
            unexpected = answer.body;
        if (answer.status == 503 && scrapes.empty()) {
            for (std::size_t i = 0; i < bounds::kAdminPages + 2; ++i) {
                scrapes.push_back(std::make_unique<Link>(adminPort));
                scrapes.back()->send(bytesOf("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
            }
            for (std::size_t i = 0; i < bounds::kAdminConnections; ++i)
                idle.push_back(std::make_unique<Link>(adminPort));
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(braid.waitFor("[Server] handover failed: the new process exited with status 4", 5s))
        << testkit::describeShort(braid);
    EXPECT_GT(std::count(statuses.begin(), statuses.end(), 503), 0) << "no 503 during the freeze";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 0)
        << "health checks went unanswered during the freeze";
    EXPECT_EQ(unexpected, "");
    EXPECT_FALSE(scrapes.empty()) << "no 503 to start the scrapes at";
    for (auto& scrape : scrapes) {
        const auto status = scrape->readExact(15, 5s);
        EXPECT_EQ(status ? std::string(status->begin(), status->end()) : "(none)",
                  "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(testkit::httpRequest(adminPort, "/healthz").status, 200);
    EXPECT_EQ(testkit::sampleOf(metricsOf(adminPort), "braid_stopping"), 0.0);

    binary.place(readFile(testkit::braidBinary()));
    ::kill(braid.pid(), SIGUSR2);
    ASSERT_TRUE(braid.waitFor("[Server] took over ", 10s)) << testkit::describeShort(braid);
    binary.tookOver(braid.err());
    EXPECT_EQ(braid.exitStatus(10s), 0) << testkit::describeShort(braid);
    const auto answer = testkit::httpRequest(adminPort, "/healthz");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok\n");
}

} // namespace
