// braid-connect over TLS with a client certificate: braid-connect --tls ->
// HAProxy with the sample mutual-TLS deployment (deploy/haproxy/haproxy-mtls.cfg) ->
// braid -> braid-forward -> a backend, every part a real process on
// loopback, with certificates made by the test.
#include "forwarding.h"
#include "stream_protocol.h"
#include "streams.h"
#include "tls.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using testkit::Certificates;
using testkit::Process;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

wire::Bytes bytes(const std::string& text) {
    return wire::Bytes(text.begin(), text.end());
}

// `links` links, each reset every resetEveryMs (0: never).
testkit::ConnectOptions linksResetEvery(std::size_t links, int resetEveryMs) {
    testkit::ConnectOptions options;
    options.links = links;
    options.resetEveryMs = resetEveryMs;
    return options;
}

// braid, the sample deployment in front of it with the given server
// certificate, braid-forward to backendPort, and braid-connect through it
// with --tls --ca (the test's CA) and the given client certificate ("":
// none), its links to "localhost" so that the name checked is the link's.
class TlsChain {
  public:
    TlsChain(Certificates& certificates, std::uint16_t backendPort, const std::string& serverPem,
             const std::string& clientPem, testkit::ConnectOptions options)
        : haproxy(testkit::sampleMutualTls(braid.port(), certificates, serverPem)),
          forward(backendPort), connect(haproxy->port(), forward.port(), [&] {
              options.host = "localhost";
              options.extra.insert(options.extra.end(), {"--tls", "--ca", certificates.caFile()});
              if (!clientPem.empty())
                  options.extra.insert(options.extra.end(),
                                       {"--cert", clientPem, "--key", clientPem});
              return options;
          }()) {}

    std::string describe() const {
        return connect.describe() + "\n" + forward.describe() + "\n" + haproxy->describe() + "\n" +
               testkit::describeShort(braid);
    }

    testkit::Braid braid;
    std::unique_ptr<testkit::Haproxy> haproxy;
    testkit::Forward forward;
    testkit::Connect connect;
};

// Alice's session through a TlsChain (her certificate, `links` links): a
// client of braid-connect, and once open() has passed, the backend's
// connection for it.
class AliceSession {
  public:
    explicit AliceSession(std::size_t links, int resetEveryMs = 0)
        : chain(certificates, backend.port(), "", certificates.client("alice"),
                linksResetEvery(links, resetEveryMs)),
          client(chain.connect.port()) {}

    // The client's "hello" reaches the backend over a connection of its own.
    ::testing::AssertionResult open() {
        client.send(bytes("hello"));
        server = backend.accept(kWait);
        if (!server)
            return ::testing::AssertionFailure() << "no backend connection\n" << chain.describe();
        const auto hello = server->readExact(5, kWait);
        if (hello != bytes("hello"))
            return ::testing::AssertionFailure()
                   << "the backend read " << (hello ? testkit::hex(*hello) : "nothing") << "\n"
                   << chain.describe();
        return ::testing::AssertionSuccess();
    }

    Certificates certificates;
    testkit::Listener backend;
    TlsChain chain;
    testkit::Link client;
    std::unique_ptr<testkit::Link> server;
};

// --- a transfer through it all -----------------------------------------------------------

// Sanitizer builds run every process several times slower: a smaller file,
// said in the test's output.
constexpr std::size_t kFileBytes = testkit::kSanitized ? (16u << 20) : (100u << 20);

class ConnectTlsTransfer : public ::testing::Test {
  protected:
    ConnectTlsTransfer()
        : file(kFileBytes, 24), backend(testkit::freePort(), file.directory()),
          chain(certificates, backend.port(), "", certificates.client("laptop"),
                linksResetEvery(3, 1000)) {}

    // curl through braid-connect; its exit status. At a quarter of the file
    // a second each transfer lasts about four seconds: several resets.
    int curl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--limit-rate", std::to_string(kFileBytes / 4)});
        return testkit::curl(arguments, output);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(chain.connect.port()) + "/" + path;
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << chain.describe() << "\n" << backend.describe() << "\n";
    }

    Certificates certificates;
    testkit::TempFile file;
    testkit::HttpBackend backend;
    TlsChain chain;
    std::string output;
};

