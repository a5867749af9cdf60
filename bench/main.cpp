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
// Every repetition runs every test on every path, in an order rotated per
// repetition; Braid's figures are reported as the median, min and max of its
// per-repetition ratios to the two-hop chain and to direct.
#include "app.h"
#include "client.h"
#include "common.h"

#include "bounds.h"
#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef BRAID_PATH
#define BRAID_PATH "braid"
#endif
#ifndef BRAID_BENCH_DIR
#define BRAID_BENCH_DIR "."
#endif

using namespace bench;

namespace {

// --- settings ----------------------------------------------------------------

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
    std::string tests = ",rtt,stream,aggregate,memory,limits,"; // which tests run
    std::string paths;                                          // empty: every path
    std::string command;
};

bool enabled(const Settings& s, const std::string& test) {
    return s.tests.find("," + test + ",") != std::string::npos;
}

std::uint64_t rttCount(const Settings& s, std::size_t size) {
    if (s.smoke)
        return 20;
    return size <= 1024 ? 4000 : size <= 16384 ? 1500 : 600;
}

Clock::duration span(double secondsValue) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsValue));
}

Clock::time_point g_start;
Settings g_settings;

[[noreturn]] void die(const std::string& message);

void checkBudget() {
    if (seconds(Clock::now() - g_start) > g_settings.maxSeconds)
        die("the run exceeded --max-seconds " + std::to_string(g_settings.maxSeconds));
}

// --- child processes ---------------------------------------------------------

struct Child {
    std::string name;
    pid_t pid = -1;
    std::string logPath; // standard error (and output) of the child
    int logFd = -1;
};

// A deque: references to its entries stay valid as children are added.
std::deque<Child> g_children;
std::string g_tmpDir;

void stopChildren() {
    for (auto& child : g_children)
        if (child.pid > 0)
            ::kill(child.pid, SIGTERM);
    for (auto& child : g_children) {
        if (child.pid <= 0)
            continue;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
                child.pid = -1;
                break;
            }
            ::usleep(10000);
        }
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
            child.pid = -1;
        }
    }
}

void onSignal(int) {
    for (auto& child : g_children)
        if (child.pid > 0)
            ::kill(child.pid, SIGKILL);
    ::_exit(130);
}

std::string tail(const std::string& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from =
        size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
    in.seekg(from);
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
}

void removeTmpDir() {
    if (g_tmpDir.empty())
        return;
    for (auto& child : g_children)
        if (child.logFd >= 0)
            ::close(child.logFd);
    const std::string command = "rm -rf '" + g_tmpDir + "'";
    if (std::system(command.c_str()) != 0)
        std::cerr << "could not remove " << g_tmpDir << "\n";
    g_tmpDir.clear();
}

[[noreturn]] void die(const std::string& message) {
    std::cerr << "\nbraid-bench: FAILED: " << message << "\n";
    std::set<std::string> shown;
    for (auto& child : g_children) {
        if (child.pid > 0) {
            int status = 0;
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
                std::cerr << "(" << child.name << " exited with status " << status << ")\n";
                child.pid = -1;
            }
        }
        const std::string text = tail(child.logPath, 3000);
        if (!text.empty() && shown.insert(child.logPath).second)
            std::cerr << "--- last standard error of " << child.name << " ---\n" << text << "\n";
    }
    stopChildren();
    removeTmpDir();
    std::exit(1);
}

// Starts a child with standard output and error appended to a log file
// (O_APPEND, so the log can be truncated between tests while it runs).
// stdoutPipe, when given, receives the write end's read side instead of the
// log for standard output.
Child& spawn(const std::string& name, const std::vector<std::string>& args,
             int* stdoutPipe = nullptr) {
    Child child;
    child.name = name;
    child.logPath = g_tmpDir + "/" + name + ".log";
    child.logFd = ::open(child.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (child.logFd < 0)
        die("cannot create " + child.logPath);
    int pipeFds[2] = {-1, -1};
    if (stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        die("pipe");
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        ::dup2(stdoutPipe ? pipeFds[1] : child.logFd, 1);
        ::dup2(child.logFd, 2);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (stdoutPipe) {
        ::close(pipeFds[1]);
        *stdoutPipe = pipeFds[0];
    }
    child.pid = pid;
    g_children.push_back(child);
    return g_children.back();
}

void truncateLog(const Child& child) {
    if (child.logFd >= 0 && ::ftruncate(child.logFd, 0) != 0)
        std::cerr << "could not truncate " << child.logPath << "\n";
}

// Braid logs a line per packet: its logs are emptied after each tunnel test.
void truncateBraidLogs() {
    for (const auto& child : g_children)
        if (child.pid > 0 && child.name.rfind("braid", 0) == 0)
            truncateLog(child);
}

bool alive(const Child& child) {
    return child.pid > 0 && ::waitpid(child.pid, nullptr, WNOHANG) == 0;
}

// Ends one child before the run is over (a fresh process for one figure).
void stopChild(pid_t pid) {
    for (auto& child : g_children)
        if (child.pid == pid && pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            child.pid = -1;
        }
}

struct AppPorts {
    std::uint16_t plain = 0, preamble = 0;
};

AppPorts startApp() {
    int out = -1;
    Child& app = spawn("app", {"/proc/self/exe", "app"}, &out);
    const std::string name = app.name;
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[128];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out);
    AppPorts ports;
    unsigned plain = 0, preamble = 0;
    if (std::sscanf(text.c_str(), "ports %u %u", &plain, &preamble) != 2)
        die("the application stand-in did not report its ports");
    ports.plain = static_cast<std::uint16_t>(plain);
    ports.preamble = static_cast<std::uint16_t>(preamble);
    return ports;
}

// HAProxy on a configuration that listens on 127.0.0.1:port. False when it
// exited at once (probably lost the port to someone else).
bool launchHaproxy(const std::string& name, const std::string& configText, std::uint16_t port,
                   std::vector<pid_t>& pids) {
    const std::string config = g_tmpDir + "/" + name + ".cfg";
    std::ofstream(config) << configText;
    Child& child = spawn(name, {g_settings.haproxy, "-db", "-f", config});
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && alive(child)) {
        if (probePort(port)) {
            pids.push_back(child.pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (alive(child))
        die(name + " did not start listening");
    ::waitpid(child.pid, nullptr, WNOHANG);
    child.pid = -1;
    return false;
}

// One HAProxy in tcp mode: one frontend on a free loopback port, one server.
std::uint16_t startHaproxy(const std::string& name, std::uint16_t target, bool sendProxy,
                           bool acceptProxy, std::vector<pid_t>& pids) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freePort();
        std::ostringstream cfg;
        cfg << "global\n"
            << "    maxconn 4000\n";
        if (g_settings.haproxyThreads > 0)
            cfg << "    nbthread " << g_settings.haproxyThreads << "\n";
        cfg << "defaults\n"
            << "    mode tcp\n"
            << "    timeout connect 5s\n"
            << "    timeout client 120s\n"
            << "    timeout server 120s\n"
            << "frontend in\n"
            << "    bind 127.0.0.1:" << port << (acceptProxy ? " accept-proxy" : "") << "\n"
            << "    default_backend out\n"
            << "backend out\n"
            << "    server s1 127.0.0.1:" << target << (sendProxy ? " send-proxy-v2" : "") << "\n";
        if (launchHaproxy(name, cfg.str(), port, pids))
            return port;
    }
    die(name + " failed to start three times");
}

// HAProxy in front of several braid processes with the session-affine
// configuration that deploy/haproxy-cluster.sh writes.
std::uint16_t startAffineHaproxy(const std::string& name, const std::vector<std::uint16_t>& braids,
                                 std::vector<pid_t>& pids) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freePort();
        std::string command = "/bin/sh '" BRAID_BENCH_DIR "/../deploy/haproxy-cluster.sh' --bind "
                              "127.0.0.1:" +
                              std::to_string(port) + " --maxconn 4000";
        for (std::uint16_t braid : braids)
            command += " 127.0.0.1:" + std::to_string(braid);
        std::string config;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
                config.append(buffer, n);
            if (::pclose(pipe) != 0)
                config.clear();
        }
        if (config.empty())
            die("could not run " + command);
        if (launchHaproxy(name, config, port, pids))
            return port;
    }
    die(name + " failed to start three times");
}

