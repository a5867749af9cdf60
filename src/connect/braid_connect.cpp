// braid-connect: carries TCP connections over braid. It listens on a local
// address; every connection it accepts becomes one braid session spread over
// every --link, and braid-forward on the server side carries it on to the
// real server. Links that fail are opened again and pick up where they were.
#include "client_tls.h"
#include "command_line.h"
#include "connect_context.h"
#include "connect_listener.h"
#include "http_listener.h"
#include "log.h"

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

// A whole number from low to high, nothing else.
bool number(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    // strtol stops at the first character that is not part of the number, and end then points
    // there. The out parameter is written even when the text is refused, so a caller must not use
    // it unless the function returns true.
    out = std::strtol(text.c_str(), &end, 10);
    // For "80x" end rests on the x, so the text is refused. Empty text leaves end on the
    // terminator and would pass that test, hence the separate one. A number too large for a long
    // comes back clamped to its limit, which lies above every high passed in this program.
    return !text.empty() && *end == '\0' && out >= low && out <= high;
}

} // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto started = std::chrono::system_clock::now();
    // Made once, here; the listener, every session and link, and the metrics
    // page are handed it.
    tools::ConnectContext context;
    tools::ConnectOptions& options = context.options;
    std::optional<boost::asio::ip::tcp::endpoint> metricsAddress;
    bool haveListen = false;
    long value = 0;
    const tools::CommandLine commandLine(
        "braid-connect", BRAID_VERSION,
        {"--listen [ADDR:]PORT --app-port P", "--link HOST:PORT [--bind ADDR]",
         "[--link HOST:PORT [--bind ADDR] ...] [options]"},
        {
            {"--listen", "[ADDR:]PORT", "accept connections here (ADDR default 127.0.0.1)",
             [&](const std::string& text) -> std::string {
                 const std::string address =
                     text.find(':') == std::string::npos ? "127.0.0.1:" + text : text;
                 if (!tools::parseHostPort(address, options.listen))
                     return "bad listening address: " + text;
                 haveListen = true;
                 return "";
             }},
            {"--app-port", "P", "port of braid-forward on the server (its --port)",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 1, 65535, value))
                     return "bad port: " + text;
                 options.appPort = static_cast<std::uint16_t>(value);
                 return "";
             }},
            {"--link", "HOST:PORT",
             "one link of every session: HAProxy in front of braid (or braid itself with "
             "--direct); repeat for more links. HOST is a name, an IPv4 address or an IPv6 one "
             "in brackets ([2001:db8::1]:443)",
             [&](const std::string& text) -> std::string {
                 tools::LinkTarget link;
                 if (!tools::parseHostPort(text, link.address))
                     return "bad link address (HOST:PORT): " + text;
                 options.links.push_back(link);
                 return "";
             }},
            {"--bind", "ADDR",
             "the local IPv4 or IPv6 address of the --link before it (a multi-homed host sends "
             "each link through its own network); a link-local IPv6 address names its "
             "interface (fe80::1%eth0)",
             [&](const std::string& text) -> std::string {
                 if (options.links.empty())
                     return "--bind follows the --link it is for";
                 options.links.back().bind = text;
                 return "";
             }},
            {"--direct", "", "links go to braid without HAProxy: write the PROXY v2 header here",
             [&](const std::string&) -> std::string {
                 options.direct = true;
                 return "";
             }},
            {"--max-sessions", "N", "connections carried at once; more wait (default 256)",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 1, 1000000, value))
                     return "bad session count: " + text;
                 options.maxSessions = static_cast<std::size_t>(value);
                 return "";
             }},
            {"--ping-ms", "MS",
             "ping a link idle this long (default 3000; braid closes links silent for more "
             "than 10 s)",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 100, 9000, value))
                     return "--ping-ms takes 100 to 9000";
                 options.pingInterval = std::chrono::milliseconds(value);
                 return "";
             }},
            {"--connect-timeout", "S",
             "reset a connection whose session has had no link up S seconds after it began "
             "(default 5)",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 1, 3600, value))
                     return "--connect-timeout takes 1 to 3600 seconds";
                 options.connectTimeout = std::chrono::seconds(value);
                 return "";
             }},
            {"--give-up", "S",
             "end a session that had a link and has had none for S seconds (default 300)",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 1, 86400, value))
                     return "--give-up takes 1 to 86400 seconds";
                 options.giveUp = std::chrono::seconds(value);
                 return "";
             }},
            {"--reset-link-every", "MS",
             "trying it out: reset one link of every session this often, as a flaky network "
             "would",
             [&](const std::string& text) -> std::string {
                 if (!number(text, 10, 3600000, value))
                     return "--reset-link-every takes 10 to 3600000 ms";
                 options.resetEvery = std::chrono::milliseconds(value);
                 return "";
             }},
            {"--tls", "",
             "links speak TLS (1.2 or later) to HAProxy, which checks the server's certificate "
             "against the system's CAs and for the --link host's name (sent as SNI); without it "
             "links are plain TCP, for trusted networks only",
             [&](const std::string&) -> std::string {
                 options.tls.enabled = true;
                 return "";
             }},
            {"--ca", "FILE", "with --tls: trust the CAs in FILE (PEM) instead",
             [&](const std::string& text) -> std::string {
                 options.tls.ca = text;
                 return "";
             }},
            {"--server-name", "NAME", "with --tls: send and check NAME, not the --link host",
             [&](const std::string& text) -> std::string {
                 options.tls.serverName = text;
                 return "";
             }},
            {"--cert", "FILE",
             "with --tls: present this client certificate (PEM; FILE may hold the chain), the "
             "same for every link; needs --key",
             [&](const std::string& text) -> std::string {
                 options.tls.cert = text;
                 return "";
             }},
            {"--key", "FILE", "with --tls: the client certificate's private key (PEM)",
             [&](const std::string& text) -> std::string {
                 options.tls.key = text;
                 return "";
             }},
            {"--metrics-address", "ADDR:PORT",
             "serve GET /metrics (Prometheus) and /healthz over HTTP here; no authentication: "
             "keep it on loopback, such as 127.0.0.1:9163 (default: none)",
             [&](const std::string& text) -> std::string {
                 boost::asio::ip::tcp::endpoint address;
                 if (!HttpListener::parseAddress(text, address))
                     return "bad metrics address (an IPv4 address and a port, such as "
                            "127.0.0.1:9163): " +
                            text;
                 metricsAddress = address;
                 return "";
             }},
        },
        "A --link host that does not resolve (to the family of its --bind) and a\n"
        "--bind address this machine does not have stop braid-connect at start\n"
        "(status 2), as do bad options and TLS files that cannot be read or do not\n"
        "match.\n"
        "One line on standard error per session event: its start and end, links going\n"
        "down and coming back; a link failing again the same way is counted, not logged.\n");
    if (const auto status = commandLine.exitStatus(argc, argv))
        return *status;
    if (!options.tls.enabled &&
        !(options.tls.ca + options.tls.cert + options.tls.key + options.tls.serverName).empty())
        return commandLine.refuse("--ca, --cert, --key and --server-name go with --tls");
    if (options.tls.cert.empty() != options.tls.key.empty())
        return commandLine.refuse("--cert and --key go together");
    if (options.tls.enabled && options.direct)
        return commandLine.refuse(
            "--tls goes to HAProxy; --direct links go to braid, which speaks no TLS");
    std::vector<std::string> missing;
    if (!haveListen)
        missing.push_back("--listen");
    if (options.appPort == 0)
        missing.push_back("--app-port");
    if (options.links.empty())
        missing.push_back("at least one --link");
    if (const std::string problem = tools::missingRequired(missing); !problem.empty())
        return commandLine.refuse(problem);
    // What can never work is refused now, not retried for every session.
    for (const auto& link : options.links) {
        std::string problem =
            link.bind.empty() ? std::string() : tools::localAddressProblem(link.bind);
        if (problem.empty())
            problem = tools::linkAddressProblem(link.address, link.bind);
        if (!problem.empty()) {
            std::fprintf(stderr, "braid-connect: %s\n", problem.c_str());
            return 2;
        }
    }
    if (options.tls.enabled) {
        try {
            options.tlsClient =
                std::make_shared<tools::ClientTls>(options.tls, options.links.size());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "braid-connect: %s\n", e.what());
            return 2;
        }
    }

    try {
        boost::asio::io_context io(1);
        std::optional<tools::ConnectListener> listener;
        try {
            listener.emplace(io, context);
        } catch (const boost::system::system_error& e) {
            // A port in use is refused at start like a bad address.
            std::fprintf(stderr, "braid-connect: cannot listen on %s: %s\n",
                         tools::toString(options.listen).c_str(), e.code().message().c_str());
            return 2;
        }
        // On the one thread that runs everything: the figures need no lock.
        boost::asio::io_context::strand strand(io);
        std::optional<HttpListener> metrics;
        if (metricsAddress) {
            static const std::initializer_list<std::string_view> paths = {"/metrics", "/healthz"};
            metrics.emplace(
                io, strand, "[Metrics]",
                [&](const HttpRequest& request, std::size_t) {
                    return httpAnswer::route(
                        request, paths, [&](std::string_view path, std::string_view, unsigned v) {
                            if (path == "/healthz")
                                return httpAnswer::health(v, false);
                            return httpAnswer::metrics(
                                v, context.metrics.exposition(BRAID_VERSION, started,
                                                              options.links.size()));
                        });
                },
                [](const HttpRequest& request) {
                    return httpAnswer::immediate(request, paths, false);
                });
            if (const auto error = metrics->listen(*metricsAddress)) {
                std::fprintf(stderr,
                             "braid-connect: cannot listen on --metrics-address %s:%u: %s\n",
                             metricsAddress->address().to_string().c_str(), metricsAddress->port(),
                             error.message().c_str());
                return 2;
            }
            metrics->start();
        }
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error)
                return;
            logs::line("braid-connect: ", signal == SIGTERM ? "SIGTERM" : "SIGINT", ": stopping");
            listener->stop();
            if (metrics)
                metrics->stop();
        });
        const auto local = listener->endpoint();
        std::cout << "braid-connect: listening on " << IpEndpoint::from(local).toString() << ", "
                  << options.links.size() << " links per session, app port " << options.appPort
                  << (options.tls.enabled ? ", TLS" : "") << std::endl;
        if (metricsAddress)
            std::cout << "braid-connect: metrics on http://"
                      << metricsAddress->address().to_string() << ":" << metricsAddress->port()
                      << " (/metrics, /healthz)" << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-connect: %s\n", e.what());
        return 1;
    }
    return 0;
}
