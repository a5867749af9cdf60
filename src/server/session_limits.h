// The store limits of a session, with bounds.h's defaults: part of the
// server's Limits (context.h), which a test may shrink.
#pragma once

#include "bounds.h"

#include <cstddef>
#include <cstdint>

struct SessionLimits {
    // Bytes a session holds per direction (bounds::kSessionBytes); its
    // upstream store may grow to hardBytes while its local read waits for
    // acknowledgements.
    std::size_t storeBytes = bounds::kSessionBytes;
    std::size_t hardBytes = bounds::kSessionHardBytes;
    // The id of a session's first upstream packet.
    std::uint32_t firstUpstreamId = 1;

    // Stores of bytes each, the upstream one growing to its usual multiple.
    void setStoreBytes(std::size_t bytes) {
        storeBytes = bytes;
        hardBytes = bounds::kSessionHardFactor * bytes;
    }
};
