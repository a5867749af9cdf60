#include "stream.h"
#include "bytes.h"

#include <cstring>

namespace tools {

wire::Bytes streamPayload(std::uint32_t index, std::size_t size, std::uint32_t stream) {
    wire::Bytes bytes(size);
    // xorshift64, eight bytes a step: tens of MiB of payload cost a few
    // milliseconds to make and to check.
    std::uint64_t x = (static_cast<std::uint64_t>(stream) << 32 | index) * 0x9E3779B97F4A7C15ull +
                      0x2545F4914F6CDD1Dull;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + at, &x, 8);
    }
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (; at < size; ++at, x >>= 8)
        bytes[at] = static_cast<std::uint8_t>(x);
    if (size >= 4)
        wire::writeU32(bytes.data(), index);
    return bytes;
}

} // namespace tools
