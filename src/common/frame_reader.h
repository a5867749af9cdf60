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
#include "readable_wait.h"
#include "frames.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

    // The same, except that bytes leave the socket only inside a handler on
    // done's executor, and that handler is done itself: a read that finds
    // bytes hands them over at once, so that between two handlers every byte
    // taken from the kernel is in the buffer, and none is on its way to it.
    // A process can then hand the connection and the buffer to another at
    // any moment its strand is idle. A read takes bytes until its room is
    // full or the socket is empty (EAGAIN): a recv that comes back short
    // has not shown that, since recv stops short at the end of the stream,
    // and an end that came with the bytes raises no edge of its own. A read
    // that filled its room is followed by another at once (more is likely
    // there); one that found the socket empty is followed by a wait for it
    // to be readable (ReadableWait), which then costs no system call.
    template <class Socket, class Handler>
    void readSomeHere(Socket& socket, bool framed, Handler done) {
        if (!filled && !ending) {
            inbox.space(framed && hasLength() ? wire::kLengthSize + frameLength() : 0); // its room now
            waitThenRead(socket, framed, std::move(done));
            return;
        }
        // Posted, so that a stream that never runs dry does not recurse.
        const auto executor = boost::asio::get_associated_executor(done, socket.get_executor());
        boost::asio::post(executor, [this, &socket, framed, done = std::move(done)]() mutable {
            readNow(socket, framed, std::move(done));
        });
    }

    // n bytes arrived.
    void commit(std::size_t n) { inbox.commit(n); }
    // Bytes read before, by another process: they come first (behind any
    // held already, as if one more read brought them).
    void restore(const std::uint8_t* bytes, std::size_t n) {
        if (n == 0)
            return;
        const auto room = inbox.space(inbox.size() + n);
        std::memcpy(room.data(), bytes, n);
        inbox.commit(n);
    }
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
    // The wait's completion: on done's executor, and a continuation of the
    // handler that started it whenever done would be one, so that it stays
    // on the thread that waits rather than waking another.
    template <class Socket, class Handler> struct Readable {
        using executor_type = boost::asio::associated_executor_t<Handler>;
        executor_type get_executor() const noexcept {
            return boost::asio::get_associated_executor(done);
        }
        void operator()(const boost::system::error_code& error) {
            if (error)
                done(error, 0);
            else
                reader->readNow(*socket, framed, std::move(done));
        }
        friend bool asio_handler_is_continuation(Readable* self) {
            return boost_asio_handler_cont_helpers::is_continuation(self->done);
        }

        FrameReader* reader;
        Socket* socket;
        bool framed;
        Handler done;
    };

    template <class Socket, class Handler>
    void waitThenRead(Socket& socket, bool framed, Handler done) {
        wait(socket, Readable<Socket, Handler>{this, &socket, framed, std::move(done)});
    }

    template <class Socket, class Handler> void readNow(Socket& socket, bool framed, Handler done) {
        std::size_t front = 0;
        if (framed && hasLength())
            front = wire::kLengthSize + frameLength();
        const auto room = inbox.space(front);
        std::size_t taken = 0;
        if (!ending) {
            for (;;) {
                ssize_t n;
                do
                    n = ::recv(socket.native_handle(), static_cast<char*>(room.data()) + taken,
                               room.size() - taken, MSG_DONTWAIT);
                while (n < 0 && errno == EINTR);
                if (n > 0) {
                    taken += static_cast<std::size_t>(n);
                    if (taken < room.size())
                        continue;
                } else if (n == 0) {
                    ending = boost::asio::error::eof;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ending = boost::system::error_code(errno, boost::system::system_category());
                }
                break;
            }
        }
        filled = taken == room.size();
        if (taken > 0) {
            done(boost::system::error_code(), taken);
            return;
        }
        if (ending) {
            const auto end = ending;
            ending.clear();
            done(end, 0);
            return;
        }
        waitThenRead(socket, framed, std::move(done));
    }

    Inbox inbox;
    // The last read took all the room it had: the socket likely holds more.
    bool filled = false;
    // The end of the stream (or its failure) found behind the bytes of the
    // last read: the next read reports it.
    boost::system::error_code ending;
    ReadableWait wait; // for the socket to be readable
};
