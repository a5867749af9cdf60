// Redis through each path, driven by redis-benchmark.
//
// Paths, each ending at the run's own Redis on 127.0.0.1:
//   direct           redis-benchmark -> Redis
//   haproxy-2hop     -> HAProxy (send-proxy-v2) -> HAProxy (accept-proxy) -> Redis
//   haproxy-4relays  -> four plain HAProxy relays -> Redis
//   braid            -> braid-connect (one link) -> HAProxy (send-proxy-v2) -> braid
//                    -> braid-forward -> Redis
//   braid-3links     as braid, every session over three links
// The braid paths have four relays, hence the four-relay chain as their
// reference.
#include "redis_figures.h"

#include "common.h"
#include "processes.h"
#include "report.h"
#include "samples.h"
#include "settings.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// The key redis-benchmark's GET reads when it is not given -r.
const std::string kKey = "key:__rand_int__";
// The array form keeps the length known at compile time for the assertion below; the reports and
// the -d 64 argument both assume this size.
constexpr char kValue[] = "braid-bench redis value, sixty-four bytes long: 0123456789abcdef";
// sizeof also counts the terminating NUL, so the array is 65 bytes and the text 64.
static_assert(sizeof kValue - 1 == 64, "the GETs read a 64 B value");

// startRedisPaths picks these by index and redisReport prints its rows in this order, so a new
// name goes in step with redis.paths. A name starting with "braid" also makes measure empty the
// braid logs.
const char* const kPathNames[] = {"direct", "haproxy-2hop", "haproxy-4relays", "braid",
                                  "braid-3links"};

// Walks PATH from left to right and returns the first executable match, or an empty string when
// there is none, which startRedisPaths turns into a reason to skip.
std::string findProgram(const std::string& name) {
    // getenv returns null when PATH is unset; the empty string used instead gives a loop without
    // entries.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// Encodes a string the way the Redis protocol carries it: byte length, then the bytes. bulk("GET")
// gives "$3\r\nGET\r\n". The same form serves for request arguments and for the GET reply that is
// expected back.
std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// One request on a fresh connection to 127.0.0.1:port; the reply once it has
// expected's length, or what came before the connection ended or ten
// seconds passed.
std::string call(std::uint16_t port, const std::string& request, const std::string& expected) {
    // Failure is reported in the returned text, not by dying: the callers compare the reply with
    // what they expect and put it in their own message.
    const int fd = connectLoopback(port);
    if (fd < 0)
        return "(cannot connect)";
    // The limit holds for each send or recv call, so a path that swallows the request cannot block
    // the run forever.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // If the request is not sent whole, no reply is awaited and the result stays empty.
    // MSG_NOSIGNAL makes a closed peer an error of send instead of a SIGPIPE that would end the
    // bench.
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size()))
        while (reply.size() < expected.size()) {
            // Redis keeps the connection open after replying, so the loop stops on length and not
            // on end of stream. A read may bring more than expected; the surplus is kept, and the
            // callers' comparison then fails.
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is a closed connection, a negative value an error or the receive timeout; both
            // leave the partial reply for the caller to show.
            if (n <= 0)
                break;
            // A reply can arrive in pieces, the more so through several relays, hence appending
            // until the length is reached.
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    ::close(fd);
    return reply;
}

// redis-benchmark's CSV: a header line, then per test
// "GET","rps","avg","min","p50","p95","p99","max" (latencies in ms).
bool parseCsv(const std::string& output, std::vector<double>& values) {
    // Scans for the GET line by its prefix, so the header and anything else printed before it are
    // passed over.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\"GET\"", 0) != 0)
            continue;
        // Only this line's figures may remain, because measure reads them by position.
        values.clear();
        std::istringstream fields(line);
        std::string field;
        // Takes the test name off the line, which leaves requests/s at index 0.
        std::getline(fields, field, ',');
        while (std::getline(fields, field, ',')) {
            // strtod would stop at the opening quote, so "\"0.135\"" has to become 0.135 first.
            field.erase(std::remove(field.begin(), field.end(), '"'), field.end());
            char* end = nullptr;
            values.push_back(std::strtod(field.c_str(), &end));
            // When nothing was converted, end still points at the start of the field: the field is
            // empty or no number, and the whole line is refused.
            if (end == field.c_str())
                return false;
        }
        // Requests/s and six latencies. A line that gives requests/s alone has one value and is
        // refused, so that v[1] to v[6] exist in measure.
        return values.size() == 7;
    }
    return false;
}

