// braid-connect: carries TCP connections over braid. It listens on a local
// address; every connection it accepts becomes one braid session spread over
// every --link, and braid-forward on the server side carries it on to the
// real server. Links that fail are opened again and pick up where they were.
#include "client_tls.h"
#include "connect_listener.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "usage: braid-connect --listen [ADDR:]PORT --app-port P --link HOST:PORT [--bind ADDR]\n"
    "                     [--link HOST:PORT [--bind ADDR] ...] [options]\n"
    "       braid-connect --help | -h | --version\n"
    "  --listen [ADDR:]PORT   accept connections here (ADDR default 127.0.0.1)\n"
    "  --app-port P           port of braid-forward on the server (its --port)\n"
    "  --link HOST:PORT       one link of every session: HAProxy in front of braid\n"
    "                         (or braid itself with --direct); repeat for more links.\n"
    "                         IPv4 only: HOST is an IPv4 address or a name with one\n"
    "  --bind ADDR            the local IPv4 address of the --link before it (a\n"
    "                         multi-homed host sends each link through its own network)\n"
    "  --direct               links go to braid without HAProxy: write the PROXY v2\n"
    "                         header here\n"
    "  --max-sessions N       connections carried at once; more wait (default 256)\n"
    "  --ping-ms MS           ping a link idle this long (default 3000; braid closes\n"
    "                         links silent for more than 10 s)\n"
    "  --connect-timeout S    reset a connection whose session has had no link up\n"
    "                         S seconds after it began (default 5)\n"
    "  --give-up S            end a session that had a link and has had none for S\n"
    "                         seconds (default 300)\n"
    "  --reset-link-every MS  trying it out: reset one link of every session this\n"
    "                         often, as a flaky network would\n"
    "  --tls                  links speak TLS (1.2 or later) to HAProxy, which checks\n"
    "                         the server's certificate against the system's CAs and\n"
    "                         for the --link host's name (sent as SNI); without it\n"
    "                         links are plain TCP, for trusted networks only\n"
    "  --ca FILE              with --tls: trust the CAs in FILE (PEM) instead\n"
    "  --server-name NAME     with --tls: send and check NAME, not the --link host\n"
    "  --cert FILE --key FILE with --tls: present this client certificate (PEM; FILE\n"
    "                         may hold the chain), the same for every link\n"
    "A --link host that does not resolve to IPv4 and a --bind address this machine\n"
    "does not have stop braid-connect at start (status 2), as do bad options and\n"
    "TLS files that cannot be read or do not match.\n"
    "One line on standard error per session event: its start and end, links going\n"
    "down and coming back; a link failing again the same way is counted, not logged.\n";

// One line on standard error; status 2.
int refuse(const std::string& problem) {
    // The problem is passed as an argument and not as the format, so a percent sign in what the
    // user typed is printed as it stands.
    std::fprintf(stderr, "braid-connect: %s (see --help)\n", problem.c_str());
    return 2;
}

// The whole text must be a number: for "80x" strtol() stops at the x and the result is false.
// Empty text needs its own test, as end then points at the terminator at once. A number too large
// for long comes back as the largest long, which is above every range used here. The value is
// stored in out even when the result is false.
bool number(const std::string& text, long low, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && out >= low && out <= high;
}

