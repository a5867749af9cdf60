// What one server is: its limits, its clock, the registry of its sessions,
// the memory budget, the index of sessions without a live link, the metrics,
// the operator's settings and the counts of local connections. One per
// process, made by main beside the Server and handed by reference to the
// server, every link and session, the handover and the admin pages; nothing
// of it is a process global, so that a test (or, later, each shard) has one
// of its own.
#pragma once

#include "bounds.h"
#include "budget.h"
#include "handover_state.h"
#include "linkless_index.h"
#include "metrics.h"
#include "session_limits.h"
#include "session_registry.h"
#include "settings.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The limits of braid that a test may shrink, with bounds.h's defaults:
// production braid always runs with these defaults; the test binary
// testing/braid_tuned.cpp takes others so that waits of tens of seconds take
// one or two. Read only after start-up: never changed while the server runs.
struct Limits {
    // A link on which no byte of a packet arrives for longer than this is
    // closed; links are looked at every linkCheckInterval.
    std::chrono::milliseconds linkIdle = bounds::kLinkIdleLimit;
    std::chrono::milliseconds linkCheckInterval = bounds::kLinkCheckInterval;
    // A link held back this long without its turn is closed.
    std::chrono::milliseconds held = bounds::kHeldLimit;
    // How long a closing session keeps its tail when BRAID_LINKLESS_TIMEOUT
    // is 0 (see Context::lingerLimit).
    std::chrono::milliseconds linger = bounds::kLingerLimit;
    // A session's stores, and the id of its first upstream packet.
    SessionLimits session;
    // How often a session whose local read is held looks for its local
    // application closing.
    std::chrono::milliseconds watchInterval = bounds::kLocalWatchInterval;
    // A handover's limit for the new process to answer, and for each step
    // once frozen.
    std::chrono::milliseconds handoverLimit = bounds::kHandoverLimit;
    std::chrono::milliseconds handoverProgress = bounds::kHandoverProgress;
    // The handover state version written, and the newest read.
    std::uint32_t stateVersion = wire::kStateVersion;
    // A graceful stop waits this long at most for the links to drain.
    std::chrono::milliseconds stopLimit = bounds::kStopLimit;
};

class Context {
  public:
    using Clock = std::chrono::steady_clock;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The time protocol decisions go by (idle, held, linkless, linger).
    Clock::time_point now() const { return clock(); }
    // Where a session's local connection goes: 127.0.0.1 at its port.
    boost::asio::ip::tcp::endpoint localEndpoint(std::uint16_t port) const {
        return localAddress(port);
    }
    // How long a closing session keeps its tail: BRAID_LINKLESS_TIMEOUT, or
    // limits.linger when that is 0 (see bounds::kLingerLimit).
    std::chrono::milliseconds lingerLimit() const {
        if (settings.linklessTimeout.count() > 0)
            return settings.linklessTimeout;
        return limits.linger;
    }
    // The local application on loopback, the default of localAddress.
    static boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
        return {boost::asio::ip::address_v4::loopback(), port};
    }

    Limits limits;
    Clock::time_point (*clock)() = &Clock::now;
    boost::asio::ip::tcp::endpoint (*localAddress)(std::uint16_t port) = &loopback;

    Settings settings;
    SessionRegistry sessions;
    Budget budget;
    // Sessions without a live link, the oldest first.
    LinklessIndex linkless;
    Metrics metrics;
    // Local connections open, and how many may be: sessions beyond it are
    // refused so that links always find a descriptor.
    std::atomic<std::size_t> localConnections{0};
    std::size_t sessionSlots = static_cast<std::size_t>(-1);
    // From the moment braid is on its way out (see Server::stopping): new
    // sessions are refused while it is set. Read from any thread.
    std::atomic<bool> stopping{false};
    // The command line a handover starts the new process with
    // (Handover::recordCommandLine).
    std::string executable;
    std::vector<std::string> arguments;
};
