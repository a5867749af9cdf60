#include "service.h"

#include "bounds.h"
#include "budget.h"
#include "log.h"
#include "server.h"
#include "settings.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

const char* const kUsage =
    "Usage: braid [port]\n"
    "       braid --help | -h | --version\n"
    "\n"
    "Multi-link TCP tunnel server. Listens for links from HAProxy (PROXY protocol v2)\n"
    "on port (default 7162; a number from 0 to 65535, 0 letting the system pick\n"
    "one) and connects each session to 127.0.0.1 at the port its client names. Any\n"
    "other port, any option, or a second argument, stops braid at start with\n"
    "status 2.\n"
    "\n"
    "Signals: SIGTERM or SIGINT stop braid gracefully (every session ends cleanly;\n"
    "braid exits within 10 s). SIGUSR2 or SIGHUP hand every session over to a new\n"
    "braid started from the same path, which serves on; clients keep their sessions.\n"
    "\n"
    "Environment (a malformed value stops braid at start with status 2):\n"
    "  BRAID_MEMORY_BUDGET     bytes that all sessions and links may hold, with an\n"
    "                          optional K, M or G suffix; at least 32M (default: half\n"
    "                          the memory available: the cgroup's limit, else physical\n"
    "                          memory)\n"
    "  BRAID_LOCAL_PORTS       local ports a session may connect to, as ports and\n"
    "                          ranges such as 9000,9100-9199 (default: every port)\n"
    "  BRAID_LISTEN_ADDRESS    the address to listen on, IPv4 or IPv6; :: for every\n"
    "                          address of both families (default: 0.0.0.0, every\n"
    "                          IPv4 address)\n"
    "  BRAID_CLIENT_ADDRESS    what a local connection starts with: ipv4, FE FF and\n"
    "                          four bytes (0.0.0.0 for an IPv6 client), or proxy-v2, a\n"
    "                          PROXY v2 header with the client's address and port\n"
    "                          (default: ipv4)\n"
    "  BRAID_LINKLESS_TIMEOUT  seconds a session without a live link lives on; 0 for\n"
    "                          ever (default: 600)\n"
    "  BRAID_LOG               packets (every line), sessions (no per-packet lines) or\n"
    "                          errors (default: packets)\n"
    "  BRAID_LOG_TIMESTAMPS    1 to start each log line with its UTC time, RFC 3339\n"
    "                          (default: 0)\n"
    "  BRAID_ADMIN_ADDRESS     address:port of the HTTP listener for operators, such as\n"
    "                          127.0.0.1:9162: GET /metrics (Prometheus), /sessions,\n"
    "                          /healthz. No authentication: bind it to loopback only\n"
    "                          (default: none, no listener)\n";

// One line on standard error; status 2.
int refuse(const std::string& problem) {
    std::fprintf(stderr, "braid: %s (see --help)\n", problem.c_str());
    return 2;
}

// The port argument: decimal digits that make 0 to 65535, nothing else.
std::optional<std::uint16_t> portArgument(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "11.8 GiB": bytes in the largest binary unit that leaves at least 1, to
// one decimal (none when whole).
std::string readableBytes(std::size_t bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes);
    // 1023.96 KiB reads as 1 MiB, not as 1024.0 KiB.
    while (std::round(value * 10) / 10 >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    const double tenths = std::round(value * 10) / 10;
    std::snprintf(text, sizeof text, tenths == std::floor(tenths) ? "%.0f %s" : "%.1f %s", tenths,
                  units[unit]);
    return text;
}

// Links and sessions each take a descriptor: take every one the hard limit
// allows. Nothing when there is no limit.
std::size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return static_cast<std::size_t>(-1);
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(limit.rlim_cur);
}

// BRAID_MEMORY_BUDGET when set, else a share of the memory available.
std::size_t memoryBudget(const Settings& settings) {
    if (settings.memoryBudgetSet)
        return settings.memoryBudget;
    const std::size_t available = Budget::availableMemory();
    return available > 0 ? available / bounds::kBudgetDivisor : static_cast<std::size_t>(-1);
}

// "9000,9100-9199", as BRAID_LOCAL_PORTS is written.
std::string portList(const std::bitset<65536>& ports) {
    std::string text;
    for (std::size_t port = 1; port < ports.size(); ++port) {
        if (!ports.test(port))
            continue;
        std::size_t last = port;
        while (last + 1 < ports.size() && ports.test(last + 1))
            ++last;
        text += (text.empty() ? "" : ",") + std::to_string(port);
        if (last > port)
            text += "-" + std::to_string(last);
        port = last;
    }
    return text.empty() ? "none" : text;
}

// BRAID_LOG's words, by LogLevel.
constexpr const char* kLevelNames[] = {"errors", "sessions", "packets"};
static_assert(std::size(kLevelNames) == static_cast<std::size_t>(LogLevel::Packets) + 1);

