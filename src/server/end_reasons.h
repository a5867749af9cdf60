// Why a session ended or an open was refused, as the figures count it, in the
// words of a session end's reason (what a link that announced reasons reads
// in its `last`). The one table between the two.
#pragma once

#include "frames.h"
#include "metrics.h"

inline wire::EndReason endReasonOf(SessionEnd end) {
    switch (end) {
    case SessionEnd::LocalClose:
    case SessionEnd::TailAcknowledged:
        return wire::EndReason::ApplicationClosed;
    case SessionEnd::LingerLimit:
        return wire::EndReason::LingerLimit;
    case SessionEnd::Incarnation:
        return wire::EndReason::IncarnationMismatch;
    case SessionEnd::EvictedMemory:
        return wire::EndReason::MemoryBudget;
    case SessionEnd::EvictedDescriptors:
        return wire::EndReason::DescriptorLimit;
    case SessionEnd::LinklessTimeout:
        return wire::EndReason::LinklessTimeout;
    case SessionEnd::LocalConnectFailed:
        return wire::EndReason::ApplicationUnreachable;
    case SessionEnd::LocalBadFrame:
        return wire::EndReason::BadFrame;
    case SessionEnd::IdsExhausted:
        return wire::EndReason::IdsExhausted;
    case SessionEnd::Count:
        break;
    }
    return wire::EndReason::UnknownSession;
}

// A refusal while braid stops is counted with the descriptor limit's, but
// told as the stop it is.
inline wire::EndReason endReasonOf(SessionRefusal refusal, bool stopping) {
    if (stopping)
        return wire::EndReason::Stopping;
    switch (refusal) {
    case SessionRefusal::MemoryBudget:
        return wire::EndReason::MemoryBudget;
    case SessionRefusal::DescriptorLimit:
        return wire::EndReason::DescriptorLimit;
    case SessionRefusal::PortNotAllowed:
        return wire::EndReason::PortNotAllowed;
    case SessionRefusal::Count:
        break;
    }
    return wire::EndReason::UnknownSession;
}
