// The read loop of a stream of frames (a 2-byte little-endian length, then
// that many bytes), shared by every framed reader: one read takes whatever
// the socket holds, the owner acts on each whole frame in it in order, a
// frame cut short waits for the next read, which has room for all of it.
//
//     reader.readSome(socket, framed, handler)      // from the owner's readSome()
//     reader.commit(n);                              // in its read handler, then
//     while (reader.hasFrame()) { ... reader.popFrame(); }
//     reader.settle(); readSome();                   // unless it stopped (ended, held)
//
// The owner decides what a frame means, what a bad length is and when to
// stop; a stream that starts with something else (a header) takes it from
// buffer() and passes framed = false until the frames begin. A frame popped
// stays where it is until the next readSome() or settle(), so an owner may
// write popped frames' bytes out before it reads on.
#pragma once

#include "inbox.h"
#include "wire.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

class FrameReader {
  public:
    // Starts the next read, with room for the frame begun when the bytes held
    // start with a frame's length field (framed), else as much as recent
    // reads suggest.
    template <class Socket, class Handler>
    void readSome(Socket& socket, bool framed, Handler&& done) {
        std::size_t front = 0; // the frame begun, length field included
        if (framed && hasLength())
            front = wire::kLengthSize + frameLength();
        socket.async_read_some(inbox.space(front), std::forward<Handler>(done));
    }

    // n bytes arrived.
    void commit(std::size_t n) { inbox.commit(n); }
    // Between reads, once every whole frame has been acted on.
    void settle() { inbox.settle(); }

    // The length field of the frame at the front is whole.
    bool hasLength() const { return inbox.size() >= wire::kLengthSize; }
    // The length of the frame at the front, length field excluded.
    std::size_t frameLength() const {
        assert(hasLength());
        return wire::readU16(inbox.data());
    }
    // The frame at the front is whole.
    bool hasFrame() const {
        return hasLength() && inbox.size() >= wire::kLengthSize + frameLength();
    }
    // The frame at the front, behind its length field.
    const std::uint8_t* frame() const {
        assert(hasLength());
        return inbox.data() + wire::kLengthSize;
    }
    // The frame at the front is done with.
    void popFrame() {
        assert(hasFrame());
        inbox.consume(wire::kLengthSize + frameLength());
    }

    Inbox& buffer() { return inbox; }
    const Inbox& buffer() const { return inbox; }
    std::size_t capacity() const { return inbox.capacity(); }

  private:
    Inbox inbox;
};
