// Round trips, single-stream throughput and concurrent sessions on a path,
// recorded as samples.
#include "samples.h"

#include "client.h"
#include "common.h"
#include "processes.h"
#include "settings.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

namespace bench {

// Drives echo traffic through one path at a time and appends what it measures to g_samples, the
// store the report is computed from. The three tests share one course: connect, note the CPU
// counters, send frames against a clock, wait for the echoes, record the differences from the
// noted counters, then close the clients and check the budget. A failed step calls die with the
// test and the path. Recording takes no lock, so tests must not run in parallel threads.
std::vector<Sample> g_samples;

namespace {

void record(int rep, const std::string& test, std::size_t size, const Path& path,
            const std::string& metric, double value) {
    g_samples.push_back({rep, test, size, path.name, metric, value});
}

// Comes after the figures are recorded, so the CPU spent on closing the session and truncating the
// logs stays out of them.
void afterTest(const Path& path, Client& client, const std::string& what) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // An error noted earlier fails the test even if closing would work; finish is then not tried.
    if (!client.error().empty() || !client.finish(deadline))
        die(what + " on " + path.name + ": " + client.error());
    if (path.tunnel)
        truncateBraidLogs();
    checkBudget();
}

// Nearest rank, without interpolation, so the result is a value that was measured. With 20 values,
// p = 0.50 gives index ceil(10) - 1 = 9 and p = 0.99 gives ceil(19.8) - 1 = 19, the largest. p
// must be above 0, or the subtraction wraps around.
double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(p * values.size())) - 1);
    return values[index];
}

} // namespace

// Request/response: one frame out, its echo back, N times.
void roundTrips(Environment& env, const Path& path, std::size_t size, int rep) {
    const std::string what = "round trips of " + std::to_string(size) + " B";
    Client client(clientOptions(env, path, size));
    if (!client.connect(Clock::now() + std::chrono::seconds(10)))
        die(what + " on " + path.name + ": " + client.error());
    const auto limit = span(g_settings.rttSeconds);
    // Warm-up: connection buffers, the session's stores, caches.
    const auto warmEnd = Clock::now() + limit / 5;
    // Ends after 50 round trips or a fifth of the test's time, whichever comes first. It runs
    // before the counters are read, so it affects neither the times nor the CPU figures.
    for (int i = 0; i < 50 && Clock::now() < warmEnd; ++i) {
        client.queueRequest();
        if (!client.pumpUntil(client.sent(), Clock::now() + std::chrono::seconds(10)))
            die(what + " on " + path.name + ": " + client.error());
    }
    const std::uint64_t count = rttCount(g_settings, size);
    std::vector<double> times;
    times.reserve(count);
    // The counters are running totals, so only the difference to a later reading belongs to this
    // test.
    const std::uint64_t cpu0 = relayCpu(path);
    // The same test on path.braid guards the recording below, so the 0 is not used as a starting
    // point.
    const std::uint64_t braid0 = path.braid > 0 ? cpuNanos(path.braid) : 0;
    const auto start = Clock::now();
    const auto end = start + limit;
    // Time can end the loop only once 20 round trips are in, so the percentiles have something to
    // work on: at 100 ms each and a limit of 1 s it goes on for about 2 s. A count below 20 still
    // ends it earlier.
    while (times.size() < count && (times.size() < 20 || Clock::now() < end)) {
        const auto t0 = Clock::now();
        client.queueRequest();
        if (!client.pumpUntil(client.sent(), t0 + std::chrono::seconds(10)))
            die(what + " on " + path.name + ": " + client.error());
        times.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    // Read straight after the loop, before sorting and recording. Nanoseconds become microseconds,
    // the unit of the metric.
    const double cpu = static_cast<double>(relayCpu(path) - cpu0) / 1e3;
    const double n = static_cast<double>(times.size());
    record(rep, "rtt", size, path, "p50_us", percentile(times, 0.50));
    record(rep, "rtt", size, path, "p99_us", percentile(times, 0.99));
    record(rep, "rtt", size, path, "count", n);
    // A path without relays leaves no sample here, which the report shows as "n/a", not as zero
    // CPU.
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
    // At least two frames, so that one can be under way while the other's echo returns. A window
    // of 65536 bytes holds 64 frames of 1024 B, but just one of 65519 B, which is raised to 2.
    const std::uint64_t window = std::max<std::uint64_t>(2, g_settings.windowBytes / size);
    const std::uint64_t cap = 10'000'000;
    const std::uint64_t cpu0 = relayCpu(path);
    const std::uint64_t braid0 = path.braid > 0 ? cpuNanos(path.braid) : 0;
    const auto start = Clock::now();
    const auto stopAt = start + span(g_settings.streamSeconds);
    // Sending ends at stopAt; the echoes still in flight then get 20 seconds to arrive.
    const auto deadline = stopAt + std::chrono::seconds(20);
    for (;;) {
        // Decided once per pass, so the refill below may run past the cap by at most one window.
        const bool sending = Clock::now() < stopAt && client.sent() < cap;
        while (sending && client.sent() - client.received() < window)
            client.queueRequest();
        // Leaves only when every frame sent has come back. The received count is then complete,
        // and elapsed includes the time spent draining.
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
    // Counts the payload once, while the CPU figures per GB count both directions. A million
    // frames of 1000 B in 2 s give 500 MB/s, but 2 GB relayed.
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
    // One deadline for all connections together, not 30 seconds for each.
    const auto setupDeadline = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(std::make_unique<Client>(clientOptions(env, path, size)));
        if (!clients.back()->connect(setupDeadline))
            die(what + " on " + path.name + ": session " + std::to_string(i) + ": " +
                clients.back()->error());
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Leads from a ready socket back to its client, which may own several.
    std::map<int, std::size_t> owner;
    // The write interest last registered for each client, so that epoll_ctl is called only when it
    // changes.
    std::vector<bool> writing(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i)
        for (int fd : clients[i]->sockets()) {
            owner[fd] = i;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    // epoll is level-triggered here: write interest left on with nothing to send would report the
    // socket as ready again and again and keep the loop spinning.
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
    // The order matters: refill the window, flush what the sockets accept, and only then ask
    // whether output is left that needs write events.
    auto serve = [&](std::size_t i, bool sending) {
        Client& c = *clients[i];
        while (sending && c.sent() - c.received() < window)
            c.queueRequest();
        if (!c.flush())
            die(what + " on " + path.name + ": " + c.error());
        watchWrites(i);
    };
    // The first frames have to be sent unprompted; without them no echo would arrive to wake the
    // loop.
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
        // The 50 ms timeout brings the loop back to the checks on time even when no socket is
        // ready. A failed wait returns -1, which skips the inner loop and leads to another pass.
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
    // The size field holds the number of sessions here, not the payload.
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
    // Only the first relay is looked up, but at() below throws for any relay without an idle size,
    // so the relays of a path must be entered together. The reading has to come before finish,
    // while the sessions are still open.
    if (!path.relays.empty() && env.idleRssKiB.count(path.relays.front())) {
        rssKiBPerSession = 0;
        // Adds up the growth of all relays: 3200 and 1600 KiB over 100 sessions give 48 KiB per
        // session.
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

} // namespace bench
