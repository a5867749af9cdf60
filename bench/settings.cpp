// The benchmark's settings and its time budget.
#include "settings.h"

#include "processes.h"

#include <chrono>

namespace bench {

Clock::time_point g_start;
Settings g_settings;

bool enabled(const Settings& s, const std::string& test) {
    // The commas on both sides make only a whole list entry match, so "rtt" is not found inside a
    // longer name; s.tests must therefore begin and end with a comma, as its default does.
    return s.tests.find("," + test + ",") != std::string::npos;
}

std::uint64_t rttCount(const Settings& s, std::size_t size) {
    if (s.smoke)
        return 20;
    // Upper bounds are inclusive: 16384 bytes still gets 1500.
    return size <= 1024 ? 4000 : size <= 16384 ? 1500 : 600;
}

Clock::duration span(double secondsValue) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsValue));
}

void checkBudget() {
    if (seconds(Clock::now() - g_start) > g_settings.maxSeconds)
        die("the run exceeded --max-seconds " + std::to_string(g_settings.maxSeconds));
}

} // namespace bench
