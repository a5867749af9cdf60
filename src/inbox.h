// Bytes read from a socket and not acted on yet: the frames of a read that
// are still to be handled, a frame cut short by the end of a read, or frames
// waiting behind a held one. One read takes whatever the socket holds, so a
// burst of small frames costs one system call; the buffer grows while reads
// fill it (up to a little more than the largest frame) and shrinks back once
// the socket goes quiet, so an idle connection keeps only a small one.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class Inbox {
  public:
    // Room for the next read: at least `need` bytes (the rest of a frame
    // already begun), else as much as recent reads suggest.
    boost::asio::mutable_buffer space(std::size_t need) {
        const std::size_t want = std::max(need, hint);
        if (begin == end)
            begin = end = 0;
        if (room - end < want && begin > 0) {
            std::memmove(bytes.get(), bytes.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (room - end < want)
            resize(end + want);
        return boost::asio::buffer(bytes.get() + end, room - end);
    }

    // n bytes arrived in the room last given.
    void commit(std::size_t n) {
        const bool filled = n == room - end;
        end += n;
        if (filled)
            hint = std::min(hint * 2, kLargest);
        else if (n < hint / 4)
            hint = std::max(hint / 2, kSmallest);
    }

    const std::uint8_t* data() const { return bytes.get() + begin; }
    std::size_t size() const { return end - begin; }
    void consume(std::size_t n) { begin += n; }

    // Between reads: a quiet connection gives its large buffer back.
    void settle() {
        if (begin == end && room > kSmallest && hint == kSmallest) {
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

    void resize(std::size_t size) {
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[size]);
        if (end > begin)
            std::memcpy(larger.get(), bytes.get() + begin, end - begin);
        end -= begin;
        begin = 0;
        bytes = std::move(larger);
        room = size;
    }

    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t room = 0;
    std::size_t begin = 0, end = 0;
    std::size_t hint = kSmallest;
};
