// The CPU time of the processes on a path, and the client settings for it.
#include "paths.h"

#include "common.h"

#include <unistd.h>

namespace bench {

std::uint64_t relayCpu(const Path& path) {
    std::uint64_t total = 0;
    for (pid_t pid : path.relays)
        total += cpuNanos(pid);
    return total;
}

// On-CPU time of everything the benchmark runs: relays, the echo
// application and this load generator.
std::uint64_t ownCpu() {
    std::uint64_t total = cpuNanos(::getpid());
    for (const auto& child : g_children)
        if (child.pid > 0)
            total += cpuNanos(child.pid);
    return total;
}

Client::Options clientOptions(Environment& env, const Path& path, std::size_t size) {
    Client::Options o;
    o.port = path.port;
    o.payloadSize = size;
    o.tunnel = path.tunnel;
    o.links = path.links;
    o.sessionId = env.nextSession++;
    o.appPort = env.app.preamble;
    o.proxyHeader = path.proxyHeader;
    return o;
}

} // namespace bench
