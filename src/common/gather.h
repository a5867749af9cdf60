// The buffers of one gathered write: whole frames, at least one, then as many
// as fit a socket buffer, so that a burst of small frames leaves in one
// system call while a large frame still goes alone.
#pragma once

#include "handler.h"
#include "frames.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

class Gather {
  public:
    // Adds packet unless the write is full; false when it was not added.
    bool add(const wire::Packet& packet) {
        if (!list.empty() && (list.size() == kFrames || bytes + packet->size() > kBytes))
            return false;
        list.push_back(boost::asio::buffer(packet->data(), packet->size()));
        bytes += packet->size();
        return true;
    }

    // Adds frames from the front of `frames` until the write is full, and
    // appends each one added to `taken`; returns how many were added.
    template <class Frames>
    std::size_t addFrom(const Frames& frames, std::vector<wire::Packet>& taken) {
        std::size_t added = 0;
        for (const wire::Packet& packet : frames) {
            if (!add(packet))
                break;
            taken.push_back(packet);
            ++added;
        }
        return added;
    }

    // Bytes of every frame in the write.
    std::size_t totalBytes() const { return bytes; }

    void clear() {
        list.clear();
        bytes = 0;
        first = 0;
        offset = 0;
    }

    // Writes what is left of the frames with one sendmsg, without waiting:
    // all of it, the part the socket's buffer had room for, or nothing when
    // it was full. False (and error set) when the socket failed.
    bool sendSome(int descriptor, boost::system::error_code& error) {
        iovec parts[kFrames];
        std::size_t count = 0;
        for (std::size_t i = first; i < list.size(); ++i, ++count) {
            const std::size_t skip = i == first ? offset : 0;
            parts[count].iov_base =
                const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(list[i].data()) + skip);
            parts[count].iov_len = list[i].size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t n;
        do
            n = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            error.assign(errno, boost::system::system_category());
            return false;
        }
        skip(static_cast<std::size_t>(n));
        return true;
    }

    // Every frame is written.
    bool sent() const { return first == list.size(); }

    // Bytes of the frames written so far.
    std::size_t written() const {
        std::size_t n = offset;
        for (std::size_t i = 0; i < first; ++i)
            n += list[i].size();
        return n;
    }
    // The first n bytes went out before (a write taken over from another
    // process): the write goes on behind them.
    void skip(std::size_t n) {
        while (first < list.size() && n >= list[first].size() - offset) {
            n -= list[first].size() - offset;
            ++first;
            offset = 0;
        }
        if (first < list.size())
            offset += n;
    }

  private:
    // At most what one sendmsg takes (the kernel's IOV_MAX).
    static constexpr std::size_t kFrames = 1024;
    static constexpr std::size_t kBytes = 256 << 10;

    std::vector<boost::asio::const_buffer> list;
    std::size_t bytes = 0;
    // Where the write goes on: the first frame not written whole, and how
    // much of it is.
    std::size_t first = 0;
    std::size_t offset = 0;
};

// Writes every frame of gather to socket, then calls done(error) through
// done's executor, never from inside this call. Asio's composed write hands
// the kernel at most 16 buffers a call, and each call after the first is a
// trip through the event loop: a gathered burst of small frames leaves here
// in one sendmsg unless the socket's buffer fills, when it waits for room.
// A write that went out at once completes right after the strand handler
// that started it (runAfterHandler), not a trip through the event loop later.
// socket and gather must outlive the write (done holds their owner).
template <class Socket, class Done> void sendGathered(Socket& socket, Gather& gather, Done done) {
    namespace asio = boost::asio;
    boost::system::error_code error;
    const auto executor = asio::get_associated_executor(done, socket.get_executor());
    if (gather.sendSome(socket.native_handle(), error) && !gather.sent()) {
        socket.async_wait(
            Socket::wait_write,
            asio::bind_executor(executor, [&socket, &gather, done = std::move(done)](
                                              const boost::system::error_code& error) mutable {
                if (error)
                    done(error);
                else
                    sendGathered(socket, gather, std::move(done));
            }));
        return;
    }
    runAfterHandler(executor, [done = std::move(done), error]() mutable { done(error); });
}
