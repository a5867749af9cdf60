// One connection of a braid-connect link: plain TCP, or TLS over it. The
// link reads and writes through this, one code path for both; plain TCP
// keeps its gathered sendmsg. A stream serves one connection attempt (an
// SSL object is good for one): the link makes a new one for every attempt,
// and each handler holds the stream it was started on, so that closing one
// leaves its pending operations something to complete on.
#pragma once

#include "gather.h"
#include "frames.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace tools {

class LinkStream {
  public:
    using tcp = boost::asio::ip::tcp;
    using ErrorCode = boost::system::error_code;

    // TLS when context is given.
    LinkStream(boost::asio::io_context& io, boost::asio::ssl::context* context);

    // The TCP connection beneath: opened, bound and connected by the link.
    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }
    bool isTls() const { return tls != nullptr; }
    SSL* ssl() { return tls ? tls->native_handle() : nullptr; }
    // TLS: whether the handshake resumed a session.
    bool resumed() { return tls && SSL_session_reused(tls->native_handle()) == 1; }

    template <class Handler> void asyncHandshake(Handler handler) {
        tls->async_handshake(boost::asio::ssl::stream_base::client, std::move(handler));
    }

    // Named as Asio's streams name it, so that a FrameReader reads a link
    // as it reads a socket.
    template <class Handler>
    void async_read_some(boost::asio::mutable_buffer room, Handler handler) {
        if (tls)
            tls->async_read_some(room, std::move(handler));
        else
            plain.async_read_some(room, std::move(handler));
    }

    // Writes the frames gathered in gather (`frames`, in order), then calls
    // handler(error), never from inside this call. TLS copies them a record
    // at a time into one buffer: the TLS stream writes one buffer of a
    // sequence at a time, which would be a record (and a system call) per
    // small frame, and a record's worth keeps a slow link's copy small.
    template <class Handler>
    void asyncWrite(Gather& gather, const std::vector<wire::Packet>& frames, Handler handler) {
        if (!tls) {
            sendGathered(plain, gather, std::move(handler));
            return;
        }
        pending = frames; // the link lets go of its own when it fails
        frame = offset = 0;
        writeRecord(std::move(handler));
    }

    // All said: plain TCP half-closes; TLS says close_notify and then waits,
    // as the link's reads do, for the server to close.
    template <class Handler> void asyncShutdownSend(Handler handler) {
        if (tls) {
            tls->async_shutdown(std::move(handler));
            return;
        }
        ErrorCode ignored;
        plain.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() {
        ErrorCode ignored;
        socket().close(ignored);
    }

  private:
    // The largest TLS record's payload.
    static constexpr std::size_t kRecord = 16 << 10;

    template <class Handler> void writeRecord(Handler handler) {
        flat.clear();
        while (frame < pending.size() && flat.size() < kRecord) {
            const wire::Packet& packet = pending[frame];
            const std::size_t n = std::min(packet->size() - offset, kRecord - flat.size());
            flat.insert(flat.end(), packet->data() + offset, packet->data() + offset + n);
            offset += n;
            if (offset == packet->size()) {
                ++frame;
                offset = 0;
            }
        }
        boost::asio::async_write(
            *tls, boost::asio::buffer(flat),
            // The handler holds this stream (see above).
            [this, handler = std::move(handler)](const ErrorCode& error, std::size_t) mutable {
                if (error || frame == pending.size()) {
                    pending.clear();
                    handler(error);
                } else {
                    writeRecord(std::move(handler));
                }
            });
    }

    tcp::socket plain; // unused under TLS
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls;
    // A TLS write: its frames, where it stands, and the record being written.
    std::vector<wire::Packet> pending;
    std::size_t frame = 0, offset = 0;
    std::vector<std::uint8_t> flat;
};

} // namespace tools
