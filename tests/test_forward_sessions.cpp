// The course of a forwarded session, every part a real process on loopback
// (braid-connect -> HAProxy -> braid -> braid-forward -> backend): an
// interactive exchange with socat's echo, the ends of the two streams in
// both orders, a backend that cannot be reached, the client's address
// announced to a backend behind HAProxy's accept-proxy, braid restarted
// under a session, sessions opened again by a late link, the memory
// braid-connect and braid-forward hold when one end stops reading, and
// braid-connect's figures on --metrics-address against the traffic it carried.
#include "address.h"
#include "admin.h"
#include "forwarding.h"
#include "frames.h"
#include "net.h"
#include "proxy_header.h"
#include "stream_protocol.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::figureBecomes;
using testkit::Link;
using testkit::metricsOf;
using testkit::Process;
using wire::Bytes;

constexpr auto kWait = 10s;

// braid-connect's --metrics-address on a free port of loopback.
std::vector<std::string> metricsAt(std::uint16_t port) {
    return {"--metrics-address", "127.0.0.1:" + std::to_string(port)};
}

// One series of a page; -1 when it is absent.
double figure(const std::string& page, const std::string& series) {
    return testkit::sampleOf(page, series).value_or(-1);
}

// The sum of a counter's series by reason.
double total(const std::string& page, const std::string& name) {
    double sum = 0;
    for (std::size_t at = page.find("\n" + name + "{"); at != std::string::npos;
         at = page.find("\n" + name + "{", at + 1))
        sum += std::stod(page.substr(page.find(' ', at) + 1));
    return sum;
}

// socat -d -d TCP-LISTEN:<port>,fork <address>: a new `address` (PIPE: an
// echo) for every connection.
class Socat : public Process {
  public:
    explicit Socat(const std::string& address, std::uint16_t port = testkit::freePort())
        : Process({"/usr/bin/socat", "-d", "-d",
                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                   address}),
          listenPort(port) {
        if (!waitFor("listening on", kWait))
            throw std::runtime_error("socat did not listen\n" + describe());
    }
    std::uint16_t port() const { return listenPort; }

  private:
    std::uint16_t listenPort;
};

// A backend in the test: accepts one connection on 127.0.0.1 and hands it to
// body on a thread of its own; body should give up once stop is set.
class OneConnection {
  public:
    using Body = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit OneConnection(Body body) {
        std::string error;
        listener = tools::listenLoopback(0, listenPort, error);
        if (listener < 0)
            throw std::runtime_error(error);
        thread = std::thread([this, body = std::move(body)] {
            while (!stop && fd < 0) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
            if (fd >= 0)
                body(fd, stop);
        });
    }
    ~OneConnection() {
        stop = true;
        thread.join();
        tools::closeSocket(fd, false);
        ::close(listener);
    }
    std::uint16_t port() const { return listenPort; }
    bool accepted() const { return fd >= 0; }

  private:
    int listener = -1;
    std::uint16_t listenPort = 0;
    std::atomic<int> fd{-1};
    std::atomic<bool> stop{false};
    std::thread thread;
};

testkit::ConnectOptions links(std::size_t n) {
    testkit::ConnectOptions options;
    options.links = n;
    return options;
}

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Sends text and reads its echo; what came back (empty at the deadline).
std::string echoOf(Link& client, const std::string& text) {
    client.send(bytes(text));
    const Bytes echoed = client.readExact(text.size(), kWait).value_or(Bytes{});
    return std::string(echoed.begin(), echoed.end());
}

std::string describeAll(const Chain& chain, const Process& backend) {
    return chain.describe() + "\n" + backend.describe();
}

// --- an interactive exchange -------------------------------------------------------------

struct Case {
    std::size_t links;
    int resetEveryMs;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.links << " links, reset every " << c.resetEveryMs << " ms";
}

class Interactive : public testing::TestWithParam<Case> {};

