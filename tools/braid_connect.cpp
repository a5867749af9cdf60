// braid-connect: carries TCP connections over braid. It listens on a local
// address; every connection it accepts becomes one braid session spread over
// every --link, and braid-forward on the server side carries it on to the
// real server. Links that fail are opened again and pick up where they were.
#include "connect_listener.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage(const char* problem = nullptr) {
    if (problem)
        std::fprintf(stderr, "braid-connect: %s\n", problem);
    std::fprintf(
        stderr,
        "usage: braid-connect --listen [ADDR:]PORT --app-port P --link HOST:PORT [--bind ADDR]\n"
        "                     [--link HOST:PORT [--bind ADDR] ...] [options]\n"
        "  --listen [ADDR:]PORT   accept connections here (ADDR default 127.0.0.1)\n"
        "  --app-port P           port of braid-forward on the server (its --port)\n"
        "  --link HOST:PORT       one link of every session: HAProxy in front of braid\n"
        "                         (or braid itself with --direct); repeat for more links\n"
        "  --bind ADDR            the local address of the --link before it (a multi-homed\n"
        "                         host sends each link through its own network)\n"
        "  --direct               links go to braid without HAProxy: write the PROXY v2\n"
        "                         header here\n"
        "  --max-sessions N       connections carried at once; more wait (default 256)\n"
        "  --ping-ms MS           ping a link idle this long (default 3000; braid closes\n"
        "                         links silent for more than 10 s)\n"
        "  --give-up S            end a session that has had no link for S seconds\n"
        "                         (default 300)\n"
        "  --reset-link-every MS  trying it out: reset one link of every session this\n"
        "                         often, as a flaky network would\n"
        "One line on standard error per session event: its start and end, links going\n"
        "down and coming back.\n");
    return 2;
}

bool number(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && out >= low && out <= high;
}

} // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    tools::ConnectOptions options;
    bool haveListen = false;
    long value = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return usage();
        if (arg == "--direct") {
            options.direct = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage(("missing value after " + arg).c_str());
        const std::string text = argv[++i];
        if (arg == "--listen") {
            const std::string address =
                text.find(':') == std::string::npos ? "127.0.0.1:" + text : text;
            if (!tools::parseHostPort(address, options.listen))
                return usage(("bad listening address: " + text).c_str());
            haveListen = true;
        } else if (arg == "--app-port") {
            if (!number(text, 1, 65535, value))
                return usage(("bad port: " + text).c_str());
            options.appPort = static_cast<std::uint16_t>(value);
        } else if (arg == "--link") {
            tools::LinkTarget link;
            if (!tools::parseHostPort(text, link.address))
                return usage(("bad link address (HOST:PORT): " + text).c_str());
            options.links.push_back(link);
        } else if (arg == "--bind") {
            if (options.links.empty())
                return usage("--bind follows the --link it is for");
            options.links.back().bind = text;
        } else if (arg == "--max-sessions") {
            if (!number(text, 1, 1000000, value))
                return usage(("bad session count: " + text).c_str());
            options.maxSessions = static_cast<std::size_t>(value);
        } else if (arg == "--ping-ms") {
            if (!number(text, 100, 9000, value))
                return usage("--ping-ms takes 100 to 9000");
            options.pingInterval = std::chrono::milliseconds(value);
        } else if (arg == "--give-up") {
            if (!number(text, 1, 86400, value))
                return usage("--give-up takes 1 to 86400 seconds");
            options.giveUp = std::chrono::seconds(value);
        } else if (arg == "--reset-link-every") {
            if (!number(text, 10, 3600000, value))
                return usage("--reset-link-every takes 10 to 3600000 ms");
            options.resetEvery = std::chrono::milliseconds(value);
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (!haveListen || options.appPort == 0 || options.links.empty())
        return usage("--listen, --app-port and at least one --link are required");

    try {
        boost::asio::io_context io(1);
        tools::ConnectListener listener(io, options);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (!error)
                listener.stop();
        });
        const auto local = listener.endpoint();
        std::cout << "braid-connect: listening on " << local.address().to_string() << ":"
                  << local.port() << ", " << options.links.size() << " links per session, app port "
                  << options.appPort << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-connect: %s\n", e.what());
        return 1;
    }
    return 0;
}