TEST_F(ConnectTlsTransfer, DownloadsAndUploadsUnchangedOverThreeLinksResetEverySecond) {
    std::cout << "[   INFO   ] " << (kFileBytes >> 20) << " MB each way"
              << (testkit::kSanitized ? " (sanitizer build: 100 MB in Release)" : "") << "\n";
    const auto start = Clock::now();
    const std::string downloaded = file.directory() + "/downloaded.bin";
    ASSERT_EQ(curl({"-o", downloaded, url(file.name())}), 0);
    EXPECT_EQ(testkit::compareFiles(file.path(), downloaded), "");
    const auto middle = Clock::now();

    ASSERT_EQ(curl({"-H", "Expect:", "-T", file.path(), url("uploaded.bin")}), 0);
    EXPECT_EQ(output, std::to_string(kFileBytes) + "\n");
    EXPECT_EQ(testkit::compareFiles(file.path(), file.directory() + "/uploaded.bin"), "");
    const auto end = Clock::now();
    std::cout << "[   INFO   ] download "
              << std::chrono::duration_cast<std::chrono::milliseconds>(middle - start).count()
              << " ms, upload "
              << std::chrono::duration_cast<std::chrono::milliseconds>(end - middle).count()
              << " ms\n";

    EXPECT_TRUE(chain.connect.waitForCount("] ended: ", 2, kWait));
    EXPECT_TRUE(chain.forward.waitForCount("closed: both streams ended", 2, kWait));
    // Every link came over TLS, and the links that came back after a reset
    // resumed their TLS session.
    EXPECT_GE(chain.connect.count("down: reset"), 4u);
    EXPECT_EQ(chain.connect.count(" up\n"), 0u);
    EXPECT_GE(chain.connect.count(", TLS session resumed\n"), 4u);
    EXPECT_TRUE(chain.braid.waitFor("client identity: \"laptop\"", kWait));
}

// --- the session belongs to the certificate ----------------------------------------------

TEST(ConnectTls, AnotherCertificateCannotJoinTheSessionWithItsId) {
    AliceSession alice(2);
    ASSERT_TRUE(alice.open());
    auto [certificates, chain, client, server] =
        std::tie(alice.certificates, alice.chain, alice.client, alice.server);
    std::smatch found;
    const std::string log = chain.connect.err();
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(\[Session (\d+)\] client )")));
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(found[1]));

    // Mallory, with a certificate from the same CA, sends frames for that
    // session id over a TLS link of her own: packet ids from 1 on, so that
    // any the session has not had yet would be written to its backend.
    auto mallory =
        testkit::tlsClients(chain.haproxy->port(), certificates, {certificates.client("mallory")});
    testkit::Link intruder(mallory->port());
    const std::string secret = "from mallory";
    for (std::uint32_t packet = 1; packet <= 32; ++packet)
        intruder.send(wire::streamDataFrame(id, packet, 0, wire::Stream::Data,
                                            reinterpret_cast<const std::uint8_t*>(secret.data()),
                                            secret.size()));
    EXPECT_TRUE(chain.braid.waitFor("identity mismatch, refusing session " + std::to_string(id) +
                                        " from client \"mallory\"",
                                    kWait));

    // Alice's session goes on, and its backend connection saw none of it.
    client.send(bytes("bye"));
    EXPECT_EQ(server->readExact(3, kWait), bytes("bye"));
    EXPECT_FALSE(server->readExact(1, 500ms).has_value()) << "mallory's bytes reached alice's";
    server->send(bytes("reply"));
    EXPECT_EQ(client.readExact(5, kWait), bytes("reply"));
    EXPECT_EQ(chain.connect.count("] ended: "), 0u) << chain.describe();
}

// braid-connect told to stop: over TLS too, each session's last frames (the
// backend's reset, then a leave) go out before its links close with a TLS
// close, and the process ends.
TEST(ConnectTls, StoppingSaysTheLastFramesOverTlsAndEnds) {
    AliceSession alice(2);
    ASSERT_TRUE(alice.open());
    auto [chain, client, server] = std::tie(alice.chain, alice.client, alice.server);
    // Both links with braid.
    ASSERT_TRUE(chain.braid.waitForCount("] addProxy", 2, kWait)) << chain.describe();

    const auto start = Clock::now();
    ::kill(chain.connect.pid(), SIGTERM);
    EXPECT_EQ(chain.connect.waitExit(kWait), 0) << chain.describe();
    std::cout << "[   INFO   ] braid-connect ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms after SIGTERM\n";
    EXPECT_TRUE(client.waitClosed(kWait));
    EXPECT_TRUE(chain.forward.waitFor("closed: the client's connection failed", kWait))
        << chain.describe();
    EXPECT_TRUE(server->waitClosed(kWait));
    EXPECT_TRUE(server->wasReset());
}

