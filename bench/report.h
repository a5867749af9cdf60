// The report: results.md from the samples of every repetition (Braid's
// per-repetition ratios to the references, as median and min-max) and the
// memory figures, and results.csv with every sample.
#pragma once

#include "limit_figures.h"
#include "memory_figures.h"

#include <string>

namespace bench {

// v with precision digits after the point; "n/a" for NaN.
std::string fmt(double v, int precision = 2);

// The text of results.md; elapsed is the run's duration in seconds.
std::string report(const MemoryResult& memory, const LimitResult& limits, double elapsed);

// Writes every sample to path as CSV, one a line.
void writeCsv(const std::string& path);

} // namespace bench
