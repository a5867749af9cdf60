// The benchmark's settings: what the command line chose (defaults, --smoke
// and the options parsed in main.cpp), the start of the run and its time
// budget.
#pragma once

#include "common.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef BRAID_PATH
#define BRAID_PATH "braid"
#endif
#ifndef BRAID_BENCH_DIR
#define BRAID_BENCH_DIR "."
#endif

namespace bench {

struct Settings {
    int reps = 5;
    bool smoke = false;
    std::string braid = BRAID_PATH;
    std::string haproxy = "/usr/sbin/haproxy";
    int haproxyThreads = 0; // 0: HAProxy's default (one thread per CPU)
    std::string out = BRAID_BENCH_DIR;
    bool plot = true;
    double maxSeconds = 1200;
    std::vector<std::size_t> sizes = {64, 1024, 16384, 65519};
    // Per test: round trips and their time cap, stream duration and window.
    double rttSeconds = 1.0;
    double streamSeconds = 1.0;
    std::size_t windowBytes = 512 * 1024;
    std::vector<int> aggregateSessions = {100, 1000};
    double aggregateSeconds = 1.0;
    std::size_t aggregatePayload = 1024;
    std::size_t aggregateWindow = 4;
    int idleLinks = 3000;
    int idleSessions = 3000;
    int busySessions = 1000;
    // redis-benchmark's GETs: its client counts, the requests at each and
    // the longest one run may take.
    std::vector<int> redisClients = {1, 50};
    std::vector<int> redisRequests = {20000, 100000};
    double redisSeconds = 60;
    // The lossy test's loss rates (percent of the segments, each way) and the
    // slow link's rate (tc's notation).
    std::vector<double> lossRates = {0, 1, 2, 5};
    std::string slowRate = "2mbit";
    // The delay test's two paths: their round trips and the jitter of each
    // (milliseconds).
    std::vector<double> delayRttMs = {20, 60};
    double delayJitterMs = 0;
    // Which tests run; lossy, dark, slow and delay need root (a network
    // namespace), delay also vde_switch and wirefilter.
    std::string tests = ",rtt,stream,aggregate,memory,limits,redis,lossy,dark,slow,delay,";
    std::string paths; // empty: every path
    std::string command;
};

extern Clock::time_point g_start;
extern Settings g_settings;

// True when --tests names test.
bool enabled(const Settings& s, const std::string& test);
// Round trips one test aims for at this payload size (fewer under --smoke).
std::uint64_t rttCount(const Settings& s, std::size_t size);
Clock::duration span(double secondsValue);
// Ends the run (die) once it has taken longer than --max-seconds.
void checkBudget();

} // namespace bench
