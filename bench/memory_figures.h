// Resident memory of braid: idle links and idle sessions on fresh processes,
// and busy sessions on a fresh braid against a fresh HAProxy in its place;
// and the blocking helpers that talk to braid straight, which the limits runs
// (limit_figures.cpp) use too.
#pragma once

#include "common.h"
#include "paths.h"

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace bench {

// Blocking helpers for the memory and limits runs, which talk to braid
// directly with a PROXY header of their own (no HAProxy: only braid's memory
// is measured).

// Sends every byte; dies when the connection fails.
void sendAll(int fd, const Bytes& bytes, const std::string& what);

// A link to braid on 127.0.0.1:port, with ten-second send and receive
// timeouts; dies when it cannot connect.
int braidLink(std::uint16_t port, const std::string& what);

// Resident set size of pid in KiB, after a moment to settle.
long settledRss(pid_t pid);

// The figures of the resident memory table.
struct MemoryResult {
    long idleKiB = 0;
    double perLinkKiB = 0, perSessionKiB = 0;
    int links = 0, sessions = 0;
    double busyBraidKiB = NAN, busyHaproxyKiB = NAN; // per busy session
    int busySessions = 0;
};

// Idle links and idle sessions (over one link), each on a fresh braid: the
// idle process and its growth per link and per session.
MemoryResult measureMemory(Environment& env);

// Busy sessions on fresh processes: braid reached straight (each client
// writes its own PROXY header) and, in its place, one HAProxy. Resident
// memory while every session is open and echoing, over the idle process.
void measureBusyMemory(Environment& env, MemoryResult& result);

} // namespace bench
