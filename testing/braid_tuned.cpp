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

// Sets the named limit; false for a name or value that is not one.
bool setLimit(Limits& limits, const std::string& name, unsigned long long value) {
    const std::chrono::milliseconds ms(value);
    if (name == "idle-limit-ms")
        limits.linkIdle = ms;
    else if (name == "check-interval-ms")
        limits.linkCheckInterval = ms;
    else if (name == "held-limit-ms")
        limits.held = ms;
    else if (name == "linger-limit-ms")
        limits.linger = ms;
    else if (name == "watch-interval-ms")
        limits.watchInterval = ms;
    else if (name == "stop-limit-ms")
        limits.stopLimit = ms;
    else if (name == "handover-limit-ms")
        limits.handoverLimit = limits.handoverProgress = ms;
    else if (name == "session-bytes" && value > 0)
        limits.session.setStoreBytes(static_cast<std::size_t>(value));
    else if (name == "first-upstream-id" && value > 0 && value <= UINT32_MAX)
        limits.session.firstUpstreamId = static_cast<std::uint32_t>(value);
    else if (name == "state-version" && value > 0 && value <= UINT32_MAX)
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
