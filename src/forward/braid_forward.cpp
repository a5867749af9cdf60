// braid-forward: the local application that carries braid's sessions on to
// any TCP server. braid connects to it on 127.0.0.1 for every session whose
// client named its port; each such connection becomes one connection to the
// backend, optionally announced with a PROXY protocol v2 header carrying the
// client's address. Its clients are braid-connect (or anything that speaks
// the stream frames of docs/PROTOCOL.md).
#include "command_line.h"
#include "forward_listener.h"
#include "log.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    long port = -1;
    tools::ForwardOptions options;
    bool haveBackend = false;
    const tools::CommandLine commandLine(
        "braid-forward", BRAID_VERSION, {"--port P --to HOST:PORT [--send-proxy-v2]"},
        {
            {"--port", "P",
             "listen on 127.0.0.1:P, the port braid-connect names (--app-port); braid connects "
             "there for each session",
             [&](const std::string& value) -> std::string {
                 char* end = nullptr;
                 port = std::strtol(value.c_str(), &end, 10);
                 if (value.empty() || *end != '\0' || port < 1 || port > 65535)
                     return "bad port: " + value;
                 return "";
             }},
            {"--to", "HOST:PORT", "the backend every session is carried on to",
             [&](const std::string& value) -> std::string {
                 if (!tools::parseHostPort(value, options.backend))
                     return "bad backend address (HOST:PORT): " + value;
                 haveBackend = true;
                 return "";
             }},
            {"--send-proxy-v2", "",
             "start every backend connection with a PROXY protocol v2 header giving the "
             "client's address (IPv6 and the port too when braid runs with "
             "BRAID_CLIENT_ADDRESS=proxy-v2, else IPv4 and port 0), so that nginx, HAProxy or "
             "Postfix log the real client",
             [&](const std::string&) -> std::string {
                 options.sendProxyV2 = true;
                 return "";
             }},
        },
        "A --to host that does not resolve stops\n"
        "braid-forward at start (status 2), as do bad options.\n"
        "One line per session on standard error: its client, its end and why.\n");
    if (const auto status = commandLine.exitStatus(argc, argv))
        return *status;
    std::vector<std::string> missing;
    if (port < 0)
        missing.push_back("--port");
    if (!haveBackend)
        missing.push_back("--to");
    if (const std::string problem = tools::missingRequired(missing); !problem.empty())
        return commandLine.refuse(problem);
    // A backend that can never be reached is refused now, not at every session.
    const std::string problem = tools::backendAddressProblem(options.backend);
    if (!problem.empty()) {
        std::fprintf(stderr, "braid-forward: %s\n", problem.c_str());
        return 2;
    }

    try {
        boost::asio::io_context io(1);
        std::optional<tools::ForwardListener> listener;
        try {
            listener.emplace(io, static_cast<std::uint16_t>(port), options);
        } catch (const boost::system::system_error& e) {
            // A port in use is refused at start like a bad address.
            std::fprintf(stderr, "braid-forward: cannot listen on 127.0.0.1:%ld: %s\n", port,
                         e.code().message().c_str());
            return 2;
        }
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error)
                return;
            logs::line("braid-forward: ", signal == SIGTERM ? "SIGTERM" : "SIGINT", ": stopping");
            listener->stop();
        });
        std::cout << "braid-forward: 127.0.0.1:" << listener->port() << " -> "
                  << tools::toString(options.backend)
                  << (options.sendProxyV2 ? " with PROXY v2" : "") << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-forward: %s\n", e.what());
        return 1;
    }
    return 0;
}