// redis-benchmark's standard output, once it has exited with status 0; dies
// when it fails or outlasts the cap on one run (Settings::redisSeconds).
std::string runBenchmark(const std::vector<std::string>& args, const std::string& what) {
    // The figures come through a pipe of their own, so messages on standard error go to the log
    // and do not mix with the CSV.
    int out = -1;
    Child& child = spawn("redis-benchmark", args, &out);
    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = Clock::now() + span(g_settings.redisSeconds);
    std::string output;
    // The pipe is drained before the child is waited for: a child blocked on a full pipe would
    // never exit.
    for (bool open = true; open && Clock::now() < deadline;) {
        pollfd p{out, POLLIN, 0};
        // The 100 ms limit brings the loop back to the deadline test even while the child prints
        // nothing.
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            // Zero means the child closed its end of the pipe; an error ends the reading too.
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            else
                open = false;
        }
    }
    ::close(out);
    // If waitpid never fills it in, -1 does not count as a normal exit, so the run is treated as
    // failed.
    int status = -1;
    // End of output does not mean the process is gone yet, so its exit is polled every 10 ms up to
    // the same deadline.
    while (Clock::now() < deadline && ::waitpid(child.pid, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asks once more, for a child that exited just as time ran out. If the loop above already
    // reaped it, waitpid returns -1 here, not 0, and nothing is killed.
    if (Clock::now() >= deadline && ::waitpid(child.pid, &status, WNOHANG) == 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        // The process is reaped and its pid may be reused, so it must be cleared before die stops
        // the children.
        child.pid = -1;
        die(what + ": redis-benchmark took more than " + fmt(g_settings.redisSeconds, 0) + " s");
    }
    // As above, a reaped pid must not stay in the record that the later cleanup goes through.
    child.pid = -1;
    ::close(child.logFd);
    // The descriptor number can be handed out again, so a second close could hit another file.
    child.logFd = -1;
    // The number shown is the raw wait status: on Linux, an exit code of 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(what + ": redis-benchmark failed (status " + std::to_string(status) + "): " + output);
    return output;
}

// The client count takes the sample's size field; redisReport has to ask for it with the same
// number and the test name "redis".
void record(int rep, int clients, const std::string& path, const std::string& metric,
            double value) {
    g_samples.push_back({rep, "redis", static_cast<std::size_t>(clients), path, metric, value});
}

// One redis-benchmark run of requests GETs from clients connections, with
// the CPU time every relay on the path spent meanwhile.
void measure(const std::string& benchmark, const RedisPath& path, int clients, int requests,
             int rep) {
    const std::string what = "redis GETs on " + path.name + " from " + std::to_string(clients) +
                             " client" + (clients == 1 ? "" : "s");
    // One reading per relay, in the order of path.relays, so that index i below pairs each with
    // its later reading.
    std::vector<std::uint64_t> before;
    for (const auto& relay : path.relays)
        before.push_back(cpuNanos(relay.second));
    // The benchmark is the only load between the two CPU readings, and it runs to its end before
    // the second one, so the difference covers all its requests.
    const std::string output = runBenchmark(
        {benchmark, "-h", "127.0.0.1", "-p", std::to_string(path.port), "-t", "get", "-d", "64",
         "-n", std::to_string(requests), "-c", std::to_string(clients), "--csv"},
        what);
    // Keyed by role and not by process: the four relays of the HAProxy chain add up under
    // "haproxy".
    std::map<std::string, double> cpuUs;
    std::map<std::string, int> count;
    double total = 0;
    for (std::size_t i = 0; i < path.relays.size(); ++i) {
        // Nanoseconds to microseconds, then per request: 2,000,000,000 ns over 100,000 requests is
        // 20 µs.
        const double us =
            static_cast<double>(cpuNanos(path.relays[i].second) - before[i]) / 1e3 / requests;
        cpuUs[path.relays[i].first] += us;
        ++count[path.relays[i].first];
        total += us;
    }
    std::vector<double> v;
    // A run without usable figures ends the bench, so no partial set of latencies is recorded.
    if (!parseCsv(output, v))
        die(what + ": no GET line in redis-benchmark's output: " + output);
    // v follows the CSV columns without the name; v[2], the minimum, is not recorded.
    record(rep, clients, path.name, "requests_per_s", v[0]);
    record(rep, clients, path.name, "avg_ms", v[1]);
    record(rep, clients, path.name, "p50_ms", v[3]);
    record(rep, clients, path.name, "p95_ms", v[4]);
    record(rep, clients, path.name, "p99_ms", v[5]);
    record(rep, clients, path.name, "max_ms", v[6]);
    if (!path.relays.empty())
        record(rep, clients, path.name, "cpu_us_relays", total);
    // The first figure is the role's sum, the second its mean per process: four relays using 80 µs
    // together give 20 each. With one process in a role the two are equal.
    for (const auto& [role, us] : cpuUs) {
        record(rep, clients, path.name, "cpu_us_" + role, us);
        record(rep, clients, path.name, "cpu_us_each_" + role, us / count[role]);
    }
    // Matches "braid" and "braid-3links". The logs grow with the packets carried, so they are
    // emptied after each run, once the CPU readings are taken.
    if (path.name.rfind("braid", 0) == 0)
        truncateBraidLogs();
    checkBudget();
}

} // namespace

