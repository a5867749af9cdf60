// braid-bench: Braid side by side with HAProxy relays, on 127.0.0.1 only.
//
// Paths, each ending at the same echo application (app.cpp):
//   direct        client -> app
//   haproxy-1hop  client -> HAProxy -> app
//   haproxy-2hop  client -> HAProxy (send-proxy-v2) -> HAProxy (accept-proxy) -> app
//   braid         client -> HAProxy (send-proxy-v2) -> braid -> app (real-IP preamble)
//   braid-3links  as braid, one session over three links (every packet sent three times)
//   braid-2proc   client -> HAProxy (session-affine, send-proxy-v2) -> two braid
//                 processes -> app (concurrent sessions only)
// and, for the redis test, redis-benchmark's GETs through braid-connect and
// braid-forward beside HAProxy chains to a Redis (redis_figures.cpp).
// Every repetition runs every test on every path, in an order rotated per
// repetition; Braid's figures are reported as the median, min and max of its
// per-repetition ratios to the two-hop chain and to direct.
//
// This file holds the command line and the run's order; the rest is in
//   settings.*   the settings and the run's time budget
//   processes.*  child processes: the echo application, HAProxy, braid
//   paths.*      the paths above and their relays' CPU time
//   samples.*    round trips, streams and concurrent sessions
//   memory.*     resident memory of idle links, idle and busy sessions
//   limits.*     memory of a session at its limits
//   lossy_figures.*  lossy links, a link going dark, a slow link (root only)
//   netns.*      the run's own network namespace for those
//   redis_figures.*  redis-benchmark through braid-connect and braid-forward
//   report.*     results.md and results.csv
//   app.*        the echo application
//   client.*     the client
//   common.*     sockets, the payload pattern, /proc readings
#include "app.h"
#include "common.h"
#include "delay_figures.h"
#include "frames.h"
#include "limit_figures.h"
#include "lossy_figures.h"
#include "memory_figures.h"
#include "netns.h"
#include "paths.h"
#include "processes.h"
#include "redis_figures.h"
#include "report.h"
#include "samples.h"
#include "settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace bench;

namespace {

void usage() {
    std::cout
        << "usage: braid-bench [--reps N] [--smoke] [--braid PATH] [--haproxy PATH]\n"
           "                   [--haproxy-threads N] [--out DIR] [--no-plot] [--max-seconds S]\n"
           "                   [--sizes 64,1024,...]\n"
           "                   [--tests rtt,stream,aggregate,memory,limits,redis,lossy,dark,slow,\n"
           "                            delay]\n"
           "                   [--seconds S] [--paths direct,haproxy-1hop,haproxy-2hop,braid,...]\n"
           "                   [--loss 0,1,2,5] [--delay-rtt 20,60] [--jitter MS]\n"
           "Runs braid side by side with HAProxy relays on 127.0.0.1 and writes\n"
           "DIR/results.md, DIR/results.csv and DIR/rtt.png (default DIR: the bench\n"
           "source directory). --smoke: one short repetition with tiny counts.\n"
           "lossy, dark and slow need root: the whole run then takes place in a network\n"
           "namespace of its own (loopback only), whose rules drop segments or cap a\n"
           "link; without root they are skipped. They also write DIR/lossy.png.\n"
           "delay also needs vde_switch and wirefilter (Debian's vde-switch and\n"
           "vde-wirefilter): two paths from a client namespace to a server namespace,\n"
           "--delay-rtt round trips (ms) and --jitter each, at every --loss rate.\n";
}

// A comma-separated list of numbers, each from low to high.
std::vector<double> numbers(const std::string& option, const std::string& text, double low,
                            double high, const std::string& what) {
    // "0,1,2,5" gives four numbers in that order. An item that is no number makes std::stod throw,
    // and one outside the bounds throws here; both reach main as a std::exception.
    std::vector<double> list;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        const double number = std::stod(item);
        if (number < low || number > high)
            throw std::runtime_error(option + ": " + item + " is not " + what + " from " +
                                     fmt(low, 0) + " to " + fmt(high, 0));
        list.push_back(number);
    }
    return list;
}

