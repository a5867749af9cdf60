// Numbered payloads for volume tests: payload `index` of a stream carries the
// index in its first four bytes (little-endian) and bytes derived from the
// stream and the index behind it, so that a lost, repeated, reordered or
// crossed-over frame shows. The local server's Respond and Source modes send
// them (stream: the connection's number), and tests regenerate them to check
// what arrived.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>

namespace tools {

wire::Bytes streamPayload(std::uint32_t index, std::size_t size, std::uint32_t stream = 0);

} // namespace tools