const char* levelName(LogLevel level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

// What braid runs with, on standard error after the banner, at every level.
void logSettings(const Context& context, std::size_t budget, std::size_t descriptors) {
    const Settings& settings = context.settings;
    if (budget == static_cast<std::size_t>(-1))
        logs::line("[Server] memory budget: none (the memory available is unknown)");
    else
        logs::line("[Server] memory budget: ", readableBytes(budget), " (", budget, " bytes, ",
                   settings.memoryBudgetSet ? "BRAID_MEMORY_BUDGET" : "half the memory available",
                   ")");
    if (descriptors == static_cast<std::size_t>(-1))
        logs::line("[Server] local connections: no limit (no descriptor limit)");
    else
        logs::line("[Server] local connections: at most ", context.sessionSlots,
                   " (a share of the descriptor limit ", descriptors, ")");
    logs::line("[Server] log: ", levelName(settings.logLevel),
               settings.logTimestamps ? ", timestamps" : "",
               "; listen address: ", settings.listenAddress.to_string(), "; local ports: ",
               settings.localPortsSet ? portList(settings.localPorts) : "every port",
               "; sessions without a link end: ",
               settings.linklessTimeout.count() == 0
                   ? std::string("never")
                   : "after " + std::to_string(settings.linklessTimeout.count()) + " s");
    if (settings.adminAddressSet)
        logs::line("[Server] admin listener: http://", settings.adminAddress.address().to_string(),
                   ":", settings.adminAddress.port(), " (/metrics, /sessions, /healthz)");
}

} // namespace

int serve(Context& context, int argc, char* argv[], const char* version) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "braid " << version << "\n";
            return 0;
        }
    }
    // braid takes no options: a '-' not followed by a digit starts one,
    // refused like the client programs refuse one they do not know, as is a
    // second argument and a port that is not one (-1 among them).
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && !std::isdigit(static_cast<unsigned char>(argv[i][1])))
            return refuse(std::string("unknown option ") + argv[i]);
    if (argc > 2)
        return refuse(std::string("unexpected argument ") + argv[2]);
    std::uint16_t port = 7162;
    if (argc == 2) {
        const auto given = portArgument(argv[1]);
        if (!given)
            return refuse(std::string("bad port: ") + argv[1]);
        port = *given;
    }

    Handover::recordCommandLine(context, argc, argv);
    // A write to a peer or log reader that has gone away reports an error
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Every handler runs on the one strand, so per-thread malloc arenas buy no
    // parallelism; they only scatter freed packet buffers over up to eight
    // arenas, which costs about half as much resident memory again per busy
    // session. One arena, set before any worker thread exists.
    mallopt(M_ARENA_MAX, 1);
    // Keep 4 MiB at the top of the heap when freeing: otherwise a stream of
    // 64 KiB packets shrinks and regrows the heap on every few packets, and
    // the page faults on the regrown pages cost more than the copies.
    mallopt(M_TOP_PAD, 4 << 20);

    Settings& settings = context.settings;
    const std::string problem = settings.readEnvironment();
    if (!problem.empty()) {
        errorLine(problem);
        return 2;
    }
    logs::level = settings.logLevel;
    logs::timestamps = settings.logTimestamps;
    const std::size_t budget = memoryBudget(settings);
    if (budget < bounds::kMinimumBudget) {
        errorLine("Memory budget of ", budget, " bytes is below the ", bounds::kMinimumBudget,
                  " bytes one session can hold (both its stores at their limits)",
                  settings.memoryBudgetSet ? "; raise BRAID_MEMORY_BUDGET" : "");
        return 2;
    }
    context.budget.setLimit(budget);
    const std::size_t descriptors = descriptorLimit();
    // Half of the descriptors are kept for links.
    context.sessionSlots = descriptors == static_cast<std::size_t>(-1)
                               ? descriptors
                               : descriptors / bounds::kSessionDescriptorDivisor;

    const int handover = Handover::inheritedDescriptor();
    if (handover == -2) {
        errorLine("Invalid BRAID_HANDOVER_FD (set by braid for the process it hands over to)");
        return 2;
    }
    Server server(context, port, version);
    // A new process of a handover exits at once if it cannot take over: the
    // old one serves on, and nothing here has acted on a session.
    if (handover >= 0 && !server.takeOver(handover)) {
        logs::stopWriter();
        std::_Exit(2);
    }
    // A taken or forbidden admin address can never work: refused at start
    // like a malformed setting, before the banner. (The process a handover
    // starts takes the old one's listening socket over.)
    if (const std::string problem = server.listenAdmin(); !problem.empty()) {
        errorLine(problem);
        return 2;
    }
    std::cout << "Starting proxy server on port " << port << std::endl;
    logSettings(context, budget, descriptors);
    server.run(8);
    return 0;
}
