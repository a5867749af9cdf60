// Memory of a session at its limits: braid's peak resident memory while one
// session is offered far more than it may hold in one direction and the far
// end takes nothing (the two cases are described in limit_figures.cpp).
#pragma once

#include "paths.h"

#include <cmath>
#include <cstddef>

namespace bench {

struct LimitCase {
    double takenMiB = NAN; // payload taken from the feeding side before it was held
    double peakMiB = NAN;  // braid's VmHWM over its idle RSS
};

// Many small sessions without a link evicted at once, beside another
// client's round trips (described in limit_figures.cpp).
struct EvictionFigures {
    std::size_t sessions = 0;
    std::size_t evicted = 0; // of those sessions
    double slowestMs = NAN;  // round trip while they were evicted
    double slowestBeforeMs = NAN;
};

struct LimitResult {
    bool ran = false;
    double offeredMiB = 0;
    LimitCase downstream, upstream;
    EvictionFigures eviction;
};

// Both cases, each on a fresh braid offered 64 MiB of full-size frames.
LimitResult measureLimits(Environment& env);

} // namespace bench
