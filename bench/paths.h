// The paths a run measures, from the client to the echo application (direct,
// through one or two HAProxies, through braid), the relay processes on each
// and their CPU time, and the client settings for a conversation on a path.
#pragma once

#include "client.h"
#include "processes.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

enum PathId { Direct, OneHop, TwoHop, Braid, Braid3, Braid2Proc, PathCount };

struct Path {
    PathId id;
    std::string name;
    std::uint16_t port = 0;
    bool tunnel = false;
    int links = 1;
    std::vector<pid_t> relays; // every relay process on the path
    pid_t braid = -1;
    bool proxyHeader = false; // tunnel straight to braid: the client writes the PROXY header
};

// On-CPU time of every relay process on the path, in nanoseconds.
std::uint64_t relayCpu(const Path& path);

// On-CPU time of everything the benchmark runs: relays, the echo
// application and this load generator.
std::uint64_t ownCpu();

struct Environment {
    AppPorts app;
    std::vector<Path> paths;
    std::uint32_t nextSession = 1;
    std::map<pid_t, long> idleRssKiB; // relays started for a memory figure, when idle
};

// A conversation on the path, with a session id of its own.
Client::Options clientOptions(Environment& env, const Path& path, std::size_t size);

} // namespace bench