// --- refusals ----------------------------------------------------------------------------

struct Refusal {
    const char* name;
    // HAProxy's server certificate ("": the good one for localhost).
    std::function<std::string(Certificates&)> serverPem;
    bool clientCertificate;
    const char* cause; // in braid-connect's line
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

const Refusal kRefusals[] = {
    {"UnknownCa", [](Certificates& c) { return c.untrustedServer("localhost"); }, true,
     "down: TLS: server certificate refused: unable to get local issuer certificate"},
    {"Expired", [](Certificates& c) { return c.expiredServer("localhost"); }, true,
     "down: TLS: server certificate refused: certificate has expired"},
    {"AnotherName", [](Certificates& c) { return c.server("elsewhere.example"); }, true,
     "down: TLS: server certificate refused: hostname mismatch"},
    {"NoClientCertificate", [](Certificates&) { return std::string(); }, false,
     "down: TLS refused by the server: tlsv13 alert certificate required"},
};

class ConnectTlsRefusal : public ::testing::TestWithParam<Refusal> {};

// Each says why once (a link failing the same way again is counted, and
// tried again with back-off), and the client's connection is reset when
// --connect-timeout runs out.
TEST_P(ConnectTlsRefusal, SaysWhyOnceAndResetsTheClientWithinTheConnectTimeout) {
    const Refusal& refusal = GetParam();
    Certificates certificates;
    testkit::Listener backend;
    testkit::ConnectOptions options;
    options.links = 1;
    options.extra = {"--connect-timeout", "2"};
    TlsChain chain(certificates, backend.port(), refusal.serverPem(certificates),
                   refusal.clientCertificate ? certificates.client("alice") : "", options);

    const auto start = Clock::now();
    testkit::Link client(chain.connect.port());
    client.send(bytes("hello"));
    ASSERT_TRUE(client.waitClosed(6s)) << chain.describe();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(client.wasReset());
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(chain.connect.waitFor("no link came up within 2 s (--connect-timeout)", kWait));
    EXPECT_EQ(chain.connect.count(refusal.cause), 1u) << chain.connect.err();
    // Tried again with back-off (100, 200, 400, 800 ms ...), not ten times a second.
    EXPECT_LE(chain.connect.count(" up,"), 6u) << chain.connect.err();
    EXPECT_FALSE(backend.accept(0ms)) << "a refused link reached the backend";
}

INSTANTIATE_TEST_SUITE_P(ConnectTls, ConnectTlsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- what cannot work is refused at start ------------------------------------------------

struct StartRefusal {
    const char* name;
    std::function<std::vector<std::string>(Certificates&)> arguments;
    const char* line;
};

const StartRefusal kStartRefusals[] = {
    {"CertWithoutTls",
     [](Certificates& c) {
         const auto pem = c.client("alice");
         return std::vector<std::string>{"--cert", pem, "--key", pem};
     },
     "braid-connect: --ca, --cert, --key and --server-name go with --tls (see --help)\n"},
    {"CertWithoutKey",
     [](Certificates& c) {
         return std::vector<std::string>{"--tls", "--cert", c.client("alice")};
     },
     "braid-connect: --cert and --key go together (see --help)\n"},
    {"UnreadableCa",
     [](Certificates& c) {
         return std::vector<std::string>{"--tls", "--ca", c.directory() + "/missing.crt"};
     },
     "cannot read CA file "},
    {"NotACa",
     [](Certificates& c) {
         return std::vector<std::string>{"--tls", "--ca", c.directory() + "/ca.srl"};
     },
     "cannot load CA file "},
    {"KeyOfAnotherCertificate",
     [](Certificates& c) {
         return std::vector<std::string>{"--tls", "--cert", c.client("alice"), "--key",
                                         c.client("bob")};
     },
     " is not the key of certificate "},
};

void PrintTo(const StartRefusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class ConnectTlsStart : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(ConnectTlsStart, IsRefusedWithOneLineAndStatusTwo) {
    Certificates certificates;
    std::vector<std::string> argv = {testkit::connectBinary(),
                                     "--listen",
                                     std::to_string(testkit::freePort()),
                                     "--app-port",
                                     "9",
                                     "--link",
                                     "127.0.0.1:9"};
    const auto more = GetParam().arguments(certificates);
    argv.insert(argv.end(), more.begin(), more.end());
    Process run(argv);
    EXPECT_EQ(run.waitExit(kWait), 2) << run.describe();
    const std::string err = run.err();
    EXPECT_NE(err.find(GetParam().line), std::string::npos) << run.describe();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << run.describe();
    EXPECT_EQ(run.out(), "");
}

INSTANTIATE_TEST_SUITE_P(ConnectTls, ConnectTlsStart, ::testing::ValuesIn(kStartRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- resumption --------------------------------------------------------------------------

// Blocking TLS handshakes with the test's CA and a client certificate, to
// time a full handshake against a resumed one (TLS 1.3 tickets, each used
// once, as braid-connect does).
class HandshakeClock {
  public:
    HandshakeClock(const Certificates& certificates, const std::string& pem)
        : ctx(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx, certificates.caFile().c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_session_cache_mode(ctx,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_set_app_data(ctx, this);
        SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
            auto* self = static_cast<HandshakeClock*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            SSL_SESSION_free(self->kept);
            self->kept = SSL_SESSION_dup(session);
            self->fresh = true;
            return 0;
        });
    }
    ~HandshakeClock() {
        SSL_SESSION_free(kept);
        SSL_CTX_free(ctx);
    }

    // Microseconds from connect() to the handshake's end; -1 on failure.
    // With resume, offers the session the last handshake left.
    long handshake(std::uint16_t port, bool resume, bool& resumed) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SSL* ssl = SSL_new(ctx);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (resume && kept)
            SSL_set_session(ssl, kept);
        fresh = false;
        const auto start = Clock::now();
        long micros = -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
            micros = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                    .count());
            resumed = SSL_session_reused(ssl) == 1;
            // TLS 1.3 tickets come after the handshake: reads take them
            // (the server sends nothing else), for up to a second.
            timeval wait{0, 20000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char byte;
            for (int i = 0; i < 50 && !fresh; ++i)
                SSL_read(ssl, &byte, 1);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return micros;
    }

  private:
    SSL_CTX* ctx;
    SSL_SESSION* kept = nullptr; // the newest ticket's
    bool fresh = false;          // a ticket came on this connection
};

TEST(ConnectTls, LinksComingBackAfterAResetResumeTheirTlsSession) {
    AliceSession alice(3, 150);
    ASSERT_TRUE(alice.open());
    auto [certificates, chain, client, server] =
        std::tie(alice.certificates, alice.chain, alice.client, alice.server);
    // Twelve resets: each link back four times.
    ASSERT_TRUE(chain.connect.waitForCount("down: reset", 12, kWait)) << chain.describe();
    ASSERT_TRUE(chain.connect.waitForCount(", TLS session resumed\n", 9, kWait))
        << chain.describe();
    // One full handshake per link, its first: every re-attachment resumed.
    EXPECT_EQ(chain.connect.count(", full TLS handshake\n"), 3u) << chain.connect.err();
    EXPECT_EQ(chain.connect.count("TLSv1.3, "), chain.connect.count(" up, "));
    // The session carried on through it all.
    client.send(bytes("bye"));
    EXPECT_EQ(server->readExact(3, kWait), bytes("bye"));

    // What a re-attachment costs, full and resumed (printed, not checked:
    // loopback has no round trip to speak of; this is the work on both
    // sides).
    constexpr std::size_t kHandshakes = 40;
    HandshakeClock clock(certificates, certificates.client("alice"));
    for (const bool resume : {false, true}) {
        std::vector<long> times;
        std::size_t resumedCount = 0;
        for (std::size_t i = 0; i < kHandshakes; ++i) {
            bool resumed = false;
            const long micros = clock.handshake(chain.haproxy->port(), resume, resumed);
            ASSERT_GE(micros, 0);
            times.push_back(micros);
            resumedCount += resumed;
        }
        std::sort(times.begin(), times.end());
        std::cout << "[   INFO   ] " << (resume ? "resumed" : "full") << " TLS handshakes: median "
                  << times[times.size() / 2] << " us, 90th percentile "
                  << times[times.size() * 9 / 10] << " us (" << resumedCount << " of "
                  << kHandshakes << " resumed)\n";
        if (resume) {
            EXPECT_EQ(resumedCount, kHandshakes);
        } else {
            EXPECT_EQ(resumedCount, 0u);
        }
    }
}

} // namespace
