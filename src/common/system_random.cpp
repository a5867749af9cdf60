/*
 * Fills buffers and draws integers from kernel randomness. Each draw ends in fill, which loops
 * over getrandom and hands whatever is still unfilled to /dev/urandom when the call is missing or
 * refused. The integer methods share no state, so they can be called in any order.
 */
#include "system_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tools {

namespace {

// /dev/urandom, for kernels older than getrandom(2) (or seccomp filters
// that refuse it).
void fillFromDevice(std::uint8_t* data, std::size_t size) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "/dev/urandom");
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close can overwrite errno; a read of 0 bytes sets none, hence EIO.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "/dev/urandom");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

void SystemRandom::fill(void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            fillFromDevice(bytes, size);
            return;
        }
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint32_t SystemRandom::nonZero32() {
    std::uint32_t value = 0;
    while (value == 0)
        fill(&value, sizeof value);
    return value;
}

std::uint64_t SystemRandom::any64() {
    std::uint64_t value = 0;
    fill(&value, sizeof value);
    return value;
}

// Rejection sampling: no value of the range more likely than another.
long SystemRandom::between(long low, long high) {
    // Unsigned, so a wide range cannot overflow: -2 to 3 gives 5.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // Here count would wrap to 0 and the modulo below would divide by zero.
    if (span == ~std::uint64_t{0})
        return static_cast<long>(any64());
    const std::uint64_t count = span + 1;
    // The largest value kept, so that whole multiples of count remain. For count 10, 2^64 leaves
    // 6, so the top 6 values are redrawn; the outer modulo turns a remainder of count into 0.
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % count + 1) % count;
    std::uint64_t value;
    do
        value = any64();
    while (value > limit);
    return static_cast<long>(static_cast<std::uint64_t>(low) + value % count);
}

} // namespace tools