// This list and the chain of branches in main() must name the same options. One that is missing
// here is refused as unknown before its branch is reached; one without a branch would swallow its
// value and do nothing.
bool takesValue(const std::string& option) {
    for (const char* known : {"--listen", "--app-port", "--link", "--bind", "--max-sessions",
                              "--ping-ms", "--connect-timeout", "--give-up", "--reset-link-every",
                              "--ca", "--cert", "--key", "--server-name"})
        if (option == known)
            return true;
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    // A write to a connection the other side has closed would otherwise end the whole process, and
    // all sessions with it; now it fails with an error that the writer can handle.
    std::signal(SIGPIPE, SIG_IGN);
    tools::ConnectOptions options;
    // A flag only for --listen: a missing --app-port shows as port 0, which number() refuses as
    // input, and a missing --link as an empty list.
    bool haveListen = false;
    long value = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Answered as soon as it is reached: a bad option before it is still refused, what comes
        // after it is not read, and the required options may be missing.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "braid-connect " BRAID_VERSION "\n";
            return 0;
        }
        if (arg == "--direct") {
            options.direct = true;
            continue;
        }
        if (arg == "--tls") {
            options.tls.enabled = true;
            continue;
        }
        if (!takesValue(arg))
            return refuse(arg.rfind("-", 0) == 0 ? "unknown option " + arg
                                                 : "unexpected argument " + arg);
        if (i + 1 >= argc)
            return refuse("missing value after " + arg);
        // The next argument is taken whatever it looks like: in "--listen --tls" the second word
        // is read as the address and refused as a bad one.
        const std::string text = argv[++i];
        if (arg == "--listen") {
            const std::string address =
                text.find(':') == std::string::npos ? "127.0.0.1:" + text : text;
            if (!tools::parseHostPort(address, options.listen))
                return refuse("bad listening address: " + text);
            haveListen = true;
        } else if (arg == "--app-port") {
            if (!number(text, 1, 65535, value))
                return refuse("bad port: " + text);
            options.appPort = static_cast<std::uint16_t>(value);
        } else if (arg == "--link") {
            tools::LinkTarget link;
            if (!tools::parseHostPort(text, link.address))
                return refuse("bad link address (HOST:PORT): " + text);
            options.links.push_back(link);
        } else if (arg == "--bind") {
            if (options.links.empty())
                return refuse("--bind follows the --link it is for");
            // Belongs to the latest --link, so the order on the command line counts; a second
            // --bind for the same link replaces the first.
            options.links.back().bind = text;
        } else if (arg == "--max-sessions") {
            if (!number(text, 1, 1000000, value))
                return refuse("bad session count: " + text);
            options.maxSessions = static_cast<std::size_t>(value);
        } else if (arg == "--ping-ms") {
            // The upper limit stays below the 10 s of silence after which braid closes a link,
            // leaving a second for the ping to arrive.
            if (!number(text, 100, 9000, value))
                return refuse("--ping-ms takes 100 to 9000");
            options.pingInterval = std::chrono::milliseconds(value);
        } else if (arg == "--connect-timeout") {
            if (!number(text, 1, 3600, value))
                return refuse("--connect-timeout takes 1 to 3600 seconds");
            options.connectTimeout = std::chrono::seconds(value);
        } else if (arg == "--give-up") {
            if (!number(text, 1, 86400, value))
                return refuse("--give-up takes 1 to 86400 seconds");
            options.giveUp = std::chrono::seconds(value);
        } else if (arg == "--reset-link-every") {
            if (!number(text, 10, 3600000, value))
                return refuse("--reset-link-every takes 10 to 3600000 ms");
            options.resetEvery = std::chrono::milliseconds(value);
        } else if (arg == "--ca" || arg == "--cert" || arg == "--key" || arg == "--server-name") {
            // The nested choice yields a reference to one of four strings, and the text is
            // assigned to that one. The last arm needs no test, since only four option names get
            // into this branch.
            auto& tls = options.tls;
            (arg == "--ca"     ? tls.ca
             : arg == "--cert" ? tls.cert
             : arg == "--key"  ? tls.key
                               : tls.serverName) = text;
        }
    }
    // Checked after the loop so that the options may come in any order, --ca before --tls for
    // instance. The joined string is empty only if all four are.
    if (!options.tls.enabled &&
        !(options.tls.ca + options.tls.cert + options.tls.key + options.tls.serverName).empty())
        return refuse("--ca, --cert, --key and --server-name go with --tls");
    // True when exactly one of the two was given.
    if (options.tls.cert.empty() != options.tls.key.empty())
        return refuse("--cert and --key go together");
    if (options.tls.enabled && options.direct)
        return refuse("--tls goes to HAProxy; --direct links go to braid, which speaks no TLS");
    if (!haveListen || options.appPort == 0 || options.links.empty())
        return refuse("--listen, --app-port and at least one --link are required");
    // What can never work is refused now, not retried for every session.
    for (const auto& link : options.links) {
        // Both helpers return the text of the problem, empty if there is none. The status is 2 as
        // in refuse(), but without the pointer to --help.
        std::string problem = tools::linkAddressProblem(link.address);
        if (problem.empty() && !link.bind.empty())
            problem = tools::localAddressProblem(link.bind);
        if (!problem.empty()) {
            std::fprintf(stderr, "braid-connect: %s\n", problem.c_str());
            return 2;
        }
    }
    // Built before the listener, which is handed the options with this pointer in them. An
    // exception here counts as a bad setup and gives status 2, while one from the block below
    // gives 1.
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
        // One thread runs everything, so the signal handler never runs at the same time as another
        // handler. The context is declared first and so destroyed last, after the listener and the
        // signal set that use it.
        boost::asio::io_context io(1);
        tools::ConnectListener listener(io, options);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // An error means that the wait was cancelled and no signal came, so nothing is stopped
        // then.
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (!error)
                listener.stop();
        });
        const auto local = listener.endpoint();
        // Goes out before the loop starts, and endl flushes it, so a program reading this output
        // through a pipe sees the address at once.
        std::cout << "braid-connect: listening on " << local.address().to_string() << ":"
                  << local.port() << ", " << options.links.size() << " links per session, app port "
                  << options.appPort << (options.tls.enabled ? ", TLS" : "") << std::endl;
        // The pending signal wait counts as work, so run() does not return just because no
        // connection is open. Exceptions thrown by handlers come out here as well and end in the
        // catch below.
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-connect: %s\n", e.what());
        return 1;
    }
    return 0;
}