// Like a terminal session: one short message at a time, each echoed before
// the next goes, for longer than a link reset's interval. Then the client
// ends its stream and the end travels all the way: socat sees it, closes,
// and the client's connection closes after the last echo. braid-connect's
// figures count every byte once each way, every message on each link, the
// copies braid's fan-out brings, and the links reset and back.
TEST_P(Interactive, EchoesEveryMessageThenEndsWithTheClient) {
    Socat echo("PIPE");
    const std::uint16_t metricsPort = testkit::freePort();
    const std::size_t links = GetParam().links;
    const bool resets = GetParam().resetEveryMs > 0;
    testkit::ConnectOptions options;
    options.links = links;
    options.resetEveryMs = GetParam().resetEveryMs;
    options.extra = metricsAt(metricsPort);
    Chain chain(echo.port(), options);

    Link client(chain.port());
    double carried = 0;
    // At least 400 messages, and for 2.5 s (two or three resets) at least.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + 2500ms;
    for (int i = 0; i < 5000 && (i < 400 || std::chrono::steady_clock::now() < until); ++i) {
        const Bytes message = bytes("keystroke " + std::to_string(i) + std::string(i % 50, '.'));
        client.send(message);
        const auto echoed = client.readExact(message.size(), kWait);
        ASSERT_TRUE(echoed) << "no echo of message " << i << "\n" << describeAll(chain, echo);
        ASSERT_EQ(*echoed, message) << "message " << i;
        carried += static_cast<double>(message.size());
        std::this_thread::sleep_for(4ms);
    }
    if (GetParam().resetEveryMs) {
        EXPECT_GE(chain.connect.count("down: reset"), 2u);
    }

    // Each reset is counted before it is logged, and resets go on meanwhile.
    const std::size_t resetLines = chain.connect.count("down: reset");
    // The last echo's write completes in a handler after the client has it.
    EXPECT_TRUE(figureBecomes(
        metricsPort, "braid_connect_payload_bytes_total{direction=\"downstream\"}", carried));
    const std::string page = metricsOf(metricsPort);
    EXPECT_EQ(testkit::promtoolProblems(page), "");
    EXPECT_EQ(figure(page, "braid_connect_sessions"), 1) << page;
    EXPECT_EQ(figure(page, "braid_connect_links_configured"), links) << page;
    EXPECT_EQ(figure(page, "braid_connect_payload_bytes_total{direction=\"upstream\"}"), carried);
    // A short message's frame header is some 20 bytes: the wire carries each
    // message on every live link and a half again.
    EXPECT_GE(figure(page, "braid_connect_wire_bytes_total{direction=\"upstream\"}"),
              links * carried)
        << page;
    EXPECT_GT(figure(page, "braid_connect_wire_bytes_total{direction=\"downstream\"}"), carried);
    const double copies = figure(page, "braid_connect_duplicate_frames_total");
    EXPECT_GT(figure(page, "braid_connect_data_frames_total{direction=\"downstream\"}"), copies);
    if (links > 1) {
        EXPECT_GT(copies, 0) << page;
    } else if (!resets) {
        EXPECT_EQ(copies, 0) << page;
    }
    const double reconnects = figure(page, "braid_connect_link_reconnects_total");
    if (resets) {
        EXPECT_GE(figure(page, "braid_connect_link_failures_total{reason=\"trial_reset\"}"),
                  resetLines)
            << page;
        EXPECT_GE(reconnects, 1) << page;
        EXPECT_LE(reconnects, total(page, "braid_connect_link_failures_total")) << page;
    } else {
        EXPECT_TRUE(figureBecomes(metricsPort, "braid_connect_links_up", links));
        EXPECT_EQ(reconnects, 0) << page;
        EXPECT_EQ(total(page, "braid_connect_link_failures_total"), 0) << page;
    }

    client.shutdownWrite();
    const auto rest = client.readToClose(kWait);
    ASSERT_TRUE(rest) << "the client's connection stayed open\n" << describeAll(chain, echo);
    EXPECT_TRUE(rest->empty());
    EXPECT_FALSE(client.wasReset()) << describeAll(chain, echo);
    EXPECT_TRUE(chain.forward.waitFor("closed: both streams ended", kWait));
    // By braid's session end, or (a reset just then) by the session braid
    // opens again for the link that lost it.
    EXPECT_TRUE(chain.connect.waitFor("] ended: ", kWait));
    EXPECT_TRUE(chain.braid.waitFor("] terminate", kWait));
    EXPECT_TRUE(figureBecomes(metricsPort, "braid_connect_sessions", 0));
    EXPECT_TRUE(figureBecomes(metricsPort, "braid_connect_links_up", 0));
    EXPECT_EQ(figure(metricsOf(metricsPort), "braid_connect_sessions_opened_total"), 1);
    if (!resets) {
        EXPECT_EQ(figure(metricsOf(metricsPort),
                         "braid_connect_sessions_ended_total{reason=\"braid_ended\"}"),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(Forward, Interactive,
                         testing::Values(Case{1, 0}, Case{3, 0}, Case{1, 1000}, Case{3, 1000}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.links) + "Links" +
                                    (info.param.resetEveryMs ? "ResetEverySecond" : "");
                         });

// --- the ends of a session ---------------------------------------------------------------

// The backend speaks first and closes: the client gets every byte, then the
// end of the stream; when it closes too, the session ends everywhere.
TEST(ForwardEnds, BackendClosingFirstEndsTheClientsStreamAfterItsData) {
    testkit::TempFile file(3u << 20, 7);
    Socat source("EXEC:cat " + file.path());
    Chain chain(source.port());

    Link client(chain.port());
    const auto received = client.readToClose(kWait);
    ASSERT_TRUE(received) << describeAll(chain, source);
    std::ifstream in(file.path(), std::ios::binary);
    const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received->size(), expected.size());
    EXPECT_TRUE(*received == expected) << "the stream differs";
    // The session ends once the client has ended its side too.
    EXPECT_FALSE(chain.forward.waitFor("closed:", 200ms));
    client.shutdownWrite();
    EXPECT_TRUE(chain.forward.waitFor("closed: both streams ended", kWait)) << chain.describe();
}

// A client that resets its connection: braid-forward resets the backend's,
// the session ends.
TEST(ForwardEnds, ClientResetResetsTheBackend) {
    std::atomic<bool> backendSawEnd{false};
    OneConnection backend([&](int fd, const std::atomic<bool>& stop) {
        std::uint8_t chunk[4096];
        while (!stop) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                backendSawEnd = true;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    Chain chain(backend.port());
    {
        Link client(chain.port());
        client.send(bytes("some bytes"));
        ASSERT_TRUE(testkit::eventually([&] { return backend.accepted(); }, kWait));
        client.reset();
    }
    EXPECT_TRUE(chain.connect.waitFor("client connection failed", kWait)) << chain.describe();
    EXPECT_TRUE(chain.forward.waitFor("closed: the client's connection failed", kWait))
        << chain.describe();
    EXPECT_TRUE(testkit::eventually([&] { return backendSawEnd.load(); }, kWait));
    EXPECT_TRUE(chain.connect.waitFor("ended: session ended by braid", kWait));
}

// braid-forward cannot reach its backend: the session ends at once and the
// client's connection is reset.
TEST(ForwardEnds, UnreachableBackendResetsTheClient) {
    const std::uint16_t closed = testkit::freePort();
    Chain chain(closed);
    Link client(chain.port());
    client.send(bytes("hello?"));
    EXPECT_TRUE(client.waitClosed(kWait)) << chain.describe();
    EXPECT_TRUE(client.wasReset());
    EXPECT_TRUE(
        chain.forward.waitFor("cannot connect to 127.0.0.1:" + std::to_string(closed), kWait));
    EXPECT_TRUE(chain.connect.waitFor("ended: session ended by braid", kWait));
}

// --- the client's address ----------------------------------------------------------------

// HAProxy with accept-proxy in front of an echo, logging the address each
// connection announces.
class AcceptProxy : public Process {
  public:
    static std::string configFile(std::uint16_t port, std::uint16_t backend) {
        const std::string file = "/tmp/braid-accept-proxy-" + std::to_string(port) + ".cfg";
        std::ofstream cfg(file);
        cfg << "global\n"
               "    log stdout format raw local0 info\n"
               "defaults\n"
               "    mode tcp\n"
               "    log global\n"
               "    timeout connect 5s\n"
               "    timeout client 60s\n"
               "    timeout server 60s\n"
               "frontend announced\n"
               "    bind 127.0.0.1:"
            << port
            << " accept-proxy\n"
               "    log-format \"announced client %ci:%cp\"\n"
               "    default_backend echo\n"
               "backend echo\n"
               "    server echo 127.0.0.1:"
            << backend << "\n";
        return file;
    }
    AcceptProxy(std::uint16_t backend, std::uint16_t port = testkit::freePort())
        : Process({testkit::haproxyBinary(), "-db", "-f", configFile(port, backend)}),
          listenPort(port) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!listensOn(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    ~AcceptProxy() override { ::unlink(configFile(listenPort, 0).c_str()); }
    std::uint16_t port() const { return listenPort; }

  private:
    std::uint16_t listenPort;
};

TEST(ForwardProxyV2, TheBackendSeesTheClientsAddress) {
    Socat echo("PIPE");
    AcceptProxy announced(echo.port());
    // The links leave from 127.0.0.7: that is the client HAProxy announces
    // to braid, and braid-forward to the backend.
    testkit::ConnectOptions options;
    options.bind = "127.0.0.7";
    Chain chain(announced.port(), options, true);

    Link client(chain.port());
    client.send(bytes("who am I?"));
    const auto echoed = client.readExact(9, kWait);
    ASSERT_TRUE(echoed) << describeAll(chain, announced);
    EXPECT_EQ(*echoed, bytes("who am I?"));
    client.shutdownWrite();
    ASSERT_TRUE(client.waitClosed(kWait));
    EXPECT_TRUE(announced.waitForOut("announced client 127.0.0.7:0", kWait))
        << describeAll(chain, announced);
    EXPECT_TRUE(chain.forward.waitFor("session from 127.0.0.7", kWait));
}

// curl through braid-connect, whose links leave from ::1 to HAProxy on [::1]:
// with BRAID_CLIENT_ADDRESS=proxy-v2 braid tells braid-forward the IPv6
// client and its port, and braid-forward's --send-proxy-v2 tells the backend.
TEST(ForwardProxyV2, AnIpv6ClientReachesTheBackendWhole) {
    testkit::TempFile file(200000, 3);
    testkit::HttpBackend web(testkit::freePort(), file.directory());
    AcceptProxy announced(web.port());
    testkit::Braid braid(testkit::BraidOptions{{{"BRAID_CLIENT_ADDRESS", "proxy-v2"}}});
    const std::uint16_t front = testkit::freePort();
    testkit::Haproxy haproxy(
        testkit::Haproxy::configFor(braid.port(), {"[::1]:" + std::to_string(front)}), {front});
    testkit::Forward forward(announced.port(), true);
    testkit::ConnectOptions options;
    options.links = 2;
    options.host = "[::1]";
    options.bind = "::1";
    testkit::Connect connect(front, forward.port(), options);

    std::string body;
    ASSERT_EQ(
        testkit::curl({"-o", file.path() + ".got",
                       "http://127.0.0.1:" + std::to_string(connect.port()) + "/" + file.name()},
                      body),
        0);
    EXPECT_EQ(testkit::compareFiles(file.path(), file.path() + ".got"), "");
    // The port braid logged for the session's client is the one announced.
    ASSERT_TRUE(braid.waitFor("] client address: [::1]:", kWait)) << braid.describe();
    const std::string log = braid.err();
    const auto at = log.find("] client address: [::1]:") + 24;
    const std::string port = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(port, "0");
    EXPECT_TRUE(announced.waitForOut("announced client ::1:" + port, kWait))
        << announced.describe() << "\n"
        << forward.describe();
    EXPECT_TRUE(forward.waitFor("session from ::1", kWait));
}

// --- links straight to braid, stopping, giving up ------------------------------------------

// Without HAProxy, braid-connect writes the PROXY header itself.
TEST(ForwardLinks, DirectLinksCarryTheSession) {
    Socat echo("PIPE");
    testkit::Braid braid;
    testkit::Forward forward(echo.port());
    testkit::ConnectOptions options;
    options.direct = true;
    testkit::Connect connect(braid.port(), forward.port(), options);
    Link client(connect.port());
    EXPECT_EQ(echoOf(client, "straight"), "straight") << connect.describe() << "\n"
                                                      << braid.describe();
    EXPECT_TRUE(braid.waitForCount("] addProxy", 3, kWait));
}

// --metrics-address answers GET /metrics and /healthz only, and a scraper
// that keeps its connection open does not hold braid-connect up when it is
// told to stop.
TEST(ForwardMetrics, AnswersMetricsAndHealthOnlyAndStopsWithAScraperConnected) {
    const std::uint16_t metricsPort = testkit::freePort();
    testkit::ConnectOptions options;
    options.links = 2;
    options.extra = metricsAt(metricsPort);
    testkit::Connect connect(testkit::freePort(), testkit::freePort(), options);
    ASSERT_TRUE(connect.waitForOut("braid-connect: metrics on http://127.0.0.1:" +
                                       std::to_string(metricsPort) + " (/metrics, /healthz)\n",
                                   kWait))
        << connect.describe();
    const struct {
        const char* method;
        const char* path;
        int status;
        std::string contains;
    } cases[] = {
        {"GET", "/metrics", 200, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"},
        {"GET", "/metrics", 200, "\nbraid_connect_links_configured 2\n"},
        {"GET", "/healthz", 200, "\r\n\r\nok\n"},
        {"GET", "/sessions", 404, "not found: try /metrics or /healthz\n"},
        {"GET", "/", 404, ""},
        {"POST", "/metrics", 405, "Allow: GET\r\n"},
    };
    for (const auto& c : cases) {
        const auto answer = testkit::httpRequest(metricsPort, c.path, c.method, {"-i"});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        EXPECT_NE(answer.body.find(c.contains), std::string::npos)
            << c.method << " " << c.path << ": no \"" << c.contains << "\" in\n"
            << answer.body;
    }
    EXPECT_EQ(testkit::promtoolProblems(metricsOf(metricsPort)), "");

    Link scraper(metricsPort);
    scraper.send(bytes("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(scraper.readExact(15, kWait)); // "HTTP/1.1 200 OK"
    ::kill(connect.pid(), SIGTERM);
    // Well within the 5 s an idle scraper is given.
    EXPECT_EQ(connect.waitExit(2s), 0) << connect.describe();
    EXPECT_TRUE(scraper.waitClosed(kWait));
}

// braid-connect told to stop: each session tells braid-forward to reset its
// backend connection, its links leave and close, the client's connection is
// reset, and the process ends.
TEST(ForwardLinks, StoppingAbortsEachSessionAndLeaves) {
    Socat echo("PIPE");
    Chain chain(echo.port());
    Link client(chain.port());
    ASSERT_EQ(echoOf(client, "hello"), "hello") << chain.describe();
    // The echo needs one link; the other two may still be on their way.
    ASSERT_TRUE(chain.braid.waitForCount("] addProxy", 3, kWait)) << chain.describe();
    ::kill(chain.connect.pid(), SIGTERM);
    EXPECT_EQ(chain.connect.waitExit(kWait), 0) << chain.describe();
    EXPECT_TRUE(client.waitClosed(kWait));
    EXPECT_TRUE(client.wasReset());
    EXPECT_TRUE(chain.forward.waitFor("closed: the client's connection failed", kWait))
        << chain.describe();
    // Every link closed once its last frames had gone. (Whether braid reads
    // a leave before the Abort has ended the session is a race: what each
    // link says is checked without braid below.)
    EXPECT_TRUE(testkit::eventually(
        [&] {
            std::size_t closed = 0;
            for (const auto& line : testkit::linesWith(chain.braid.err(), "onHeader error: "))
                closed += line.rfind("[Proxy ", 0) == 0;
            return closed >= 3;
        },
        kWait))
        << chain.describe();
}

// What a direct link says next, pings left out: "open", "leave", "data N:
// <stream kind>", "end of stream", "reset", or "nothing" at the deadline.
std::string nextWord(Link& link) {
    static const char* const kKinds[] = {"?", "Data", "End", "Abort", "Nop", "Hello"};
    for (;;) {
        const auto frame = link.readFrame(kWait);
        if (!frame)
            return !link.waitClosed(0ms) ? "nothing" : link.wasReset() ? "reset" : "end of stream";
        const std::uint8_t* packet = frame->data() + wire::kLengthSize;
        const std::size_t length = frame->size() - wire::kLengthSize;
        if (length < wire::kHeaderSize)
            return "a frame of " + std::to_string(length) + " bytes";
        const wire::PacketHeader header = wire::readPacketHeader(packet);
        switch (wire::classify(header)) {
        case wire::Kind::Ping:
            continue;
        case wire::Kind::Open:
            return "open";
        case wire::Kind::Leave:
            return "leave";
        case wire::Kind::Data:
            break;
        }
        const std::uint8_t kind =
            length > wire::kDataHeaderSize ? packet[wire::kDataHeaderSize] : 0;
        return "data " + std::to_string(header.packetId) + ": " +
               (length == wire::kDataHeaderSize ? "empty"
                : kind < std::size(kKinds)      ? kKinds[kind]
                                                : std::to_string(kind));
    }
}

// The same stop read by a stand-in for braid on direct links: each link
// sends what the session stored, then the Abort, then a leave, and ends its
// stream only then.
TEST(ForwardLinks, StoppingLinksSayTheAbortAndALeaveLast) {
    testkit::Listener braid;
    testkit::ConnectOptions options;
    options.direct = true;
    testkit::Connect connect(braid.port(), testkit::freePort(), options);
    Link client(connect.port());
    std::vector<std::unique_ptr<Link>> links;
    for (std::size_t i = 0; i < options.links; ++i) {
        links.push_back(braid.accept(kWait));
        ASSERT_TRUE(links.back()) << connect.describe();
        ASSERT_TRUE(links.back()->readExact(wire::kProxyFixedSize + wire::kProxyTcp4Size, kWait));
        EXPECT_EQ(nextWord(*links.back()), "open");
        EXPECT_EQ(nextWord(*links.back()), "data 1: Hello");
    }
    ::kill(connect.pid(), SIGTERM);
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        EXPECT_EQ(nextWord(*links[i]), "data 2: Abort");
        EXPECT_EQ(nextWord(*links[i]), "leave");
        EXPECT_EQ(nextWord(*links[i]), "end of stream");
        links[i].reset(); // braid's side closes too: the link is done
    }
    EXPECT_EQ(connect.waitExit(kWait), 0) << connect.describe();
}

// braid gone (HAProxy still accepting links and closing them): after
// --give-up seconds without a link that braid answers, the client's
// connection is reset.
TEST(ForwardLinks, ASessionWithoutLinksIsGivenUp) {
    Socat echo("PIPE");
    testkit::ConnectOptions options;
    options.extra = {"--give-up", "2"};
    Chain chain(echo.port(), options);
    Link client(chain.port());
    ASSERT_EQ(echoOf(client, "hello"), "hello") << chain.describe();
    chain.braid.kill();
    EXPECT_TRUE(client.waitClosed(kWait)) << chain.describe();
    EXPECT_TRUE(client.wasReset());
    EXPECT_TRUE(chain.connect.waitFor("ended: no link for 2 s", kWait)) << chain.describe();
}

// --- sessions whose links never come up ------------------------------------------------------

// Nothing answers the links from the start: the client's connection is
// reset once --connect-timeout has passed (not after --give-up, 300 s by
// default), each link's failure is logged once however often it retries,
// and the line that ends the session says why, with the count.
struct NoLinkCase {
    const char* name;
    bool haproxy;        // HAProxy up (braid down): it accepts links and closes them
    const char* timeout; // --connect-timeout; empty for the default of 5 s
    std::chrono::seconds expected;
    const char* failure;
    bool retried; // failed again and again, logged once per link with a count
};

void PrintTo(const NoLinkCase& param, std::ostream* os) {
    *os << param.name;
}

class NoLink : public testing::TestWithParam<NoLinkCase> {};

INSTANTIATE_TEST_SUITE_P(ForwardLinks, NoLink,
                         testing::Values(NoLinkCase{"HaproxyNotRunning", false, "", 5s,
                                                    "cannot connect: Connection refused", true},
                                         // HAProxy holds each link for its own retries (about 3 s).
                                         NoLinkCase{"BraidNotRunning", true, "2", 2s,
                                                    "connected, braid has not answered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NoLink, TheClientIsResetWithinTheConnectTimeoutAndTheLogSaysWhyOnce) {
    const NoLinkCase& param = GetParam();
    const std::uint16_t braidPort = testkit::freePort(); // nothing listens there
    std::unique_ptr<testkit::Haproxy> haproxy;
    if (param.haproxy)
        haproxy = std::make_unique<testkit::Haproxy>(braidPort);
    const std::uint16_t linkPort = haproxy ? haproxy->port() : braidPort;
    const std::uint16_t metricsPort = testkit::freePort();
    testkit::ConnectOptions options;
    options.extra = metricsAt(metricsPort);
    if (*param.timeout)
        options.extra.insert(options.extra.end(), {"--connect-timeout", param.timeout});
    testkit::Connect connect(linkPort, testkit::freePort(), options);

    Link client(connect.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitClosed(param.expected + 3s)) << connect.describe();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(client.wasReset());
    EXPECT_GE(waited, param.expected - 500ms);
    const std::string ended = "ended: no link came up within " +
                              std::to_string(param.expected.count()) +
                              " s (--connect-timeout): 127.0.0.1:" + std::to_string(linkPort) +
                              ": " + param.failure + (param.retried ? " (" : ";");
    EXPECT_TRUE(connect.waitFor(ended, kWait)) << connect.describe();
    EXPECT_EQ(connect.count(" times)"), param.retried ? 1u : 0u) << connect.describe();
    // One line per link, not one per retry.
    EXPECT_EQ(connect.count(std::string("down: ") + param.failure),
              param.retried ? options.links : 0u)
        << connect.describe();

    // Every retry is counted all the same; no link was ever up.
    EXPECT_TRUE(figureBecomes(metricsPort,
                              "braid_connect_sessions_ended_total{reason=\"connect_timeout\"}", 1));
    const std::string page = metricsOf(metricsPort);
    const double refused =
        figure(page, "braid_connect_link_failures_total{reason=\"connect_error\"}");
    if (param.retried) {
        EXPECT_GT(refused, options.links) << page;
        EXPECT_GE(figure(page, "braid_connect_link_connect_attempts_total"), refused) << page;
    } else {
        EXPECT_EQ(refused, 0) << page;
    }
    EXPECT_EQ(figure(page, "braid_connect_links_up"), 0) << page;
    EXPECT_EQ(figure(page, "braid_connect_link_reconnects_total"), 0) << page;
    EXPECT_EQ(figure(page, "braid_connect_sessions"), 0) << page;
}

// A link that had been up fails the same way at every retry while braid is
// away: logged once, then counted when the link comes back. braid goes with
// a frame it read nothing of: the link, reset, writes it again when it
// comes back.
TEST(ForwardLinks, RepeatedConnectErrorsAreCountedWhenTheLinkReturns) {
    Socat echo("PIPE");
    auto braid = std::make_unique<testkit::Braid>();
    const std::uint16_t braidPort = braid->port();
    testkit::Forward forward(echo.port());
    const std::uint16_t metricsPort = testkit::freePort();
    testkit::ConnectOptions options;
    options.direct = true;
    options.links = 1;
    options.extra = metricsAt(metricsPort);
    testkit::Connect connect(braidPort, forward.port(), options);
    Link client(connect.port());
    ASSERT_EQ(echoOf(client, "before"), "before") << connect.describe();
    ::kill(braid->pid(), SIGSTOP);
    // The frame must be on the wire before braid goes, and the link may be
    // finishing another write (a ping, an acknowledgement) when it is stored:
    // wait for the bytes written to pass the frame's size. A thousand bytes,
    // more than any ping or acknowledgement written meanwhile.
    const std::string written = "braid_connect_wire_bytes_total{direction=\"upstream\"}";
    const double writtenBefore = figure(metricsOf(metricsPort), written);
    const Bytes inFlight(1000, '.');
    const std::size_t frameSize = wire::dataFrame(1, 2, 1, inFlight.data(), inFlight.size()).size();
    client.send(inFlight);
    ASSERT_TRUE(figureBecomes(metricsPort,
                              "braid_connect_payload_bytes_total{direction=\"upstream\"}",
                              6 + inFlight.size()));
    ASSERT_TRUE(testkit::eventually(
        [&] { return figure(metricsOf(metricsPort), written) >= writtenBefore + frameSize; },
        kWait))
        << "the frame was never written: " << metricsOf(metricsPort);
    braid.reset();
    // Back-off from 100 ms doubling: four or five attempts in 3 s.
    ASSERT_TRUE(connect.waitFor("down: cannot connect: Connection refused", kWait))
        << connect.describe();
    std::this_thread::sleep_for(3s);
    testkit::Braid again(braidPort);
    EXPECT_TRUE(connect.waitFor("cannot connect: Connection refused (", kWait))
        << connect.describe();
    EXPECT_TRUE(connect.waitFor(" times)", kWait)) << connect.describe();
    EXPECT_EQ(connect.count("down: cannot connect: Connection refused"), 1u) << connect.describe();

    EXPECT_TRUE(figureBecomes(metricsPort, "braid_connect_link_reconnects_total", 1));
    const std::string page = metricsOf(metricsPort);
    EXPECT_EQ(figure(page, "braid_connect_link_failures_total{reason=\"io_error\"}") +
                  figure(page, "braid_connect_link_failures_total{reason=\"server_closed\"}"),
              1)
        << page;
    EXPECT_GE(figure(page, "braid_connect_link_failures_total{reason=\"connect_error\"}"), 2)
        << page;
    EXPECT_GE(figure(page, "braid_connect_resent_frames_total"), 1) << page;
    EXPECT_LE(figure(page, "braid_connect_resent_frames_total"),
              figure(page, "braid_connect_data_frames_total{direction=\"upstream\"}"))
        << page;
}

// --- sessions braid opens afresh under a known id ------------------------------------------

// braid restarts while a session is open: the links come back to a braid
// that opens a new session under the id. Whichever sees the stranger first
// ends it: braid, at the first resent packet that acknowledges frames the
// new session never sent (its session end reaches braid-connect), or
// braid-connect, at braid-forward's new Hello. Either way the stream was
// cut, and the client's connection is reset, not ended as if it were whole.
TEST(ForwardStranger, BraidRestartedUnderASessionResetsItsClient) {
    Socat echo("PIPE");
    Chain chain(echo.port());
    Link client(chain.port());
    ASSERT_EQ(echoOf(client, "before"), "before") << chain.describe();

    const std::uint16_t port = chain.braid.port();
    chain.braid.kill();
    testkit::Braid again(port);
    EXPECT_TRUE(client.waitClosed(20s)) << chain.describe() << "\n" << again.describe();
    EXPECT_TRUE(client.wasReset());
    EXPECT_TRUE(testkit::eventually(
        [&] {
            return again.count("incarnation mismatch") > 0 ||
                   chain.connect.count("the session ended while no link was up") > 0;
        },
        kWait))
        << chain.describe() << "\n"
        << again.describe();
    EXPECT_TRUE(chain.connect.waitFor("] ended: ", kWait));
    // braid-forward resets the backend of the old session when braid goes.
    EXPECT_TRUE(chain.forward.waitFor("braid closed the session", kWait));
}

// What braid-forward accepts as the start of a session, straight from a
// socket standing in for braid: the preamble, then the client's Hello.
TEST(ForwardStranger, ASecondSessionWithTheSameHelloIsRefused) {
    Socat echo("PIPE");
    testkit::Forward forward(echo.port());
    const Bytes preamble = {0xFE, 0xFF, 10, 1, 2, 3};
    const std::uint8_t nonce[wire::kHelloNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t other[wire::kHelloNonceSize] = {8, 7, 6, 5, 4, 3, 2, 1};
    const Bytes hello = wire::streamLocalFrame(wire::Stream::Hello, nonce, sizeof nonce);
    const Bytes data = wire::streamLocalFrame(wire::Stream::Data, nonce, 3);

    struct Opening {
        std::string name;
        Bytes first;
        std::string refusal; // empty: accepted
    };
    const std::vector<Opening> openings = {
        {"a new Hello", hello, ""},
        {"the same Hello again", hello, "opened again by a late link"},
        {"data before any Hello", data, "the client's first frame is no Hello"},
        {"another Hello", wire::streamLocalFrame(wire::Stream::Hello, other, sizeof other), ""},
    };
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening.name);
        Link tunnel(forward.port());
        tunnel.send(preamble);
        tunnel.send(opening.first);
        // braid-forward greets every session with its own Hello first.
        const auto greeting = tunnel.readFrame(kWait);
        ASSERT_TRUE(greeting);
        ASSERT_EQ(greeting->size(), 2 + 1 + wire::kHelloNonceSize);
        EXPECT_EQ((*greeting)[2], static_cast<std::uint8_t>(wire::Stream::Hello));
        if (opening.refusal.empty()) {
            // Carried on: an echo comes back as a Data frame.
            tunnel.send(data);
            const auto echoed = tunnel.readFrame(kWait);
            ASSERT_TRUE(echoed) << forward.describe();
            EXPECT_EQ(*echoed, data);
        } else {
            EXPECT_TRUE(tunnel.waitClosed(kWait));
            EXPECT_TRUE(forward.waitFor(opening.refusal, kWait)) << forward.describe();
        }
    }
    EXPECT_TRUE(forward.waitFor("session from 10.1.2.3", kWait));
}

// A stand-in for braid on a direct link: the session it carries, as
// braid-connect opened it (the link's PROXY header, open and Hello read).
struct StandInSession {
    std::unique_ptr<Link> link;
    std::uint32_t id = 0;
};

StandInSession acceptSession(testkit::Listener& braid) {
    StandInSession session;
    session.link = braid.accept(kWait);
    if (!session.link ||
        !session.link->readExact(wire::kProxyFixedSize + wire::kProxyTcp4Size, kWait))
        return {};
    for (;;) {
        const auto frame = session.link->readFrame(kWait);
        if (!frame || frame->size() < wire::kLengthSize + wire::kHeaderSize)
            return {};
        const auto header = wire::readPacketHeader(frame->data() + wire::kLengthSize);
        if (wire::classify(header) == wire::Kind::Open) {
            session.id = header.sessionId;
            break;
        }
    }
    if (nextWord(*session.link) != "data 1: Hello")
        return {};
    return session;
}

Bytes helloFrom(std::uint32_t session, std::uint8_t seed) {
    const std::uint8_t nonce[wire::kHelloNonceSize] = {seed, 1, 2, 3, 4, 5, 6, 7};
    return wire::streamDataFrame(session, 1, 0, wire::Stream::Hello, nonce, sizeof nonce);
}

Bytes dataFrom(std::uint32_t session, std::uint32_t packetId, const Bytes& body) {
    return wire::streamDataFrame(session, packetId, 1, wire::Stream::Data, body.data(),
                                 body.size());
}

// braid answers a session with a new one under its id (another Hello as
// packet 1), and more bytes follow in the same read. That session ends, its
// client is reset and its link says its last words; braid-connect goes on
// serving its other sessions. Each case is a new session beside one that
// lives through them all.
TEST(ForwardStranger, ANewSessionFollowedByMoreBytesEndsThatSessionOnly) {
    struct Tail {
        std::string name;
        std::function<Bytes(std::uint32_t id)> bytes;
    };
    const std::vector<Tail> tails = {
        {"frames of the new session",
         [](std::uint32_t id) {
             Bytes tail = dataFrom(id, 2, bytes("after"));
             const Bytes more = dataFrom(id, 3, bytes("more"));
             tail.insert(tail.end(), more.begin(), more.end());
             return tail;
         }},
        {"a ping reply and a session end",
         [](std::uint32_t id) {
             Bytes tail = wire::pingReply();
             const Bytes end = wire::sessionEnd(id);
             tail.insert(tail.end(), end.begin(), end.end());
             return tail;
         }},
        {"the start of a large frame",
         [](std::uint32_t id) {
             Bytes tail = dataFrom(id, 2, Bytes(60000, 'x'));
             tail.resize(1500);
             return tail;
         }},
        {"a packet of another session",
         [](std::uint32_t id) { return dataFrom(id + 1, 2, bytes("stray")); }},
    };

    testkit::Listener braid;
    testkit::ConnectOptions options;
    options.links = 1;
    options.direct = true;
    testkit::Connect connect(braid.port(), testkit::freePort(), options);
    Link survivorClient(connect.port());
    StandInSession survivor = acceptSession(braid);
    ASSERT_TRUE(survivor.link) << connect.describe();
    survivor.link->send(helloFrom(survivor.id, 0));
    std::uint32_t survivorNext = 2;

    for (const auto& tail : tails) {
        SCOPED_TRACE(tail.name);
        Link client(connect.port());
        StandInSession session = acceptSession(braid);
        ASSERT_TRUE(session.link) << connect.describe();
        session.link->send(helloFrom(session.id, 1));
        session.link->send(dataFrom(session.id, 2, bytes("before")));
        ASSERT_EQ(client.readExact(6, kWait).value_or(Bytes{}), bytes("before"))
            << connect.describe();

        // The new session's Hello and the tail, in one write.
        Bytes stranger = helloFrom(session.id, 2);
        const Bytes rest = tail.bytes(session.id);
        stranger.insert(stranger.end(), rest.begin(), rest.end());
        session.link->send(stranger);

        EXPECT_TRUE(client.waitClosed(kWait)) << connect.describe();
        EXPECT_TRUE(client.wasReset());
        EXPECT_EQ(nextWord(*session.link), "data 1: Abort");
        EXPECT_EQ(nextWord(*session.link), "leave");
        EXPECT_EQ(nextWord(*session.link), "end of stream");
        ASSERT_TRUE(connect.running()) << connect.describe();

        // The other session carries on both ways.
        const Bytes down = bytes("still here " + std::to_string(survivorNext));
        survivor.link->send(dataFrom(survivor.id, survivorNext++, down));
        EXPECT_EQ(survivorClient.readExact(down.size(), kWait).value_or(Bytes{}), down)
            << connect.describe();
        survivorClient.send(bytes("up"));
        const auto endsWith = [](const std::string& word, const std::string& end) {
            return word.size() >= end.size() &&
                   word.compare(word.size() - end.size(), end.size(), end) == 0;
        };
        std::string word;
        do
            word = nextWord(*survivor.link);
        while (endsWith(word, ": empty")); // acknowledgements
        EXPECT_TRUE(endsWith(word, ": Data")) << word << "\n" << connect.describe();
    }
    // The last line may still be on its way through the log's writer.
    EXPECT_TRUE(connect.waitForCount("braid answered with a new one", tails.size(), kWait));
    EXPECT_EQ(connect.count("braid answered with a new one"), tails.size());
}

// --- memory when one end stops reading ------------------------------------------------------

constexpr long kBoundKiB = 48 * 1024; // braid-connect's stores (8 + 32 MiB) and slack

// The client sends to a backend that does not read: braid-connect stops
// reading the client once braid holds back its acknowledgements, and its
// memory stays bounded. Once the backend reads, every byte arrives in order.
TEST(ForwardMemory, UploadToABackendThatDoesNotReadIsHeldBack) {
    std::atomic<bool> reading{false};
    std::atomic<std::uint64_t> received{0}, hash{tools::kFnvBasis};
    OneConnection backend([&](int fd, const std::atomic<bool>& stop) {
        std::vector<std::uint8_t> chunk(1 << 16);
        while (!stop) {
            if (!reading) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                hash = tools::fnv1a(hash, chunk.data(), static_cast<std::size_t>(n));
                received += static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                return;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    Chain chain(backend.port(), links(1));
    Link client(chain.port());
    std::atomic<std::size_t> sent{0};
    std::uint64_t sentHash = tools::kFnvBasis;
    std::atomic<bool> stopSending{false};
    testkit::Worker sender(
        [&] {
            for (std::uint32_t i = 0; !stopSending; ++i) {
                const Bytes chunk = testkit::payload(i, 1 << 16);
                if (!client.trySend(chunk, 30s))
                    return;
                sentHash = tools::fnv1a(sentHash, chunk.data(), chunk.size());
                sent += chunk.size();
            }
        },
        [&] { stopSending = true; });
    const std::size_t stalled = testkit::waitUntilStalled(sent, 2s, 60s);
    const long connectKiB = chain.connect.rssKiB();
    std::printf(
        "[  memory  ] the client sent %.1f MiB before it was held; braid-connect %.1f MiB\n",
        static_cast<double>(stalled) / (1 << 20), testkit::mib(connectKiB));
    EXPECT_LT(stalled, 256u << 20) << "the client was never held back";
    if (!testkit::kSanitized) {
        EXPECT_LT(connectKiB, kBoundKiB);
    }
    stopSending = true;
    reading = true;
    sender.join();
    EXPECT_TRUE(testkit::eventually([&] { return received.load() == sent.load(); }, 30s))
        << received.load() << " of " << sent.load() << " bytes\n"
        << chain.describe();
    EXPECT_EQ(hash.load(), sentHash);
}

// The backend sends to a client that does not read: braid-connect holds at
// most what braid sends without an acknowledgement.
TEST(ForwardMemory, DownloadToAClientThatDoesNotReadIsHeldBack) {
    std::atomic<std::size_t> sent{0};
    OneConnection backend([&](int fd, const std::atomic<bool>& stop) {
        const Bytes chunk(1 << 16, 0x5A);
        while (!stop) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else
                std::this_thread::sleep_for(1ms);
        }
    });
    Chain chain(backend.port(), links(3));
    Link client(chain.port());
    const std::size_t stalled = testkit::waitUntilStalled(sent, 2s, 60s);
    const long connectKiB = chain.connect.rssKiB();
    std::printf("[  memory  ] the backend sent %.1f MiB before it was held; braid-connect %.1f "
                "MiB\n",
                static_cast<double>(stalled) / (1 << 20), testkit::mib(connectKiB));
    EXPECT_LT(stalled, 256u << 20) << "the backend was never held back";
    if (!testkit::kSanitized) {
        EXPECT_LT(connectKiB, kBoundKiB);
    }
    // The client reads again: everything arrives.
    std::size_t got = 0;
    while (got < stalled) {
        const auto part = client.readExact(std::min<std::size_t>(1 << 16, stalled - got), kWait);
        ASSERT_TRUE(part) << got << " of " << stalled << " bytes\n" << chain.describe();
        ASSERT_EQ(std::count(part->begin(), part->end(), 0x5A),
                  static_cast<std::ptrdiff_t>(part->size()));
        got += part->size();
    }
}

// --- command-line addresses ------------------------------------------------------------------

TEST(ForwardAddress, HostAndPort) {
    struct Case {
        std::string text, host, port; // host empty: refused
    };
    const Case cases[] = {
        {"127.0.0.1:7443", "127.0.0.1", "7443"},
        {"example.net:443", "example.net", "443"},
        {"[::1]:22", "::1", "22"},
        {"host:065535", "", ""},
        {"host:0", "", ""},
        {"host:65536", "", ""},
        {"::1:22", "", ""},
        {"host", "", ""},
        {":80", "", ""},
        {"host:", "", ""},
        {"host:8x", "", ""},
        {"[]:80", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tools::HostPort address;
        EXPECT_EQ(tools::parseHostPort(c.text, address), !c.host.empty());
        if (!c.host.empty()) {
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
            EXPECT_EQ(tools::toString(address), c.text);
        }
    }
}

} // namespace