// Missing programs only skip this test, while a failure after that point dies. The chains are
// built from Redis backwards, since every relay needs its target's port when it starts.
RedisEnvironment startRedisPaths(const Environment& env) {
    RedisEnvironment redis;
    redis.benchmark = findProgram("redis-benchmark");
    const std::string server = findProgram("redis-server");
    const std::string connect = besideBraid("braid-connect");
    const std::string forward = besideBraid("braid-forward");
    if (redis.benchmark.empty())
        redis.skipped = "redis-benchmark not found (install redis-tools)";
    else if (server.empty())
        redis.skipped = "redis-server not found (install redis-server)";
    else if (::access(connect.c_str(), X_OK) != 0 || ::access(forward.c_str(), X_OK) != 0)
        redis.skipped = "braid-connect or braid-forward not found beside " + g_settings.braid;
    // Returned without paths; redisRequests and redisReport both look at skipped first.
    if (!redis.skipped.empty()) {
        std::cerr << "braid-bench: redis test skipped: " << redis.skipped << "\n";
        return redis;
    }

    pid_t redisPid = -1;
    const std::uint16_t redisPort = startListener(
        "redis-server",
        [&](std::uint16_t port) {
            // With daemonize off the server stays in the process that was started, so its pid and
            // log remain those of the child. Any files it writes land in the scratch directory.
            return std::vector<std::string>{
                server,         "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no",     "--daemonize",        "no",     "--dir",     g_tmpDir};
        },
        "Ready to accept connections", redisPid);
    // "*3" announces three arguments: SET, the key and the value. Sent straight to Redis, before
    // any relay exists.
    const std::string stored =
        call(redisPort, "*3\r\n" + bulk("SET") + bulk(kKey) + bulk(kValue), "+OK\r\n");
    if (stored != "+OK\r\n")
        die("redis-server did not store the key: " + stored);

    std::vector<pid_t> two, four;
    // The flags are sendProxy, then acceptProxy. The hop next to Redis accepts the preamble and
    // strips it, the first one adds it; Redis itself must not see it.
    const std::uint16_t second = startHaproxy("redis-2hop-second", redisPort, false, true, two);
    const std::uint16_t twoPort = startHaproxy("redis-2hop-first", second, true, false, two);
    // Starts as Redis's port and moves one relay outwards per turn: number 4 targets Redis, number
    // 3 targets number 4, and after number 1 it is the entrance of the chain.
    std::uint16_t fourPort = redisPort;
    for (int i = 4; i >= 1; --i)
        fourPort = startHaproxy("redis-4relays-" + std::to_string(i), fourPort, false, false, four);

    // One braid-forward serves both braid paths. The CPU figures stay apart because paths are
    // measured one after another, each as a difference over its own run.
    pid_t forwardPid = -1;
    const std::uint16_t forwardPort = startForward(forward, redisPort, forwardPid);
    const Path& braid = env.paths[Braid];
    const std::string link = "127.0.0.1:" + std::to_string(braid.port);
    // Both braid paths differ only in the number of links, so they share this; the port is chosen
    // by startListener, which may call the inner function again with another one.
    auto startConnect = [&](const std::string& name, int links, pid_t& pid) {
        return startListener(
            name,
            [&](std::uint16_t port) {
                std::vector<std::string> args{connect, "--listen", std::to_string(port),
                                              "--app-port", std::to_string(forwardPort)};
                // The same address is repeated, so three links all enter through the same HAProxy.
                for (int i = 0; i < links; ++i) {
                    args.push_back("--link");
                    args.push_back(link);
                }
                return args;
            },
            "listening on", pid);
    };
    pid_t connect1 = -1, connect3 = -1;
    const std::uint16_t braidPort = startConnect("braid-connect-1link", 1, connect1);
    const std::uint16_t braid3Port = startConnect("braid-connect-3links", 3, connect3);

    // braid's path: its HAProxy and braid are the echo paths' own.
    auto tunnel = [&](pid_t connectPid) {
        // The role names here become the metric names cpu_us_<role> that redisReport looks up.
        return std::vector<std::pair<std::string, pid_t>>{{"braid-connect", connectPid},
                                                          {"haproxy", braid.relays[0]},
                                                          {"braid", braid.braid},
                                                          {"braid-forward", forwardPid}};
    };
    std::vector<std::pair<std::string, pid_t>> twoRelays, fourRelays;
    for (pid_t pid : two)
        twoRelays.push_back({"haproxy", pid});
    for (pid_t pid : four)
        fourRelays.push_back({"haproxy", pid});
    redis.paths = {{kPathNames[0], redisPort, {}},
                   {kPathNames[1], twoPort, twoRelays},
                   {kPathNames[2], fourPort, fourRelays},
                   {kPathNames[3], braidPort, tunnel(connect1)},
                   {kPathNames[4], braid3Port, tunnel(connect3)}};

    // Every path ends at this Redis and carries its replies whole.
    const std::string expected = bulk(kValue);
    // Compared whole, so a truncated, altered or missing reply stops the bench before any figure
    // is taken.
    for (const auto& path : redis.paths) {
        const std::string reply = call(path.port, "*2\r\n" + bulk("GET") + bulk(kKey), expected);
        if (reply != expected)
            die("a GET through " + path.name + " came back as \"" + reply + "\"");
    }
    // Drops what the checking GETs logged, so the first measurement starts with empty logs.
    truncateBraidLogs();
    return redis;
}

