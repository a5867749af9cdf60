// Redis through each path, driven by redis-benchmark: a real client and a
// real server that nobody here wrote, the one carried over braid by
// braid-connect and braid-forward. 64 B GETs of one key, at one and at many
// clients, against a Redis of the run's own.
#pragma once

#include "paths.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A path from redis-benchmark to the run's Redis, and its relay processes
// by role ("braid-connect", "haproxy", "braid", "braid-forward").
struct RedisPath {
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, pid_t>> relays;
};

struct RedisEnvironment {
    std::string skipped;   // why the test does not run, when it does not
    std::string benchmark; // redis-benchmark
    std::vector<RedisPath> paths;
};

// Starts Redis, stores the key the GETs read, and the relays of every path:
// two and four HAProxy relays, braid-connect with one and with three links to
// the braid path's HAProxy (env), and braid-forward as braid's local
// application. Each path is checked with a GET of its own. Without
// redis-server or redis-benchmark, says so on one line and returns skipped.
RedisEnvironment startRedisPaths(const Environment& env);

// One repetition: redis-benchmark on every path at every client count, the
// paths in an order rotated by rep.
void redisRequests(const RedisEnvironment& redis, int rep);

// The results.md section: requests/s and latency per path, braid against the
// four-relay chain, and each relay's CPU per request.
std::string redisReport(const RedisEnvironment& redis);

} // namespace bench