// Starts braid on a free port; retries on another port if it cannot listen.
Child& startBraid(const std::string& name, std::uint16_t& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        Child& child = spawn(name, {g_settings.braid, std::to_string(port)});
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && alive(child)) {
            if (probePort(port)) {
                // The probe became a link that is refused at once; let it go.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return child;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!alive(child))
            die(name + " exited during start-up");
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    die(name + " did not start listening on a free port");
}

// --- paths -------------------------------------------------------------------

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

struct Environment {
    AppPorts app;
    std::vector<Path> paths;
    std::uint32_t nextSession = 1;
    std::map<pid_t, long> idleRssKiB; // relays started for a memory figure, when idle
};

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

// --- samples -----------------------------------------------------------------

struct Sample {
    int rep;
    std::string test; // rtt, stream, aggregate
    std::size_t size; // payload bytes, or sessions for aggregate
    std::string path;
    std::string metric;
    double value;
};

std::vector<Sample> g_samples;

void record(int rep, const std::string& test, std::size_t size, const Path& path,
            const std::string& metric, double value) {
    g_samples.push_back({rep, test, size, path.name, metric, value});
}

void afterTest(const Path& path, Client& client, const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    if (!client.error().empty() || !client.finish(deadline))
        die(what + " on " + path.name + ": " + client.error());
    if (path.tunnel)
        truncateBraidLogs();
    checkBudget();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1);
    return values[index];
}

// Request/response: one frame out, its echo back, N times.
void roundTrips(Environment& env, const Path& path, std::size_t size, int rep) {
    const std::string what = "round trips of " + std::to_string(size) + " B";
    Client client(clientOptions(env, path, size));
    if (!client.connect(Clock::now() + std::chrono::seconds(10)))
        die(what + " on " + path.name + ": " + client.error());
    const auto limit = span(g_settings.rttSeconds);
    // Warm-up: connection buffers, the session's stores, caches.
    const auto warmEnd = Clock::now() + limit / 5;
    for (int i = 0; i < 50 && Clock::now() < warmEnd; ++i) {
        client.queueRequest();
        if (!client.pumpUntil(client.sent(), Clock::now() + std::chrono::seconds(10)))
            die(what + " on " + path.name + ": " + client.error());
    }
    const std::uint64_t count = rttCount(g_settings, size);
    std::vector<double> times;
    times.reserve(count);
    const std::uint64_t cpu0 = relayCpu(path);
    const std::uint64_t braid0 = path.braid > 0 ? cpuNanos(path.braid) : 0;
    const auto start = Clock::now();
    const auto end = start + limit;
    while (times.size() < count && (times.size() < 20 || Clock::now() < end)) {
        const auto t0 = Clock::now();
        client.queueRequest();
        if (!client.pumpUntil(client.sent(), t0 + std::chrono::seconds(10)))
            die(what + " on " + path.name + ": " + client.error());
        times.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    const double cpu = static_cast<double>(relayCpu(path) - cpu0) / 1e3;
    const double n = static_cast<double>(times.size());
    record(rep, "rtt", size, path, "p50_us", percentile(times, 0.50));
    record(rep, "rtt", size, path, "p99_us", percentile(times, 0.99));
    record(rep, "rtt", size, path, "count", n);
    if (!path.relays.empty())
        record(rep, "rtt", size, path, "cpu_us_per_rt", cpu / n);
    if (path.braid > 0)
        record(rep, "rtt", size, path, "braid_cpu_us_per_rt",
               static_cast<double>(cpuNanos(path.braid) - braid0) / 1e3 / n);
    afterTest(path, client, what);
}

// Single-stream throughput: frames echoed with a window of frames in flight.
void stream(Environment& env, const Path& path, std::size_t size, int rep) {
    const std::string what = "stream of " + std::to_string(size) + " B frames";
    Client client(clientOptions(env, path, size));
    if (!client.connect(Clock::now() + std::chrono::seconds(10)))
        die(what + " on " + path.name + ": " + client.error());
    const std::uint64_t window = std::max<std::uint64_t>(2, g_settings.windowBytes / size);
    const std::uint64_t cap = 10'000'000;
    const std::uint64_t cpu0 = relayCpu(path);
    const std::uint64_t braid0 = path.braid > 0 ? cpuNanos(path.braid) : 0;
    const auto start = Clock::now();
    const auto stopAt = start + span(g_settings.streamSeconds);
    const auto deadline = stopAt + std::chrono::seconds(20);
    for (;;) {
        const bool sending = Clock::now() < stopAt && client.sent() < cap;
        while (sending && client.sent() - client.received() < window)
            client.queueRequest();
        if (!sending && client.received() == client.sent())
            break;
        if (!client.step(deadline))
            die(what + " on " + path.name + ": " + client.error());
    }
    const double elapsed = seconds(Clock::now() - start);
    const double frames = static_cast<double>(client.received());
    // Relayed bytes: every payload crosses the relay twice (request and echo).
    const double gigabytes = 2 * frames * static_cast<double>(size) / 1e9;
    record(rep, "stream", size, path, "frames_per_s", frames / elapsed);
    record(rep, "stream", size, path, "mb_per_s",
           frames * static_cast<double>(size) / 1e6 / elapsed);
    if (!path.relays.empty())
        record(rep, "stream", size, path, "cpu_s_per_gb",
               static_cast<double>(relayCpu(path) - cpu0) / 1e9 / gigabytes);
    if (path.braid > 0)
        record(rep, "stream", size, path, "braid_cpu_s_per_gb",
               static_cast<double>(cpuNanos(path.braid) - braid0) / 1e9 / gigabytes);
    afterTest(path, client, what);
}

// Many concurrent sessions (connections), each echoing with a small window.
// For relays started fresh for a memory figure (their idle size recorded in
// env.idleRssKiB), returns their resident memory per session while every
// session was open, over that idle size; else NaN.
double aggregate(Environment& env, const Path& path, int sessions, int rep) {
    const std::string what = std::to_string(sessions) + " concurrent sessions";
    const std::size_t size = g_settings.aggregatePayload;
    std::vector<std::unique_ptr<Client>> clients;
    const auto setupDeadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_unique<Client>(clientOptions(env, path, size)));
        if (!clients.back()->connect(setupDeadline))
            die(what + " on " + path.name + ": session " + std::to_string(i) + ": " +
                clients.back()->error());
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::map<int, std::size_t> owner;
    std::vector<bool> writing(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i)
        for (int fd : clients[i]->sockets()) {
            owner[fd] = i;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    auto watchWrites = [&](std::size_t i) {
        const bool want = clients[i]->wantsWrite();
        if (want == writing[i])
            return;
        writing[i] = want;
        for (int fd : clients[i]->sockets()) {
            epoll_event event{};
            event.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
        }
    };
    const std::uint64_t window = g_settings.aggregateWindow;
    const std::uint64_t cpu0 = relayCpu(path);
    const std::uint64_t braid0 = path.braid > 0 ? cpuNanos(path.braid) : 0;
    const std::uint64_t all0 = ownCpu();
    const auto start = Clock::now();
    const auto stopAt = start + span(g_settings.aggregateSeconds);
    const auto deadline = stopAt + std::chrono::seconds(30);
    auto serve = [&](std::size_t i, bool sending) {
        Client& c = *clients[i];
        while (sending && c.sent() - c.received() < window)
            c.queueRequest();
        if (!c.flush())
            die(what + " on " + path.name + ": " + c.error());
        watchWrites(i);
    };
    for (std::size_t i = 0; i < clients.size(); ++i)
        serve(i, true);
    std::vector<epoll_event> events(256);
    for (;;) {
        const auto now = Clock::now();
        const bool sending = now < stopAt;
        if (!sending) {
            bool done = true;
            for (auto& c : clients)
                done = done && c->received() == c->sent();
            if (done)
                break;
        }
        if (now > deadline)
            die(what + " on " + path.name + ": timed out draining the echoes");
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = owner[events[k].data.fd];
            if (!clients[i]->drain())
                die(what + " on " + path.name + ": " + clients[i]->error());
            serve(i, sending);
        }
    }
    const double elapsed = seconds(Clock::now() - start);
    ::close(epoll);
    double frames = 0;
    for (auto& c : clients)
        frames += static_cast<double>(c->received());
    const double gigabytes = 2 * frames * static_cast<double>(size) / 1e9;
    record(rep, "aggregate", static_cast<std::size_t>(sessions), path, "frames_per_s",
           frames / elapsed);
    record(rep, "aggregate", static_cast<std::size_t>(sessions), path, "mb_per_s",
           frames * static_cast<double>(size) / 1e6 / elapsed);
    if (!path.relays.empty())
        record(rep, "aggregate", static_cast<std::size_t>(sessions), path, "cpu_s_per_gb",
               static_cast<double>(relayCpu(path) - cpu0) / 1e9 / gigabytes);
    if (path.braid > 0)
        record(rep, "aggregate", static_cast<std::size_t>(sessions), path, "braid_cpu_s_per_gb",
               static_cast<double>(cpuNanos(path.braid) - braid0) / 1e9 / gigabytes);
    // CPUs kept busy by the benchmark's own processes (not counting idle
    // relays' timers or other users of the machine).
    record(rep, "aggregate", static_cast<std::size_t>(sessions), path, "cpus_busy",
           static_cast<double>(ownCpu() - all0) / 1e9 / elapsed);
    double rssKiBPerSession = NAN;
    if (!path.relays.empty() && env.idleRssKiB.count(path.relays.front())) {
        rssKiBPerSession = 0;
        for (pid_t pid : path.relays)
            rssKiBPerSession +=
                static_cast<double>(rssKiB(pid) - env.idleRssKiB.at(pid)) / sessions;
    }
    const auto finishDeadline = Clock::now() + std::chrono::seconds(30);
    for (auto& c : clients)
        if (!c->finish(finishDeadline))
            die(what + " on " + path.name + ": closing: " + c->error());
    if (path.tunnel)
        truncateBraidLogs();
    checkBudget();
    return rssKiBPerSession;
}

