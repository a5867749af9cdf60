// Timed request/response conversations and the quantiles of their times.
#include "round_trips.h"

#include "processes.h"
#include "report.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(
        values.size() - 1,
        static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(values.size())))) -
            1);
    return values[index];
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

std::string ms(double us) {
    if (std::isnan(us))
        return "n/a";
    return us < 10000 ? fmt(us / 1000, 2) + " ms" : fmt(us / 1000, 0) + " ms";
}

void connectOrDie(Client& client, const std::string& what) {
    // A lost SYN waits a second before it is sent again.
    if (!client.connect(Clock::now() + std::chrono::seconds(30)))
        die(what + ": " + client.error());
}

void finishOrDie(Client& client, const Path& path, const std::string& what) {
    if (!client.error().empty() || !client.finish(Clock::now() + std::chrono::seconds(30)))
        die(what + ": " + client.error());
    if (path.tunnel)
        truncateBraidLogs();
}

std::vector<double> pingPong(Client& client, const std::string& what, std::uint64_t count,
                             Clock::time_point end) {
    std::vector<double> times;
    while (times.size() < count && (times.size() < 10 || Clock::now() < end)) {
        const auto t0 = Clock::now();
        client.queueRequest();
        // A segment lost twice in a row waits 200 ms, then 400 ms, ...
        if (!client.pumpUntil(client.sent(), t0 + std::chrono::seconds(30)))
            die(what + ": " + client.error());
        times.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    return times;
}

std::vector<double> pingPongWithBlackouts(Client& client, const std::string& what,
                                          const Blackouts& blackouts, int& spans) {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    spans = 0;
    const auto start = Clock::now();
    const auto end = start + blackouts.runFor;
    std::thread switcher([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (auto on = start + blackouts.firstAfter; on + blackouts.darkFor < end;
             on += blackouts.period) {
            if (wake.wait_until(lock, on, [&] { return done; }))
                return;
            blackouts.setDark(true);
            ++spans;
            wake.wait_until(lock, on + blackouts.darkFor, [&] { return done; });
            blackouts.setDark(false);
            if (done)
                return;
        }
    });
    std::vector<double> times = pingPong(client, what, 10'000'000, end);
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_all();
    switcher.join();
    return times;
}

} // namespace bench
