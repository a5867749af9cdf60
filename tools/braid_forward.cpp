// braid-forward: the local application that carries braid's sessions on to
// any TCP server. braid connects to it on 127.0.0.1 for every session whose
// client named its port; each such connection becomes one connection to the
// backend, optionally announced with a PROXY protocol v2 header carrying the
// client's address. Its clients are braid-connect (or anything that speaks
// the stream frames of docs/PROTOCOL.md).
#include "forward_listener.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "usage: braid-forward --port P --to HOST:PORT [--send-proxy-v2]\n"
    "       braid-forward --help | -h | --version\n"
    "  --port P          listen on 127.0.0.1:P, the port braid-connect names\n"
    "                    (--app-port); braid connects there for each session\n"
    "  --to HOST:PORT    the backend every session is carried on to\n"
    "  --send-proxy-v2   start every backend connection with a PROXY protocol\n"
    "                    v2 header giving the client's address (port 0), so\n"
    "                    that nginx, HAProxy or Postfix log the real client\n"
    "A --to host that does not resolve (to IPv4 with --send-proxy-v2) stops\n"
    "braid-forward at start (status 2), as do bad options.\n"
    "One line per session on standard error: its client, its end and why.\n";

// One line on standard error; status 2.
int refuse(const std::string& problem) {
    std::fprintf(stderr, "braid-forward: %s (see --help)\n", problem.c_str());
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    long port = -1;
    tools::ForwardOptions options;
    bool haveBackend = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "braid-forward " BRAID_VERSION "\n";
            return 0;
        }
        if (arg == "--send-proxy-v2") {
            options.sendProxyV2 = true;
            continue;
        }
        if (arg != "--port" && arg != "--to")
            return refuse(arg.rfind("-", 0) == 0 ? "unknown option " + arg
                                                 : "unexpected argument " + arg);
        if (i + 1 >= argc)
            return refuse("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 1 || port > 65535)
                return refuse("bad port: " + value);
        } else {
            if (!tools::parseHostPort(value, options.backend))
                return refuse("bad backend address (HOST:PORT): " + value);
            haveBackend = true;
        }
    }
    if (port < 0 || !haveBackend)
        return refuse("--port and --to are required");
    // A backend that can never be reached is refused now, not at every session.
    const std::string problem = tools::backendAddressProblem(options.backend, options.sendProxyV2);
    if (!problem.empty()) {
        std::fprintf(stderr, "braid-forward: %s\n", problem.c_str());
        return 2;
    }

    try {
        boost::asio::io_context io(1);
        tools::ForwardListener listener(io, static_cast<std::uint16_t>(port), options);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (!error)
                listener.stop();
        });
        std::cout << "braid-forward: 127.0.0.1:" << listener.port() << " -> "
                  << tools::toString(options.backend)
                  << (options.sendProxyV2 ? " with PROXY v2" : "") << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-forward: %s\n", e.what());
        return 1;
    }
    return 0;
}