// Options take effect in the order given, a later one replacing an earlier, and the smoke values
// are laid over them at the end. The --tests and --paths lists are stored with a comma at both
// ends, so that a search for ",braid," finds whole names.
Settings parse(int argc, char** argv) {
    Settings s;
    std::ostringstream command;
    command << "braid-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value it returns. After an option with a value, argv[i] is therefore
        // that value while arg still holds the option's name, which the recorded command below
        // relies on.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--reps")
            s.reps = std::stoi(value());
        else if (arg == "--smoke")
            s.smoke = true;
        else if (arg == "--braid")
            s.braid = value();
        else if (arg == "--haproxy")
            s.haproxy = value();
        else if (arg == "--haproxy-threads")
            s.haproxyThreads = std::stoi(value());
        else if (arg == "--out")
            s.out = value();
        else if (arg == "--no-plot")
            s.plot = false;
        else if (arg == "--max-seconds")
            s.maxSeconds = std::stod(value());
        else if (arg == "--sizes") {
            // The sizes given replace the defaults instead of adding to them.
            s.sizes.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                const std::size_t size = std::stoul(item);
                // The echo frames carry their size in two bytes, under the
                // tunnel's headers on the braid paths.
                if (size < 1 || size > wire::kMaxLocalPayload)
                    throw std::runtime_error("--sizes: " + item +
                                             " is not a payload size from 1 to " +
                                             std::to_string(wire::kMaxLocalPayload));
                s.sizes.push_back(size);
            }
        } else if (arg == "--loss")
            s.lossRates = numbers(arg, value(), 0, 50, "a percentage");
        else if (arg == "--delay-rtt") {
            s.delayRttMs = numbers(arg, value(), 2, 2000, "a round trip in ms");
            // The delay test has two paths, so the list has to hold exactly two round trips, as in
            // "20,60".
            if (s.delayRttMs.size() != 2)
                throw std::runtime_error("--delay-rtt takes the two paths' round trips");
        } else if (arg == "--jitter") {
            s.delayJitterMs = std::stod(value());
            if (s.delayJitterMs < 0 || s.delayJitterMs > 1000)
                throw std::runtime_error("--jitter is from 0 to 1000 ms");
        } else if (arg == "--tests")
            s.tests = "," + value() + ",";
        else if (arg == "--paths")
            s.paths = "," + value() + ",";
        else if (arg == "--seconds")
            s.rttSeconds = s.streamSeconds = s.aggregateSeconds = std::stod(value());
        else if (arg == "--help" || arg == "-h") {
            usage();
            std::exit(0);
        } else
            throw std::runtime_error("unknown argument " + arg);
        // argv[i] is the option's value by now: "--reps" and "3" are recorded as " --reps 3". For
        // --smoke and --no-plot it is still the option itself, which would otherwise appear twice.
        if (arg != "--out" && arg != "--braid")
            command << " " << arg
                    << (arg == "--smoke" || arg == "--no-plot" ? "" : " " + std::string(argv[i]));
    }
    // Done after the loop, so the place of --smoke among the arguments makes no difference. The
    // durations set here replace those from --seconds.
    if (s.smoke) {
        if (s.reps == 5)
            s.reps = 1;
        s.rttSeconds = 0.2;
        s.streamSeconds = 0.05;
        s.aggregateSessions = {10, 20};
        s.aggregateSeconds = 0.1;
        s.idleLinks = 50;
        s.idleSessions = 50;
        s.busySessions = 20;
        s.redisRequests = {200, 1000};
        s.redisSeconds = 20;
        // Lowers the time budget to 120 s; a smaller --max-seconds is kept.
        s.maxSeconds = std::min(s.maxSeconds, 120.0);
        // A --loss that differs from the default list is kept; the default is cut to two rates,
        // with 0 as the baseline for the targets in lossyReport.
        if (s.lossRates == Settings().lossRates)
            s.lossRates = {0, 5};
    }
    if (s.reps < 1)
        throw std::runtime_error("--reps must be at least 1");
    s.command = command.str();
    return s;
}

} // namespace