void redisRequests(const RedisEnvironment& redis, int rep) {
    if (!redis.skipped.empty())
        return;
    // redisClients and redisRequests are parallel lists: entry c of one belongs to entry c of the
    // other.
    for (std::size_t c = 0; c < g_settings.redisClients.size(); ++c) {
        std::vector<std::size_t> order(redis.paths.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Spreads the effect of running first or last over the paths. With five paths, repetition
        // 1 runs 1, 2, 3, 4, 0 and repetition 5 starts at 0 again.
        std::rotate(order.begin(), order.begin() + rep % static_cast<int>(order.size()),
                    order.end());
        // The filter is a list with a comma at both ends, which makes names match whole:
        // ",braid-3links," does not select "braid". An empty filter runs every path.
        for (std::size_t i : order)
            if (g_settings.paths.empty() ||
                g_settings.paths.find("," + redis.paths[i].name + ",") != std::string::npos)
                measure(redis.benchmark, redis.paths[i], g_settings.redisClients[c],
                        g_settings.redisRequests[c], rep);
    }
}

std::string redisReport(const RedisEnvironment& redis) {
    std::ostringstream o;
    o << "\n## Redis through braid-connect and braid-forward\n\n";
    if (!redis.skipped.empty()) {
        o << "Not run: " << redis.skipped << ".\n";
        return o.str();
    }
    const std::string four = "haproxy-4relays";
    // The names must be exactly those that measure recorded.
    auto med = [](const std::string& path, int clients, const std::string& metric) {
        return spread(perRep("redis", static_cast<std::size_t>(clients), path, metric)).median;
    };
    o << "redis-benchmark (`-t get -d 64 --csv`) against a Redis of the run's own holding a 64 B "
         "value, through **direct** (redis-benchmark → Redis), **haproxy-2hop** (→ HAProxy "
         "send-proxy-v2 → HAProxy accept-proxy → Redis), **haproxy-4relays** (→ four plain "
         "HAProxy relays → Redis) and **braid** (→ braid-connect → HAProxy send-proxy-v2 → braid "
         "→ braid-forward → Redis; four relays), **braid-3links** the same with three `--link`s. "
         "Each connection of redis-benchmark is a braid session. ";
    for (std::size_t c = 0; c < g_settings.redisClients.size(); ++c)
        o << (c ? ", " : "Requests: ") << g_settings.redisRequests[c] << " at "
          << g_settings.redisClients[c] << " client"
          << (g_settings.redisClients[c] == 1 ? "" : "s");
    o << ". Figures are medians over the repetitions; ratios the median of the per-repetition "
         "ratios with (min–max). Target: braid (one link) at least the four-relay chain's "
         "requests/s and at most its p50.\n\n"
      << "| Path | Clients | requests/s | p50 ms | p99 ms | requests/s ÷ 4 relays (target ≥ 1.0) | "
         "p50 ÷ 4 relays (target ≤ 1.0) | met |\n|---|---|---|---|---|---|---|---|\n";
    for (int clients : g_settings.redisClients)
        for (const char* path : kPathNames) {
            const auto n = static_cast<std::size_t>(clients);
            // Compares text, since four is a std::string. The chain is its own reference, so its
            // ratio cells show a dash.
            const bool reference = path == four;
            const Spread rps = ratio("redis", n, path, "requests_per_s", four, "requests_per_s");
            const Spread p50 = ratio("redis", n, path, "p50_ms", four, "p50_ms");
            std::string met = "–";
            // The target is set for the one-link path alone. A NaN ratio, as when a path was left
            // out, would fail both comparisons and read as a missed target, so the dash stays.
            if (std::string(path) == "braid" && !std::isnan(rps.median) && !std::isnan(p50.median))
                met = rps.median >= 1.0 && p50.median <= 1.0 ? "yes" : "**no**";
            o << "| " << path << " | " << clients << " | "
              << fmt(med(path, clients, "requests_per_s"), 0) << " | "
              << fmt(med(path, clients, "p50_ms"), 3) << " | "
              << fmt(med(path, clients, "p99_ms"), 3) << " | " << (reference ? "–" : fmtSpread(rps))
              << " | " << (reference ? "–" : fmtSpread(p50)) << " | " << met << " |\n";
        }

    struct CpuRow {
        std::string label, path, metric;
    };
    // Each metric repeats a name built in measure from "cpu_us_" and a role; changing a role there
    // means changing it here.
    const std::vector<CpuRow> rows = {
        {"braid-connect, one link", "braid", "cpu_us_braid-connect"},
        {"HAProxy in front of braid", "braid", "cpu_us_haproxy"},
        {"braid", "braid", "cpu_us_braid"},
        {"braid-forward", "braid", "cpu_us_braid-forward"},
        {"**braid path, its four relays**", "braid", "cpu_us_relays"},
        {"braid-connect, three links", "braid-3links", "cpu_us_braid-connect"},
        {"braid, three links", "braid-3links", "cpu_us_braid"},
        {"braid-forward, three links", "braid-3links", "cpu_us_braid-forward"},
        {"**braid-3links path, its four relays**", "braid-3links", "cpu_us_relays"},
        {"one HAProxy relay (mean of the four-relay chain)", four, "cpu_us_each_haproxy"},
        {"**four-relay chain, all four**", four, "cpu_us_relays"},
        {"two HAProxy hops, both", "haproxy-2hop", "cpu_us_relays"},
    };
    o << "\nCPU per request: each relay's on-CPU time (/proc, every thread) over a run, divided "
         "by its requests; µs, medians.\n\n| Relay |";
    for (int clients : g_settings.redisClients)
        o << " " << clients << " client" << (clients == 1 ? "" : "s") << " |";
    o << "\n|---|";
    // The separator needs one cell per client count to match the header row.
    for (std::size_t c = 0; c < g_settings.redisClients.size(); ++c)
        o << "---|";
    o << "\n";
    for (const auto& row : rows) {
        o << "| " << row.label << " |";
        for (int clients : g_settings.redisClients)
            o << " " << fmt(med(row.path, clients, row.metric), 1) << " |";
        o << "\n";
    }
    o << "\nAgainst one HAProxy relay, per request (median of the per-repetition ratios):";
    for (int clients : g_settings.redisClients) {
        const auto n = static_cast<std::size_t>(clients);
        // The divisor is the mean of the chain's four relays, not their sum, so 1.0 means as much
        // CPU as a single HAProxy.
        o << " at " << clients << " client" << (clients == 1 ? "" : "s") << ", braid-connect "
          << fmtSpread(
                 ratio("redis", n, "braid", "cpu_us_braid-connect", four, "cpu_us_each_haproxy"))
          << ", braid "
          << fmtSpread(ratio("redis", n, "braid", "cpu_us_braid", four, "cpu_us_each_haproxy"))
          << ", braid-forward "
          << fmtSpread(
                 ratio("redis", n, "braid", "cpu_us_braid-forward", four, "cpu_us_each_haproxy"))
          << (clients == g_settings.redisClients.back() ? "." : ";");
    }
    o << "\n";
    return o.str();
}

} // namespace bench
