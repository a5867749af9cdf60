// The tests every repetition runs on every path: round trips, single-stream
// throughput and concurrent sessions. Each figure they measure is a Sample
// in g_samples, from which report.cpp computes the tables.
#pragma once

#include "paths.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Sample {
    int rep;
    std::string test; // rtt, stream, aggregate
    std::size_t size; // payload bytes, or sessions for aggregate
    std::string path;
    std::string metric;
    double value;
};

extern std::vector<Sample> g_samples;

// Request/response: one frame out, its echo back, N times.
void roundTrips(Environment& env, const Path& path, std::size_t size, int rep);

// Single-stream throughput: frames echoed with a window of frames in flight.
void stream(Environment& env, const Path& path, std::size_t size, int rep);

// Many concurrent sessions (connections), each echoing with a small window.
// For relays started fresh for a memory figure (their idle size recorded in
// env.idleRssKiB), returns their resident memory per session while every
// session was open, over that idle size; else NaN.
double aggregate(Environment& env, const Path& path, int sessions, int rep);

} // namespace bench