int main(int argc, char** argv) {
    // The same program also serves as the echo application. This comes before parse, which would
    // reject "app" as an unknown argument.
    if (argc >= 2 && std::string(argv[1]) == "app")
        return runApp();
    try {
        g_settings = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "braid-bench: " << e.what() << "\n";
        usage();
        return 2;
    }
    g_start = Clock::now();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    raiseFileLimit();
    // Both programs are checked before a child is started or a scratch directory made, so a wrong
    // path leaves nothing to clean up.
    for (const auto& [what, path] :
         {std::pair<std::string, std::string>{"haproxy", g_settings.haproxy},
          {"braid", g_settings.braid}})
        if (::access(path.c_str(), X_OK) != 0)
            die(what + " not found at " + path +
                (what == "haproxy" ? " (install Debian's haproxy package)" : ""));
    // Has to come before the first child starts: processes inherit the network namespace, so the
    // application, the relays and the clients then share one loopback. Children started earlier
    // would stay behind in the old one, out of the clients' reach.
    if (enabled(g_settings, "lossy") || enabled(g_settings, "dark") ||
        enabled(g_settings, "slow") || enabled(g_settings, "delay")) {
        std::string why;
        if (!enterPrivateNetwork(why)) {
            std::cerr << "braid-bench: the lossy, dark, slow and delay tests are skipped: " << why
                      << "\n";
            for (const char* test : {"lossy", "dark", "slow", "delay"}) {
                const std::string item = std::string(test) + ",";
                // Erases the name and the comma after it and keeps the one before:
                // ",rtt,lossy,dark," becomes ",rtt,dark,", in which whole names can still be
                // found. The other tests go on as asked.
                const auto at = g_settings.tests.find("," + item);
                if (at != std::string::npos)
                    g_settings.tests.erase(at + 1, item.size());
            }
        }
    }
    // mkdtemp writes the chosen name over the X's, so this is an array of its own and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/braid-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    g_tmpDir = tmpl;

    Environment env;
    env.app = startApp();
    std::vector<pid_t> one, two, front;
    // The two flags are sending and accepting the PROXY header, in that order; the single hop uses
    // neither.
    const std::uint16_t onePort = startHaproxy("haproxy-1hop", env.app.plain, false, false, one);
    // The chain is built from the back, because a relay needs the port of the one behind it: the
    // application first, then the second hop, then the first. The second accepts the header that
    // the first sends, so the flags of the two have to match.
    const std::uint16_t secondPort =
        startHaproxy("haproxy-2hop-second", env.app.plain, false, true, two);
    const std::uint16_t twoPort = startHaproxy("haproxy-2hop-first", secondPort, true, false, two);
    std::uint16_t braidPort = 0;
    Child& braidChild = startBraid("braid", braidPort);
    const pid_t braidPid = braidChild.pid;
    const std::uint16_t frontPort =
        startHaproxy("haproxy-braid-front", braidPort, true, false, front);
    // Collects the processes behind braid-2proc; startBraid also fills in the port at the same
    // index, and the affine HAProxy gets both lists.
    std::vector<pid_t> cluster;
    std::vector<std::uint16_t> clusterPorts(2);
    for (std::size_t i = 0; i < clusterPorts.size(); ++i)
        cluster.push_back(startBraid("braid-2proc-" + std::to_string(i + 1), clusterPorts[i]).pid);
    const std::uint16_t clusterPort = startAffineHaproxy("haproxy-affine", clusterPorts, cluster);

    // The code looks paths up as env.paths[id], so an entry's position has to equal the value of
    // its PathId; a new path goes in at the same place in both. braid and braid-3links share one
    // HAProxy and one braid process and differ in their number of links, 1 and 3.
    env.paths = {
        {Direct, "direct", env.app.plain, false, 1, {}, -1},
        {OneHop, "haproxy-1hop", onePort, false, 1, one, -1},
        {TwoHop, "haproxy-2hop", twoPort, false, 1, two, -1},
        {Braid, "braid", frontPort, true, 1, {front[0], braidPid}, braidPid},
        {Braid3, "braid-3links", frontPort, true, 3, {front[0], braidPid}, braidPid},
        {Braid2Proc, "braid-2proc", clusterPort, true, 1, cluster, -1},
    };

    // The Redis side is started just when its test is chosen; otherwise an empty environment
    // stands in and is not used.
    const RedisEnvironment redis =
        enabled(g_settings, "redis") ? startRedisPaths(env) : RedisEnvironment{};

    std::cerr << "braid-bench: " << g_settings.reps << " repetition(s), scratch " << g_tmpDir
              << ", braid pid " << braidPid << "\n";
    for (int rep = 0; rep < g_settings.reps; ++rep) {
        // Rotate the order of the paths from one repetition to the next.
        auto rotated = [&](std::vector<PathId> ids) {
            // The second repetition moves Direct to the end and begins with OneHop, so no path has
            // the same place each time. ids is a copy, so the shift counts from the written order
            // and does not add up. --paths is applied after the rotation and keeps the rotated
            // order of what is left.
            std::rotate(ids.begin(), ids.begin() + rep % static_cast<int>(ids.size()), ids.end());
            if (!g_settings.paths.empty())
                ids.erase(std::remove_if(ids.begin(), ids.end(),
                                         [&](PathId id) {
                                             return g_settings.paths.find("," + env.paths[id].name +
                                                                          ",") == std::string::npos;
                                         }),
                          ids.end());
            return ids;
        };
        std::cerr << "repetition " << rep + 1 << ": round trips" << std::flush;
        for (std::size_t size : g_settings.sizes)
            for (PathId id : rotated({Direct, OneHop, TwoHop, Braid, Braid3}))
                if (enabled(g_settings, "rtt"))
                    roundTrips(env, env.paths[id], size, rep);
        std::cerr << ", streams" << std::flush;
        for (std::size_t size : g_settings.sizes)
            for (PathId id : rotated({Direct, OneHop, TwoHop, Braid, Braid3}))
                if (enabled(g_settings, "stream"))
                    stream(env, env.paths[id], size, rep);
        std::cerr << ", concurrent sessions" << std::flush;
        for (int sessions : g_settings.aggregateSessions)
            for (PathId id : rotated({Direct, OneHop, TwoHop, Braid, Braid2Proc}))
                if (enabled(g_settings, "aggregate"))
                    aggregate(env, env.paths[id], sessions, rep);
        std::cerr << ", redis" << std::flush;
        if (enabled(g_settings, "redis"))
            redisRequests(redis, rep);
        std::cerr << " (" << fmt(seconds(Clock::now() - g_start), 0) << " s)\n";
    }
    // These tests run once, after the repetitions, so their drop rules and traffic shaping do not
    // touch the figures above. A name removed from g_settings.tests for want of a namespace is
    // passed over here.
    for (const auto& [test, measure] :
         {std::pair<std::string, void (*)(Environment&)>{"lossy", measureLossy},
          {"dark", measureDark},
          {"slow", measureSlow},
          {"delay", measureDelay}})
        if (enabled(g_settings, test)) {
            std::cerr << test << " links " << std::flush;
            measure(env);
            std::cerr << " (" << fmt(seconds(Clock::now() - g_start), 0) << " s)\n";
        }
    std::cerr << "memory of idle links and sessions\n";
    MemoryResult memory;
    if (enabled(g_settings, "memory")) {
        memory = measureMemory(env);
        measureBusyMemory(env, memory);
    }
    std::cerr << "memory of a session at its limits\n";
    // Without the test, the default result has ran set to false and its measurements at NAN.
    const LimitResult limits = enabled(g_settings, "limits") ? measureLimits(env) : LimitResult{};
    // A relay or application that died would make the later figures meaningless, so this ends the
    // run before results are written. It has to come before stopChildren, which ends the children
    // on purpose.
    for (auto& child : g_children)
        if (child.pid > 0 && !alive(child))
            die(child.name + " exited during the run");
    // The children go first because their logs lie in the scratch directory, which is removed
    // next.
    stopChildren();
    removeTmpDir();

    // lossyReport takes its figures from what the measure functions left in its own file, so the
    // tests have to be finished by now.
    const std::string text =
        report(memory, limits, enabled(g_settings, "redis") ? redisReport(redis) : "",
               seconds(Clock::now() - g_start)) +
        lossyReport() + delayReport();
    // The report goes to standard output and the progress to standard error, so redirecting the
    // output yields the report alone. It is printed before the files are written and is seen even
    // if the directory cannot be made.
    std::cout << text << std::flush;
    ::mkdir(g_settings.out.c_str(), 0755);
    const std::string md = g_settings.out + "/results.md";
    std::ofstream(md) << text;
    writeCsv(g_settings.out + "/results.csv");
    // False when the lossy test left no rows; the message then omits latency.csv, and the lossy
    // plot is not tried.
    const bool latencies = writeLatencyCsv(g_settings.out + "/latency.csv");
    std::cerr << "wrote " << md << " and results.csv" << (latencies ? " and latency.csv" : "")
              << "\n";
    if (g_settings.plot && !g_settings.smoke) {
        const std::string script = std::string(BRAID_BENCH_DIR) + "/plot.py";
        // The single quotes keep a path with spaces in one piece when the shell splits the
        // command.
        const std::string command = "/usr/bin/python3 '" + script + "' '" + g_settings.out +
                                    "/results.csv' '" + g_settings.out + "/rtt.png'";
        // A missing plot is a warning and the exit status stays 0, since the results themselves
        // are already written.
        if (std::system(command.c_str()) != 0)
            std::cerr << "braid-bench: the plot was not drawn (python3 with matplotlib needed)\n";
        const std::string lossy = "/usr/bin/python3 '" + std::string(BRAID_BENCH_DIR) +
                                  "/plot_lossy.py' '" + g_settings.out + "/latency.csv' '" +
                                  g_settings.out + "/lossy.png'";
        if (latencies && std::system(lossy.c_str()) != 0)
            std::cerr << "braid-bench: the lossy plot was not drawn\n";
    }
    return 0;
}
