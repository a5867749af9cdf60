// The report: results.md from the samples of every repetition (Braid's
// per-repetition ratios to the references, as median and min-max) and the
// memory figures, and results.csv with every sample.
#pragma once

#include "limit_figures.h"
#include "memory_figures.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The samples' value of one metric in every repetition, indexed by
// repetition (NaN where a repetition has none).
std::vector<double> perRep(const std::string& test, std::size_t size, const std::string& path,
                           const std::string& metric);

struct Spread {
    double median = NAN, min = NAN, max = NAN;
};

// Median, min and max of the values that are not NaN.
Spread spread(std::vector<double> values);

// Per-repetition ratios of pathA's metricA to pathB's metricB.
Spread ratio(const std::string& test, std::size_t size, const std::string& pathA,
             const std::string& metricA, const std::string& pathB, const std::string& metricB);

// "**median** (min–max)", or "n/a".
std::string fmtSpread(const Spread& s);

// v with precision digits after the point; "n/a" for NaN.
std::string fmt(double v, int precision = 2);

// The text of results.md, with the Redis section (redis_figures.h) before
// the absolute figures; elapsed is the run's duration in seconds.
std::string report(const MemoryResult& memory, const LimitResult& limits,
                   const std::string& redisSection, double elapsed);

// Writes every sample to path as CSV, one a line.
void writeCsv(const std::string& path);

} // namespace bench
