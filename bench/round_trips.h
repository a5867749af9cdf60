// Timed 64 B request/response conversations on a bad network, shared by the
// lossy, dark and delay tests: the round trips themselves, with or without
// spans of a link going dark, and the figures taken from them.
#pragma once

#include "client.h"
#include "paths.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The p-quantile (0 to 1) of values, by the nearest rank; NaN when empty.
double percentile(std::vector<double> values, double p);
// The largest of values; NaN when empty.
double maximum(const std::vector<double>& values);
// Microseconds as milliseconds for the report ("n/a" for NaN).
std::string ms(double us);

// Connects the client, with time for lost SYNs; dies with what on failure.
void connectOrDie(Client& client, const std::string& what);
// Ends the conversation; dies with what on failure.
void finishOrDie(Client& client, const Path& path, const std::string& what);

// 64 B round trips until count of them or until end, whichever is first
// (at least ten); every one's time in microseconds.
std::vector<double> pingPong(Client& client, const std::string& what, std::uint64_t count,
                             Clock::time_point end);

// How a link goes dark while round trips run: dark from firstAfter into the
// run for darkFor, then again every period, for as long as each span fits in
// the run.
struct Blackouts {
    Clock::duration runFor;
    Clock::duration firstAfter;
    Clock::duration period;
    Clock::duration darkFor;
    std::function<void(bool)> setDark; // true: the link drops everything
};

// Round trips for the whole of blackouts.runFor while a thread of its own
// switches the link dark and back on the clock; spans receives how many
// dark spans there were.
std::vector<double> pingPongWithBlackouts(Client& client, const std::string& what,
                                          const Blackouts& blackouts, int& spans);

} // namespace bench
