// Why a session ended or an open was refused, as the figures count it, in the
// words of a session end's reason (what a link that announced reasons reads
// in its `last`). The one table between the two.
#pragma once

#include "frames.h"
#include "metrics.h"

#include <cstddef>

namespace endReasons {

using wire::EndReason;

// By SessionEnd, in its order.
constexpr EndReason kOfEnd[] = {
    EndReason::ApplicationClosed,      // LocalClose
    EndReason::ApplicationClosed,      // TailAcknowledged
    EndReason::LingerLimit,            // LingerLimit
    EndReason::IncarnationMismatch,    // Incarnation
    EndReason::MemoryBudget,           // EvictedMemory
    EndReason::DescriptorLimit,        // EvictedDescriptors
    EndReason::LinklessTimeout,        // LinklessTimeout
    EndReason::ApplicationUnreachable, // LocalConnectFailed
    EndReason::BadFrame,               // LocalBadFrame
    EndReason::IdsExhausted,           // IdsExhausted
};
static_assert(sizeof kOfEnd / sizeof kOfEnd[0] == static_cast<std::size_t>(SessionEnd::Count));

// By SessionRefusal, in its order.
constexpr EndReason kOfRefusal[] = {
    EndReason::MemoryBudget,    // MemoryBudget
    EndReason::DescriptorLimit, // DescriptorLimit
    EndReason::PortNotAllowed,  // PortNotAllowed
};
static_assert(sizeof kOfRefusal / sizeof kOfRefusal[0] ==
              static_cast<std::size_t>(SessionRefusal::Count));

} // namespace endReasons

inline wire::EndReason endReasonOf(SessionEnd end) {
    return endReasons::kOfEnd[static_cast<std::size_t>(end)];
}

// A refusal while braid stops is counted with the descriptor limit's (or
// the budget's), but told as the stop it is.
inline wire::EndReason endReasonOf(SessionRefusal refusal, bool stopping) {
    return stopping ? wire::EndReason::Stopping
                    : endReasons::kOfRefusal[static_cast<std::size_t>(refusal)];
}
