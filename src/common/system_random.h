// Random numbers straight from the kernel (getrandom(2), or /dev/urandom
// where the call is missing), for what a peer must not guess: session ids,
// Hello nonces, retry jitter. Nothing is kept in the process, so a forked
// child or a process started at the same moment draws its own numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools {

class SystemRandom {
  public:
    // Fills size bytes at data; throws std::system_error when the system
    // has no random source.
    static void fill(void* data, std::size_t size);
    // Any value but 0, each equally likely.
    static std::uint32_t nonZero32();
    static std::uint64_t any64();
    // From low to high, both included (low <= high).
    static long between(long low, long high);
};

} // namespace tools
