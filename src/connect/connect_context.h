// What one braid-connect is: what its command line said, the figures it
// keeps for its operators, and the buffer its sessions read their clients
// through. One per process, made by main and handed by reference to the
// listener, every session and link, and the metrics page; nothing of it is a
// process global, so that a test has one of its own. braid-connect runs
// everything on one thread: nothing here needs a lock.
#pragma once

#include "connect_metrics.h"
#include "connect_options.h"
#include "stream_protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tools {

class ConnectContext {
  public:
    // One read from a client: up to four full frames.
    static constexpr std::size_t kClientReadBytes = 4 * wire::kMaxStreamChunk;

    ConnectContext() = default;
    ConnectContext(const ConnectContext&) = delete;
    ConnectContext& operator=(const ConnectContext&) = delete;

    // Set by main before the listener starts; read only from then on.
    ConnectOptions options;
    ConnectMetrics metrics;
    // Every read from a client goes through here and is framed from it at
    // once: scratch, not state, shared by the sessions of the one thread.
    std::array<std::uint8_t, kClientReadBytes> clientRead{};
};

} // namespace tools
