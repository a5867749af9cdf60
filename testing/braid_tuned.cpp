// braid with limits a test sets: the real server (braid_core's serve(), the
// same command line and environment as braid), its context's limits first
// taken from BRAID_TEST_LIMITS, space-separated name=value pairs:
//
//   idle-limit-ms, check-interval-ms, held-limit-ms, linger-limit-ms,
//   watch-interval-ms, stop-limit-ms, handover-limit-ms (the limit and each
//   step's), session-bytes, first-upstream-id, state-version
//
// e.g. "idle-limit-ms=1000 check-interval-ms=100" makes a link's ten-second
// idle limit one second. An environment variable rather than options, since
// a handover starts the binary at braid's path with braid's command line
// (the new process may be a braid that takes no options) and with this
// environment. The production braid reads no such variable.
#include "context.h"
#include "service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// The limits counted in milliseconds, by name.
struct Duration {
    const char* name;
    std::chrono::milliseconds Limits::*limit;
};
constexpr Duration kDurations[] = {
    {"idle-limit-ms", &Limits::linkIdle},
    {"check-interval-ms", &Limits::linkCheckInterval},
    {"held-limit-ms", &Limits::held},
    {"linger-limit-ms", &Limits::linger},
    {"watch-interval-ms", &Limits::watchInterval},
    {"stop-limit-ms", &Limits::stopLimit},
};

// Sets the named limit; false for a name or value that is not one.
bool setLimit(Limits& limits, const std::string& name, unsigned long long value) {
    for (const Duration& duration : kDurations)
        if (name == duration.name) {
            limits.*duration.limit = std::chrono::milliseconds(value);
            return true;
        }
    const bool id = value > 0 && value <= UINT32_MAX;
    if (name == "handover-limit-ms")
        limits.handoverLimit = limits.handoverProgress = std::chrono::milliseconds(value);
    else if (name == "session-bytes" && value > 0)
        limits.session.setStoreBytes(static_cast<std::size_t>(value));
    else if (name == "first-upstream-id" && id)
        limits.session.firstUpstreamId = static_cast<std::uint32_t>(value);
    else if (name == "state-version" && id)
        limits.stateVersion = static_cast<std::uint32_t>(value);
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    Context context;
    if (const char* text = std::getenv("BRAID_TEST_LIMITS")) {
        std::istringstream pairs(text);
        for (std::string pair; pairs >> pair;) {
            const auto equals = pair.find('=');
            char* end = nullptr;
            const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
            const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' ||
                !setLimit(context.limits, pair.substr(0, equals), number)) {
                std::fprintf(stderr, "braid_tuned: bad BRAID_TEST_LIMITS entry %s\n", pair.c_str());
                return 2;
            }
        }
    }
    return serve(context, argc, argv, BRAID_VERSION);
}
