// Bytes read from a socket and not acted on yet: the frames of a read that
// are still to be handled, a frame cut short by the end of a read, or frames
// waiting behind a held one. One read takes whatever the socket holds, so a
// burst of small frames costs one system call; the buffer grows while reads
// fill it (up to a little more than the largest frame) and shrinks back once
// the socket goes quiet, so an idle connection keeps only a small one.
//
// A buffer grown for large frames is mapped from the kernel rather than taken
// from the heap: freed in the heap, it would keep the pages at its ends
// resident for as long as any small block beside it lives (another
// connection's state), so a burst of large frames over many connections would
// leave a page or two per connection behind for good. Unmapped, it is gone.
// Smaller buffers stay in the heap, where they share pages.
#pragma once

#include <boost/asio/buffer.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

class Inbox {
  public:
    // Room for the next read: enough for the unit at the front (a frame
    // begun) to be whole once it is `front` bytes long, else as much as
    // recent reads suggest. What is asked is measured against what is held
    // here, not worked out by callers: a unit already whole (or none begun,
    // front 0) asks for no more room, whatever the caller reads next.
    boost::asio::mutable_buffer space(std::size_t front) {
        const std::size_t need = front > size() ? front - size() : 0;
        const std::size_t want = std::max(need, hint);
        if (begin == end)
            begin = end = 0;
        if (room - end < want && begin > 0) {
            std::memmove(bytes.get(), bytes.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (room - end < want) {
            if (want > std::numeric_limits<std::size_t>::max() - end)
                throw std::bad_alloc(); // no size to work out
            resize(end + want);
        }
        return boost::asio::buffer(bytes.get() + end, room - end);
    }

    // n bytes arrived in the room last given (never more than it).
    void commit(std::size_t n) {
        n = std::min(n, room - end);
        const bool filled = n == room - end;
        end += n;
        if (filled)
            hint = std::min(hint * 2, kLargest);
        else if (n < hint / 4)
            hint = std::max(hint / 2, kSmallest);
        quietReads = n < kSmallest ? std::min(quietReads + 1, kQuietReads) : 0;
    }

    const std::uint8_t* data() const { return bytes.get() + begin; }
    std::size_t size() const { return end - begin; }
    // The first n bytes are done with; never more than are held. They stay
    // in place until the next space() or settle().
    void consume(std::size_t n) { begin += std::min(n, size()); }

    // Between reads: a quiet connection gives its large buffer back. Quiet
    // means several small reads in a row, not one: large frames often come
    // in a large read and a short tail, and a buffer given back on the tail
    // would be taken again (mapped, faulted in) for the next frame.
    void settle() {
        if (begin == end && room > kSmallest && hint == kSmallest && quietReads >= kQuietReads) {
            bytes.reset();
            room = 0;
            begin = end = 0;
        }
    }

    std::size_t capacity() const { return room; }

  private:
    static constexpr std::size_t kSmallest = 2048;
    // The largest frame and its length field, and a little more: a frame
    // never needs two reads once it has begun.
    static constexpr std::size_t kLargest = 65536 + 2048;
    // From this size on a buffer is mapped (a whole number of pages).
    static constexpr std::size_t kMapped = 32 << 10;
    // Reads shorter than the smallest buffer, in a row, that make a
    // connection quiet.
    static constexpr unsigned kQuietReads = 8;

    // Gives back a buffer: unmapped when it was mapped (its size says so).
    struct Release {
        std::size_t size;
        void operator()(std::uint8_t* buffer) const {
            if (size >= kMapped)
                ::munmap(buffer, size);
            else
                delete[] buffer;
        }
    };
    using Buffer = std::unique_ptr<std::uint8_t[], Release>;

    static Buffer allocate(std::size_t& size) {
        if (size < kMapped)
            return Buffer(new std::uint8_t[size], Release{size});
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size = (size + page - 1) / page * page;
        void* mapped =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        return Buffer(static_cast<std::uint8_t*>(mapped), Release{size});
    }

    void resize(std::size_t size) {
        Buffer larger = allocate(size);
        if (end > begin)
            std::memcpy(larger.get(), bytes.get() + begin, end - begin);
        end -= begin;
        begin = 0;
        bytes = std::move(larger);
        room = size;
    }

    Buffer bytes;
    std::size_t room = 0;
    std::size_t begin = 0, end = 0;
    std::size_t hint = kSmallest;
    unsigned quietReads = 0;
};
