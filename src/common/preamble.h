// The real-IP preamble a local connection starts with in braid's default
// form (BRAID_CLIENT_ADDRESS=ipv4): FE FF, then the client's four IPv4 bytes.
// The other form, a PROXY header, is proxy_header.h's.
#pragma once

#include "bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace wire {

// The four IPv4 bytes a.b.c.d as they arrive, read little-endian. Written back
// little-endian they come out in network order again; never byte-swapped.
inline std::uint32_t clientIpFromBytes(const std::uint8_t* address) {
    return readU32(address);
}

// The four bytes a.b.c.d back, in network order.
inline std::array<std::uint8_t, 4> clientIpBytes(std::uint32_t clientIp) {
    std::array<std::uint8_t, 4> bytes{};
    writeU32(bytes.data(), clientIp);
    return bytes;
}

constexpr std::uint16_t kPreambleMarker = 0xFFFE;
constexpr std::size_t kPreambleSize = 6;

inline Bytes preamble(std::uint32_t clientIp) {
    Bytes bytes(kPreambleSize);
    writeU16(bytes.data(), kPreambleMarker);
    writeU32(bytes.data() + 2, clientIp);
    return bytes;
}

} // namespace wire