// --- resident memory of idle links and sessions --------------------------------

// Blocking helpers for the memory runs, which talk to braid directly with a
// PROXY header of their own (no HAProxy: only braid's memory is measured).
void sendAll(int fd, const Bytes& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            die(what + ": send: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

void recvAll(int fd, std::uint8_t* data, std::size_t size, const std::string& what) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n == 0)
            die(what + ": connection closed by braid");
        if (n < 0)
            die(what + ": recv: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

void setReceiveTimeout(int fd, int secondsValue) {
    timeval tv{secondsValue, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one tunnel frame; returns its packet (length prefix removed).
Bytes readFrame(int fd, const std::string& what) {
    std::uint8_t length[2];
    recvAll(fd, length, 2, what);
    Bytes packet(wire::readU16(length));
    recvAll(fd, packet.data(), packet.size(), what);
    if (packet.size() < wire::kHeaderSize)
        die(what + ": short packet");
    return packet;
}

int braidLink(std::uint16_t port, const std::string& what) {
    int fd = connectLoopback(port);
    if (fd < 0)
        die(what + ": connect: " + std::strerror(errno));
    setReceiveTimeout(fd, 10);
    return fd;
}

void expectPingReply(int fd, const std::string& what) {
    const Bytes packet = readFrame(fd, what);
    if (wire::readPacketHeader(packet.data()).sessionId != 0)
        die(what + ": expected a ping reply");
}

long settledRss(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rssKiB(pid);
}

struct MemoryResult {
    long idleKiB = 0;
    double perLinkKiB = 0, perSessionKiB = 0;
    int links = 0, sessions = 0;
    double busyBraidKiB = NAN, busyHaproxyKiB = NAN; // per busy session
    int busySessions = 0;
};

MemoryResult measureMemory(Environment& env) {
    MemoryResult result;
    const Bytes header = wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, 0);
    const Bytes ping = wire::pingFrame();
    Bytes hello = header;
    hello.insert(hello.end(), ping.begin(), ping.end());

    // Idle links, on a fresh process.
    {
        std::uint16_t port = 0;
        Child& braid = startBraid("braid-memory-links", port);
        const pid_t pid = braid.pid;
        result.idleKiB = settledRss(pid);
        const std::string what = "idle links";
        std::vector<int> fds;
        for (int i = 0; i < g_settings.idleLinks; ++i) {
            fds.push_back(braidLink(port, what));
            sendAll(fds.back(), hello, what);
        }
        for (int fd : fds)
            expectPingReply(fd, what);
        const long after = settledRss(pid);
        // Every link is still open: each answers a second ping.
        for (int fd : fds)
            sendAll(fd, ping, what);
        for (int fd : fds)
            expectPingReply(fd, what);
        result.links = static_cast<int>(fds.size());
        result.perLinkKiB = static_cast<double>(after - result.idleKiB) / result.links;
        for (int fd : fds)
            ::close(fd);
        stopChild(pid);
    }

    // Idle sessions over one link, on a fresh process: each opened and
    // carried one 64-byte echo, then left idle.
    {
        std::uint16_t port = 0;
        Child& braid = startBraid("braid-memory-sessions", port);
        const pid_t pid = braid.pid;
        const std::string what = "idle sessions";
        int fd = braidLink(port, what);
        sendAll(fd, hello, what);
        expectPingReply(fd, what);
        const long before = settledRss(pid);
        const int count = g_settings.idleSessions;
        const std::uint32_t base = env.nextSession;
        env.nextSession += static_cast<std::uint32_t>(count);
        Bytes batch;
        for (int i = 0; i < count; ++i) {
            const auto open = wire::openFrame(base + i, env.app.preamble);
            batch.insert(batch.end(), open.begin(), open.end());
        }
        batch.insert(batch.end(), ping.begin(), ping.end());
        sendAll(fd, batch, what);
        expectPingReply(fd, what);
        batch.clear();
        constexpr std::size_t size = 64;
        for (int i = 0; i < count; ++i) {
            const auto data = wire::dataFrame(base + i, 1, 0, payloadFor(base + i, 0), size);
            batch.insert(batch.end(), data.begin(), data.end());
        }
        sendAll(fd, batch, what);
        std::vector<bool> echoed(static_cast<std::size_t>(count), false);
        for (int k = 0; k < count; ++k) {
            const Bytes packet = readFrame(fd, what);
            const auto h = wire::readPacketHeader(packet.data());
            const std::uint32_t index = h.sessionId - base;
            if (index >= static_cast<std::uint32_t>(count) || echoed[index] || h.packetId != 1 ||
                packet.size() != wire::kDataHeaderSize + size ||
                std::memcmp(packet.data() + wire::kDataHeaderSize, payloadFor(h.sessionId, 0),
                            size) != 0)
                die(what + ": unexpected packet (session " + std::to_string(h.sessionId) + ", id " +
                    std::to_string(h.packetId) + ")");
            echoed[index] = true;
        }
        const long after = settledRss(pid);
        result.sessions = count;
        result.perSessionKiB = static_cast<double>(after - before) / count;
        // Close them: the application closes on the quit frame, braid ends
        // each session and says so on the link.
        batch.clear();
        const std::uint8_t quit = kQuitByte;
        for (int i = 0; i < count; ++i) {
            const auto data = wire::dataFrame(base + i, 2, 1, &quit, 1);
            batch.insert(batch.end(), data.begin(), data.end());
        }
        sendAll(fd, batch, what);
        std::set<std::uint32_t> ended;
        while (ended.size() < static_cast<std::size_t>(count)) {
            const Bytes packet = readFrame(fd, what + " (closing)");
            const auto h = wire::readPacketHeader(packet.data());
            if (h.packetId != wire::kSessionEndId)
                die(what + ": expected session-end packets");
            ended.insert(h.sessionId);
        }
        ::close(fd);
        stopChild(pid);
    }
    return result;
}

// Busy sessions on fresh processes: braid reached straight (each client
// writes its own PROXY header) and, in its place, one HAProxy. Resident
// memory while every session is open and echoing, over the idle process.
void measureBusyMemory(Environment& env, MemoryResult& result) {
    const int sessions = g_settings.busySessions;
    std::uint16_t port = 0;
    const pid_t braid = startBraid("braid-memory-busy", port).pid;
    env.idleRssKiB[braid] = settledRss(braid);
    Path braidPath{Braid, "braid (fresh)", port, true, 1, {braid}, braid};
    braidPath.proxyHeader = true;
    result.busyBraidKiB = aggregate(env, braidPath, sessions, 0);
    stopChild(braid);

    std::vector<pid_t> haproxy;
    const std::uint16_t haproxyPort =
        startHaproxy("haproxy-memory-busy", env.app.plain, false, false, haproxy);
    env.idleRssKiB[haproxy[0]] = settledRss(haproxy[0]);
    const Path haproxyPath{OneHop, "haproxy (fresh)", haproxyPort, false, 1, haproxy, -1};
    result.busyHaproxyKiB = aggregate(env, haproxyPath, sessions, 0);
    stopChild(haproxy[0]);
    result.busySessions = sessions;
}

// --- memory at the limits ----------------------------------------------------

// One session on a fresh braid is offered far more than its limit in one
// direction while the far end stops taking it: a client that never
// acknowledges what the local server sends, and a local server that stops
// reading what the client sends. Braid must hold the feeding side back; the
// figure is its peak resident memory over the idle process. Then the far end
// resumes and every frame is checked, so a limit that loses or reorders data
// fails the run instead of reporting.

struct LimitCase {
    double takenMiB = NAN; // payload taken from the feeding side before it was held
    double peakMiB = NAN;  // braid's VmHWM over its idle RSS
};

struct LimitResult {
    bool ran = false;
    double offeredMiB = 0;
    LimitCase downstream, upstream;
};

constexpr double kMiB = 1024.0 * 1024.0;

// Bytes waiting for a non-blocking socket.
class Outbox {
  public:
    void add(const Bytes& bytes) {
        if (done == data.size()) {
            data.clear();
            done = 0;
        }
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    bool empty() const { return done == data.size(); }
    // Sends what the socket takes now; false when the connection failed.
    bool flush(int fd) {
        while (done < data.size()) {
            const ssize_t n =
                ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    Bytes data;
    std::size_t done = 0;
};

// Bytes from a non-blocking socket, taken apart into u16-length frames.
class Inbox {
  public:
    // Reads what has arrived; false on end of stream or error.
    bool fill(int fd) {
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            data.insert(data.end(), chunk, chunk + n);
        }
    }
    // Takes exactly n bytes when they are there.
    bool take(std::size_t n, Bytes& out) {
        if (data.size() - start < n)
            return false;
        out.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(start + n));
        start += n;
        if (start > (1u << 20)) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
        return true;
    }
    // Takes the next whole frame, without its length prefix.
    bool frame(Bytes& out) {
        if (data.size() - start < 2)
            return false;
        const std::size_t length = wire::readU16(data.data() + start);
        if (data.size() - start < 2 + length)
            return false;
        start += 2;
        return take(length, out);
    }

  private:
    Bytes data;
    std::size_t start = 0;
};

// A fresh braid with one session open on one link to a local listener of
// our own; the accepted local connection is in `local`.
struct LimitSetup {
    std::string what;
    Child* braid = nullptr;
    long idleKiB = 0;
    int listener = -1, link = -1, local = -1;
    Clock::time_point deadline;
    static constexpr std::uint32_t session = 1;

    explicit LimitSetup(const std::string& name) : what(name) {
        std::uint16_t localPort = 0;
        listener = listenLoopback(localPort, 4);
        if (listener < 0)
            die(what + ": cannot listen");
        std::uint16_t port = 0;
        braid = &startBraid("braid-" + what, port);
        idleKiB = settledRss(braid->pid);
        link = braidLink(port, what);
        Bytes hello = wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, 0);
        const Bytes open = wire::openFrame(session, localPort);
        hello.insert(hello.end(), open.begin(), open.end());
        sendAll(link, hello, what);
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || (local = ::accept(listener, nullptr, nullptr)) < 0)
            die(what + ": braid did not connect to the local server");
        setNonBlocking(link);
        setNonBlocking(local);
        deadline = Clock::now() + std::chrono::seconds(60);
    }
    ~LimitSetup() {
        for (int fd : {listener, link, local})
            if (fd >= 0)
                ::close(fd);
        if (braid)
            stopChild(braid->pid);
    }
    void checkTime(std::size_t received, std::size_t frames) const {
        if (Clock::now() > deadline)
            die(what + ": timed out with " + std::to_string(received) + " of " +
                std::to_string(frames) + " frames delivered");
    }

    // The feeding side has not moved for a second after `taken` of `frames`
    // frames: braid holds it back. The figures at that moment.
    LimitCase held(std::size_t taken, std::size_t frames, const std::string& side) const {
        if (taken >= frames)
            die(what + ": braid took all " + std::to_string(frames) +
                " frames without holding the " + side + " back");
        LimitCase figures;
        figures.takenMiB = static_cast<double>(taken) * kMaxPayload / kMiB;
        figures.peakMiB = static_cast<double>(peakRssKiB(braid->pid) - idleKiB) / 1024;
        return figures;
    }
};

// Empty when packet (length prefix removed) is downstream data packet `id`
// of the session carrying payload number id - 1; else what differs.
std::string checkDownstream(const Bytes& packet, std::uint32_t id, std::uint64_t stream) {
    if (packet.size() != wire::kDataHeaderSize + kMaxPayload)
        return "a packet of " + std::to_string(packet.size()) + " bytes";
    const auto h = wire::readPacketHeader(packet.data());
    if (h.sessionId != LimitSetup::session || h.packetId != id ||
        wire::readU16(packet.data() + wire::kHeaderSize) != kMaxPayload)
        return "session " + std::to_string(h.sessionId) + " packet " + std::to_string(h.packetId) +
               " where packet " + std::to_string(id) + " was due";
    if (std::memcmp(packet.data() + wire::kDataHeaderSize, payloadFor(stream, id - 1),
                    kMaxPayload) != 0)
        return "packet " + std::to_string(id) + " carries the wrong payload";
    return {};
}

// The local server sends `frames` frames; the client reads them but sends no
// acknowledgement until braid stops reading the local server, then
// acknowledges as it reads.
LimitCase clientNotAcknowledging(std::size_t frames, std::uint64_t stream) {
    const std::string what = "limits-downstream";
    LimitSetup s(what);
    Outbox toLocal, toLink;
    Inbox fromLink;
    std::size_t written = 0;
    std::uint32_t received = 0, upId = 1;
    bool acknowledging = false;
    LimitCase result;
    auto acknowledge = [&] {
        toLink.add(wire::dataFrame(s.session, upId++, received, nullptr, 0));
    };
    while (received < frames) {
        s.checkTime(received, frames);
        for (bool more = true; more;) {
            if (toLocal.empty() && written < frames)
                toLocal.add(wire::localFrame(payloadFor(stream, written++), kMaxPayload));
            if (!toLocal.flush(s.local) || !toLink.flush(s.link))
                die(what + ": braid closed a connection");
            more = toLocal.empty() && written < frames;
        }
        pollfd p[2] = {{s.local, static_cast<short>(toLocal.empty() ? 0 : POLLOUT), 0},
                       {s.link, static_cast<short>(POLLIN | (toLink.empty() ? 0 : POLLOUT)), 0}};
        const int n = ::poll(p, 2, 1000);
        if (n == 0 && !acknowledging) {
            result = s.held(written - (toLocal.empty() ? 0 : 1), frames, "local server");
            acknowledging = true;
        }
        if (n == 0 && acknowledging)
            acknowledge();
        if (!fromLink.fill(s.link))
            die(what + ": braid closed the link");
        for (Bytes packet; fromLink.frame(packet);) {
            const std::string problem = checkDownstream(packet, received + 1, stream);
            if (!problem.empty())
                die(what + ": " + problem);
            if (++received % 32 == 0 && acknowledging)
                acknowledge();
        }
    }
    if (!acknowledging)
        die(what + ": the client got all " + std::to_string(frames) +
            " frames unacknowledged: braid never held the local server back");
    return result;
}

// The client sends `frames` data packets; the local server reads nothing
// until braid stops reading the link, then reads everything.
LimitCase localServerNotReading(std::size_t frames, std::uint64_t stream) {
    const std::string what = "limits-upstream";
    LimitSetup s(what);
    Outbox toLink;
    Inbox fromLocal;
    std::size_t sent = 0, received = 0;
    bool reading = false, preamble = false;
    LimitCase result;
    while (received < frames) {
        s.checkTime(received, frames);
        for (bool more = true; more;) {
            if (toLink.empty() && sent < frames) {
                toLink.add(wire::dataFrame(s.session, static_cast<std::uint32_t>(sent + 1), 0,
                                           payloadFor(stream, sent), kMaxPayload));
                ++sent;
            }
            if (!toLink.flush(s.link))
                die(what + ": braid closed the link");
            more = toLink.empty() && sent < frames;
        }
        pollfd p[2] = {{s.link, static_cast<short>(toLink.empty() ? 0 : POLLOUT), 0},
                       {s.local, static_cast<short>(reading ? POLLIN : 0), 0}};
        const int n = ::poll(p, 2, 1000);
        if (n == 0 && !reading) {
            result = s.held(sent - (toLink.empty() ? 0 : 1), frames, "client");
            reading = true;
        }
        if (!reading)
            continue;
        if (!fromLocal.fill(s.local))
            die(what + ": braid closed the local connection");
        Bytes bytes;
        if (!preamble && fromLocal.take(6, bytes)) {
            if (bytes[0] != 0xFE || bytes[1] != 0xFF)
                die(what + ": the local connection did not start with the real-IP preamble");
            preamble = true;
        }
        while (preamble && fromLocal.frame(bytes)) {
            if (bytes.size() != kMaxPayload ||
                std::memcmp(bytes.data(), payloadFor(stream, received), kMaxPayload) != 0)
                die(what + ": local frame " + std::to_string(received) +
                    " is not the payload sent as packet " + std::to_string(received + 1));
            ++received;
        }
    }
    return result;
}

LimitResult measureLimits(Environment& env) {
    LimitResult result;
    const std::size_t frames = ((64u << 20) + kMaxPayload - 1) / kMaxPayload;
    result.offeredMiB = static_cast<double>(frames) * kMaxPayload / kMiB;
    result.downstream = clientNotAcknowledging(frames, env.nextSession++);
    result.upstream = localServerNotReading(frames, env.nextSession++);
    result.ran = true;
    return result;
}

// --- report ------------------------------------------------------------------

std::vector<double> perRep(const std::string& test, std::size_t size, const std::string& path,
                           const std::string& metric) {
    std::vector<double> values(static_cast<std::size_t>(g_settings.reps), NAN);
    for (auto& s : g_samples)
        if (s.test == test && s.size == size && s.path == path && s.metric == metric)
            values[static_cast<std::size_t>(s.rep)] = s.value;
    return values;
}

struct Spread {
    double median = NAN, min = NAN, max = NAN;
};

Spread spread(std::vector<double> values) {
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

Spread ratio(const std::string& test, std::size_t size, const std::string& pathA,
             const std::string& metricA, const std::string& pathB, const std::string& metricB) {
    const auto a = perRep(test, size, pathA, metricA);
    const auto b = perRep(test, size, pathB, metricB);
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i)
        r.push_back(a[i] / b[i]);
    return spread(r);
}

std::string fmt(double v, int precision = 2) {
    if (std::isnan(v))
        return "n/a";
    std::ostringstream o;
    o << std::fixed << std::setprecision(precision) << v;
    return o.str();
}

std::string fmtSpread(const Spread& s) {
    if (std::isnan(s.median))
        return "n/a";
    return "**" + fmt(s.median) + "** (" + fmt(s.min) + "–" + fmt(s.max) + ")";
}

std::string sizeName(std::size_t size) {
    if (size == 65519)
        return "64 KB";
    if (size >= 1024 && size % 1024 == 0)
        return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

std::string machine() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    ::uname(&u);
    std::ostringstream o;
    o << model << ", " << std::thread::hardware_concurrency() << " CPUs, Linux " << u.release;
    return o.str();
}

std::string haproxyVersion() {
    std::string command = g_settings.haproxy + " -v 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "?";
    char buffer[256] = {0};
    if (!std::fgets(buffer, sizeof buffer, pipe))
        buffer[0] = 0;
    ::pclose(pipe);
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const auto cut = text.find(" - ");
    return cut == std::string::npos ? text : text.substr(0, cut);
}

std::string report(const MemoryResult& memory, const LimitResult& limits, double elapsed) {
    const std::string braid = "braid", two = "haproxy-2hop", one = "haproxy-1hop",
                      direct = "direct", braid3 = "braid-3links";
    std::ostringstream o;
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    o << "# Braid benchmark results\n\n"
      << "- Machine: " << machine() << "\n"
      << "- Date: " << date << "; " << g_settings.reps << " repetitions, " << fmt(elapsed, 0)
      << " s\n"
      << "- Command: `" << g_settings.command << "`\n"
      << "- Relays: " << haproxyVersion() << ", tcp mode, "
      << (g_settings.haproxyThreads > 0 ? "nbthread " + std::to_string(g_settings.haproxyThreads)
                                        : std::string("default threads (one per CPU)"))
      << "; braid with its eight worker threads, standard error to a file.\n\n"
      << "Paths, all on 127.0.0.1 and ending at the same echo application: **direct** "
         "(client → app), **1-hop** (client → HAProxy → app), **2-hop** (client → HAProxy "
         "send-proxy-v2 → HAProxy accept-proxy → app), **braid** (client → HAProxy "
         "send-proxy-v2 → braid → app). Each cell is the median of the per-repetition "
         "ratios, with (min–max). Round trips are one frame out and its echo back; "
         "throughput is a single stream with a "
      << g_settings.windowBytes / 1024
      << " KiB window of frames in flight; relay CPU is the on-CPU time of the relay "
         "processes (2-hop: both HAProxies; braid: its HAProxy and braid) per round trip "
         "and per GB relayed (request and echo bytes both count).\n\n";

    struct Row {
        std::string figure;
        std::string test;
        std::size_t size;
        std::string metricA, metricB;
        std::string pathB; // reference for the target column
        std::string target;
        bool lowerIsBetter;
        double limit;
    };
    std::vector<Row> rows;
    for (std::size_t size : g_settings.sizes)
        rows.push_back(
            {"Round trip p50", "rtt", size, "p50_us", "p50_us", two, "≤ 1.0", true, 1.0});
    for (std::size_t size : g_settings.sizes)
        rows.push_back(
            {"Round trip p99", "rtt", size, "p99_us", "p99_us", two, "≤ 1.0", true, 1.0});
    // A frame relay that parses every frame cannot match a byte-stream relay
    // on small frames: the small-frame targets are a quarter and a half.
    for (std::size_t size : g_settings.sizes) {
        const double floor = size <= 64 ? 0.25 : size <= 1024 ? 0.5 : 1.0;
        rows.push_back({size <= 1024 ? "Throughput, frames/s" : "Throughput, MB/s", "stream", size,
                        "frames_per_s", "frames_per_s", two, "≥ " + fmt(floor, 2), false, floor});
    }
    for (std::size_t size : g_settings.sizes)
        rows.push_back({"Relay CPU per round trip", "rtt", size, "cpu_us_per_rt", "cpu_us_per_rt",
                        two, "≤ 1.0", true, 1.0});
    // Per GB, small frames are bound by their count, not their bytes: the
    // target is for the sizes where bytes dominate.
    for (std::size_t size : g_settings.sizes)
        rows.push_back({"Relay CPU per GB", "stream", size, "cpu_s_per_gb", "cpu_s_per_gb", two,
                        size >= 16384 ? "≤ 1.5" : "–", true,
                        size >= 16384 ? 1.5 : std::numeric_limits<double>::quiet_NaN()});

    auto met = [](const Spread& s, bool lower, double limit) -> std::string {
        if (std::isnan(s.median))
            return "n/a";
        if (std::isnan(limit))
            return "–";
        return (lower ? s.median <= limit : s.median >= limit) ? "yes" : "**no**";
    };

    o << "## Braid against the references\n\n"
      << "| Figure | Payload | braid ÷ 2-hop | target | met | braid ÷ direct |\n"
      << "|---|---|---|---|---|---|\n";
    for (auto& r : rows) {
        const Spread vsTwo = ratio(r.test, r.size, braid, r.metricA, r.pathB, r.metricB);
        const Spread vsDirect = ratio(r.test, r.size, braid, r.metricA, direct, r.metricB);
        o << "| " << r.figure << " | " << sizeName(r.size) << " | " << fmtSpread(vsTwo) << " | "
          << r.target << " | " << met(vsTwo, r.lowerIsBetter, r.limit) << " | "
          << (r.metricA.find("cpu") == std::string::npos ? fmtSpread(vsDirect) : "–") << " |\n";
    }
    o << "\n## Braid alone against one HAProxy\n\n"
      << "The process in Braid's place, without the HAProxy in front of it: braid's CPU "
         "against the single HAProxy of the 1-hop path.\n\n"
      << "| Figure | Payload | braid ÷ 1-hop HAProxy | target | met |\n|---|---|---|---|---|\n";
    for (std::size_t size : g_settings.sizes) {
        const Spread s = ratio("rtt", size, braid, "braid_cpu_us_per_rt", one, "cpu_us_per_rt");
        o << "| CPU per round trip | " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.0 | "
          << met(s, true, 1.0) << " |\n";
    }
    for (std::size_t size : g_settings.sizes) {
        const Spread s = ratio("stream", size, braid, "braid_cpu_s_per_gb", one, "cpu_s_per_gb");
        o << "| CPU per GB | " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.0 | "
          << met(s, true, 1.0) << " |\n";
    }
    o << "\n## Three links per session against one\n\n"
      << "| Payload | braid-3links ÷ braid, round trip p50 | target | met | p99 ratio |\n"
      << "|---|---|---|---|---|\n";
    for (std::size_t size : g_settings.sizes) {
        const Spread s = ratio("rtt", size, braid3, "p50_us", braid, "p50_us");
        const Spread s99 = ratio("rtt", size, braid3, "p99_us", braid, "p99_us");
        o << "| " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.3 | " << met(s, true, 1.3)
          << " | " << fmtSpread(s99) << " |\n";
    }
    o << "\n## Concurrent sessions\n\n"
      << "Each session a connection (braid: one link) echoing "
      << sizeName(g_settings.aggregatePayload) << " frames with " << g_settings.aggregateWindow
      << " in flight; aggregate throughput.\n\n"
      << "| Sessions | braid ÷ 2-hop | braid ÷ direct | braid MB/s | 2-hop MB/s | direct MB/s | "
         "braid ÷ 2-hop relay CPU per GB |\n|---|---|---|---|---|---|---|\n";
    for (int sessions : g_settings.aggregateSessions) {
        const auto n = static_cast<std::size_t>(sessions);
        o << "| " << sessions << " | "
          << fmtSpread(ratio("aggregate", n, braid, "frames_per_s", two, "frames_per_s")) << " | "
          << fmtSpread(ratio("aggregate", n, braid, "frames_per_s", direct, "frames_per_s"))
          << " | " << fmt(spread(perRep("aggregate", n, braid, "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, two, "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, direct, "mb_per_s")).median, 1) << " | "
          << fmtSpread(ratio("aggregate", n, braid, "cpu_s_per_gb", two, "cpu_s_per_gb")) << " |\n";
    }
    o << "\n## Two braid processes behind the session-affine HAProxy\n\n"
      << "The same concurrent sessions through one HAProxy with the configuration of "
         "`deploy/haproxy-cluster.sh` (each session's open packet picks the process) to two "
         "braid processes, against the 2-hop chain and against one braid process (the braid "
         "path above). One braid process runs on one strand and uses at most about one CPU; "
         "CPUs busy is the on-CPU time of the benchmark's own processes (load generator, echo "
         "application, relays) over the run: at the machine's CPU count the figure is bound "
         "by the machine, not by braid.\n\n"
      << "| Sessions | 2 processes ÷ 2-hop | target | met | 2 processes ÷ 1 process | target | "
         "met | 2 processes MB/s | CPUs busy, 2 processes / 1 process (of "
      << std::thread::hardware_concurrency() << ") |\n|---|---|---|---|---|---|---|---|---|\n";
    for (int sessions : g_settings.aggregateSessions) {
        const auto n = static_cast<std::size_t>(sessions);
        const Spread vsTwo =
            ratio("aggregate", n, "braid-2proc", "frames_per_s", two, "frames_per_s");
        const Spread vsOne =
            ratio("aggregate", n, "braid-2proc", "frames_per_s", braid, "frames_per_s");
        o << "| " << sessions << " | " << fmtSpread(vsTwo) << " | ≥ 1.0 | "
          << met(vsTwo, false, 1.0) << " | " << fmtSpread(vsOne) << " | ≥ 1.3 | "
          << met(vsOne, false, 1.3) << " | "
          << fmt(spread(perRep("aggregate", n, "braid-2proc", "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, "braid-2proc", "cpus_busy")).median) << " / "
          << fmt(spread(perRep("aggregate", n, braid, "cpus_busy")).median) << " |\n";
    }
    // What one process could carry with a CPU to itself, from its CPU per
    // frame in the one-process run, and what its HAProxy costs in front.
    std::string braidUs, haproxyUs, rate, counts;
    for (int sessions : g_settings.aggregateSessions) {
        const auto n = static_cast<std::size_t>(sessions);
        const double bytesPerFrame = 2.0 * static_cast<double>(g_settings.aggregatePayload);
        const double braidCpu = spread(perRep("aggregate", n, braid, "braid_cpu_s_per_gb")).median *
                                bytesPerFrame / 1e9;
        const double relayCpuPerFrame =
            spread(perRep("aggregate", n, braid, "cpu_s_per_gb")).median * bytesPerFrame / 1e9;
        const std::string sep = counts.empty() ? "" : " and ";
        counts += sep + std::to_string(sessions);
        braidUs += sep + fmt(braidCpu * 1e6, 1);
        haproxyUs += sep + fmt((relayCpuPerFrame - braidCpu) * 1e6, 1);
        rate += sep + fmt(1 / braidCpu / 1000, 0) + "k";
    }
    o << "\nOn paper, from the one-process runs at " << counts << " sessions: braid spends "
      << braidUs << " µs of CPU per echoed frame and its HAProxy " << haproxyUs
      << " µs, so one process with a CPU of its own would carry about " << rate
      << " frames/s, and N processes on N CPUs of their own N times that, with HAProxy, the "
         "application and the clients on further CPUs.\n";
    o << "\n## Resident memory of braid\n\n"
      << "Fresh braid processes, reached directly with a PROXY header of the client's own; "
         "RSS from /proc before and after, divided. Idle process: "
      << memory.idleKiB << " KiB.\n\n"
      << "| Figure | KiB each | target | met |\n|---|---|---|---|\n"
      << "| Idle link (" << memory.links << " links, one ping each) | "
      << (memory.links ? fmt(memory.perLinkKiB, 1) : "n/a") << " | ≤ 16 | "
      << (memory.links ? memory.perLinkKiB <= 16 ? "yes" : "**no**" : "n/a") << " |\n"
      << "| Idle session (" << memory.sessions << " sessions on one link, one 64 B echo each) | "
      << (memory.sessions ? fmt(memory.perSessionKiB, 1) : "n/a") << " | ≤ 16 | "
      << (memory.sessions ? memory.perSessionKiB <= 16 ? "yes" : "**no**" : "n/a") << " |\n";

    o << "| Busy session (" << memory.busySessions << " sessions, each "
      << sizeName(g_settings.aggregatePayload) << " echoes with " << g_settings.aggregateWindow
      << " in flight) | " << fmt(memory.busyBraidKiB, 1) << " | – | – |\n"
      << "\nThe busy figure for HAProxy in braid's place (a fresh process, the same "
      << memory.busySessions << " echoing connections): " << fmt(memory.busyHaproxyKiB, 1)
      << " KiB each; braid ÷ HAProxy " << fmt(memory.busyBraidKiB / memory.busyHaproxyKiB) << ".\n";

    o << "\n## Memory of a session at its limits\n\n"
      << "Fresh braid processes, one session each, offered " << fmt(limits.offeredMiB, 1)
      << " MiB in " << sizeName(kMaxPayload)
      << " frames in one direction while the far end takes nothing; once the feeding side has "
         "been held back for a second the far end resumes and every frame is checked in order. "
         "Peak is braid's VmHWM over its idle RSS. A session holds at most "
      << bounds::kSessionBytes / (1u << 20) << " MiB per direction, each stored frame charged "
      << bounds::kEntryCost
      << " bytes over its size; the rest of the peak is socket and allocator buffers.\n\n"
      << "| Case | taken from the feeding side before it was held, MiB | braid peak growth, MiB |"
         "\n|---|---|---|\n";
    auto limitRow = [&](const std::string& name, const LimitCase& c) {
        o << "| " << name << " | " << (limits.ran ? fmt(c.takenMiB, 1) : "n/a") << " | "
          << (limits.ran ? fmt(c.peakMiB, 1) : "n/a") << " |\n";
    };
    limitRow("Client never acknowledges (local server sends)", limits.downstream);
    limitRow("Local server stops reading (client sends)", limits.upstream);

    o << "\n## Absolute figures (context only: the machine is shared and noisy)\n\n"
      << "Medians over the repetitions.\n\n"
      << "| Path | Payload | RT p50 µs | RT p99 µs | frames/s | MB/s | relay CPU µs/RT | "
         "relay CPU s/GB |\n|---|---|---|---|---|---|---|---|\n";
    for (const char* path : {"direct", "haproxy-1hop", "haproxy-2hop", "braid", "braid-3links"})
        for (std::size_t size : g_settings.sizes) {
            auto med = [&](const std::string& test, const std::string& metric) {
                return spread(perRep(test, size, path, metric)).median;
            };
            o << "| " << path << " | " << sizeName(size) << " | " << fmt(med("rtt", "p50_us"), 1)
              << " | " << fmt(med("rtt", "p99_us"), 1) << " | "
              << fmt(med("stream", "frames_per_s"), 0) << " | " << fmt(med("stream", "mb_per_s"), 1)
              << " | " << fmt(med("rtt", "cpu_us_per_rt"), 1) << " | "
              << fmt(med("stream", "cpu_s_per_gb"), 2) << " |\n";
        }
    o << "\nbraid alone (without its HAProxy): CPU per round trip µs ";
    for (std::size_t size : g_settings.sizes)
        o << sizeName(size) << " "
          << fmt(spread(perRep("rtt", size, "braid", "braid_cpu_us_per_rt")).median, 1)
          << (size == g_settings.sizes.back() ? "" : ", ");
    o << "; CPU s per GB ";
    for (std::size_t size : g_settings.sizes)
        o << sizeName(size) << " "
          << fmt(spread(perRep("stream", size, "braid", "braid_cpu_s_per_gb")).median, 2)
          << (size == g_settings.sizes.back() ? "" : ", ");
    o << ".\n";
    return o.str();
}

void writeCsv(const std::string& path) {
    std::ofstream out(path);
    out << "rep,test,size,path,metric,value\n";
    for (auto& s : g_samples)
        out << s.rep << "," << s.test << "," << s.size << "," << s.path << "," << s.metric << ","
            << s.value << "\n";
}

// --- main --------------------------------------------------------------------

void usage() {
    std::cout
        << "usage: braid-bench [--reps N] [--smoke] [--braid PATH] [--haproxy PATH]\n"
           "                   [--haproxy-threads N] [--out DIR] [--no-plot] [--max-seconds S]\n"
           "                   [--sizes 64,1024,...] [--tests rtt,stream,aggregate,memory,limits]\n"
           "                   [--seconds S] [--paths direct,haproxy-1hop,haproxy-2hop,braid,...]\n"
           "Runs braid side by side with HAProxy relays on 127.0.0.1 and writes\n"
           "DIR/results.md, DIR/results.csv and DIR/rtt.png (default DIR: the bench\n"
           "source directory). --smoke: one short repetition with tiny counts.\n";
}

Settings parse(int argc, char** argv) {
    Settings s;
    std::ostringstream command;
    command << "braid-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
            s.sizes.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');)
                s.sizes.push_back(std::stoul(item));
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
        if (arg != "--out" && arg != "--braid")
            command << " " << arg
                    << (arg == "--smoke" || arg == "--no-plot" ? "" : " " + std::string(argv[i]));
    }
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
        s.maxSeconds = std::min(s.maxSeconds, 120.0);
    }
    if (s.reps < 1)
        throw std::runtime_error("--reps must be at least 1");
    s.command = command.str();
    return s;
}

} // namespace

int main(int argc, char** argv) {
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
    for (const auto& [what, path] :
         {std::pair<std::string, std::string>{"haproxy", g_settings.haproxy},
          {"braid", g_settings.braid}})
        if (::access(path.c_str(), X_OK) != 0)
            die(what + " not found at " + path +
                (what == "haproxy" ? " (install Debian's haproxy package)" : ""));
    char tmpl[] = "/tmp/braid-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    g_tmpDir = tmpl;

    Environment env;
    env.app = startApp();
    std::vector<pid_t> one, two, front;
    const std::uint16_t onePort = startHaproxy("haproxy-1hop", env.app.plain, false, false, one);
    const std::uint16_t secondPort =
        startHaproxy("haproxy-2hop-second", env.app.plain, false, true, two);
    const std::uint16_t twoPort = startHaproxy("haproxy-2hop-first", secondPort, true, false, two);
    std::uint16_t braidPort = 0;
    Child& braidChild = startBraid("braid", braidPort);
    const pid_t braidPid = braidChild.pid;
    const std::uint16_t frontPort =
        startHaproxy("haproxy-braid-front", braidPort, true, false, front);
    std::vector<pid_t> cluster;
    std::vector<std::uint16_t> clusterPorts(2);
    for (std::size_t i = 0; i < clusterPorts.size(); ++i)
        cluster.push_back(startBraid("braid-2proc-" + std::to_string(i + 1), clusterPorts[i]).pid);
    const std::uint16_t clusterPort = startAffineHaproxy("haproxy-affine", clusterPorts, cluster);

    env.paths = {
        {Direct, "direct", env.app.plain, false, 1, {}, -1},
        {OneHop, "haproxy-1hop", onePort, false, 1, one, -1},
        {TwoHop, "haproxy-2hop", twoPort, false, 1, two, -1},
        {Braid, "braid", frontPort, true, 1, {front[0], braidPid}, braidPid},
        {Braid3, "braid-3links", frontPort, true, 3, {front[0], braidPid}, braidPid},
        {Braid2Proc, "braid-2proc", clusterPort, true, 1, cluster, -1},
    };

    std::cerr << "braid-bench: " << g_settings.reps << " repetition(s), scratch " << g_tmpDir
              << ", braid pid " << braidPid << "\n";
    for (int rep = 0; rep < g_settings.reps; ++rep) {
        // Rotate the order of the paths from one repetition to the next.
        auto rotated = [&](std::vector<PathId> ids) {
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
            for (PathId id : rotated({Direct, OneHop, TwoHop, Braid}))
                if (enabled(g_settings, "stream"))
                    stream(env, env.paths[id], size, rep);
        std::cerr << ", concurrent sessions" << std::flush;
        for (int sessions : g_settings.aggregateSessions)
            for (PathId id : rotated({Direct, OneHop, TwoHop, Braid, Braid2Proc}))
                if (enabled(g_settings, "aggregate"))
                    aggregate(env, env.paths[id], sessions, rep);
        std::cerr << " (" << fmt(seconds(Clock::now() - g_start), 0) << " s)\n";
    }
    std::cerr << "memory of idle links and sessions\n";
    MemoryResult memory;
    if (enabled(g_settings, "memory")) {
        memory = measureMemory(env);
        measureBusyMemory(env, memory);
    }
    std::cerr << "memory of a session at its limits\n";
    const LimitResult limits = enabled(g_settings, "limits") ? measureLimits(env) : LimitResult{};
    for (auto& child : g_children)
        if (child.pid > 0 && !alive(child))
            die(child.name + " exited during the run");
    stopChildren();
    removeTmpDir();

    const std::string text = report(memory, limits, seconds(Clock::now() - g_start));
    std::cout << text << std::flush;
    ::mkdir(g_settings.out.c_str(), 0755);
    const std::string md = g_settings.out + "/results.md";
    std::ofstream(md) << text;
    writeCsv(g_settings.out + "/results.csv");
    std::cerr << "wrote " << md << " and results.csv\n";
    if (g_settings.plot && !g_settings.smoke) {
        const std::string script = std::string(BRAID_BENCH_DIR) + "/plot.py";
        const std::string command = "/usr/bin/python3 '" + script + "' '" + g_settings.out +
                                    "/results.csv' '" + g_settings.out + "/rtt.png'";
        if (std::system(command.c_str()) != 0)
            std::cerr << "braid-bench: the plot was not drawn (python3 with matplotlib needed)\n";
    }
    return 0;
}
