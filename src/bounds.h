// Memory bounds. Every store that a peer can make grow is capped here, and
// each cap applies backpressure rather than dropping data where the peer is
// merely slow.
#pragma once

#include "wire.h"

#include <cstddef>

namespace bounds {

// Bytes a session holds per direction: upstream frames waiting for their turn
// or for the local server (recvQueue), downstream frames waiting for the
// client's acknowledgement (sentPackets). At the limit the session stops
// reading the side that feeds the store, and resumes below half of it.
constexpr std::size_t kSessionBytes = 16u << 20;

// Bytes queued for writing on one link. A link over this is not being read by
// its client; it is closed and the session carries on over its other links.
// Kept above kSessionBytes so that a session's only link, when merely slow, is
// throttled by the session limit and never cut.
constexpr std::size_t kLinkQueueBytes = 32u << 20;

// What one stored entry costs beyond its bytes: the container node, the
// shared buffer's control block and the allocator's rounding. Charged on
// every entry so that a flood of tiny packets (empty data packets, pings
// whose replies are never read) is bounded by real memory, not payload.
constexpr std::size_t kEntryCost = 160;

inline std::size_t cost(const wire::Packet& packet) {
    return packet->size() + kEntryCost;
}

static_assert(kLinkQueueBytes > kSessionBytes + 65536 * 2,
              "a single slow link must be throttled by the session, not cut");

} // namespace bounds
