#include "forward_session.h"
#include "preamble.h"
#include "proxy_header.h"
#include "stream_protocol.h"

#include "bounds.h"
#include "log.h"
#include "system_random.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace asio = boost::asio;

namespace tools {

namespace {

// One read from the backend: up to four full frames.
constexpr std::size_t kReadBytes = 4 * wire::kMaxStreamChunk;

// One process, one thread: reads from the backend go through this buffer
// and are framed from it at once.
std::uint8_t g_scratch[kReadBytes];

wire::Bytes helloFrame() {
    std::uint8_t nonce[wire::kHelloNonceSize];
    SystemRandom::fill(nonce, sizeof nonce);
    return wire::streamLocalFrame(wire::Stream::Hello, nonce, sizeof nonce);
}

void resetAndClose(asio::ip::tcp::socket& socket) {
    ForwardSession::ErrorCode ignored;
    if (socket.is_open())
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

} // namespace

ForwardSession::ForwardSession(asio::io_context& io, tcp::socket tunnel,
                               const ForwardOptions& options, SeenNonces& nonces,
                               std::uint64_t number)
    : tunnel(std::move(tunnel)), backend(io), resolver(io), setupTimer(io), ackTimer(io),
      options(options), nonces(nonces), number(number) {}

void ForwardSession::start() {
    readTunnel();
}

void ForwardSession::stop() {
    end("stopping", true, false);
}

// The preamble comes first, in the reader like the frames behind it: FE FF
// and four bytes of IPv4 address, or a PROXY v2 header (braid run with
// BRAID_CLIENT_ADDRESS=proxy-v2), which names an IPv6 client and the port too.
void ForwardSession::onPreamble() {
    Inbox& inbox = reader.buffer();
    const bool header = inbox.size() >= 2 && inbox.data()[0] == wire::kProxySignature[0] &&
                        inbox.data()[1] == wire::kProxySignature[1];
    std::size_t size = header ? wire::kProxyFixedSize : wire::kPreambleSize;
    wire::ProxyFixedHeader fixed;
    if (header && inbox.size() >= size) {
        const wire::ProxyError error = wire::parseProxyFixed(inbox.data(), fixed);
        if (error || fixed.command != wire::kProxyCommandProxy) {
            end("bad PROXY header from braid: " +
                    (error ? error.text() : std::string("not a PROXY command")),
                true, false);
            return;
        }
        size += fixed.length;
    }
    if (inbox.size() < 2 || inbox.size() < size) {
        readTunnel();
        return;
    }
    if (header) {
        IpEndpoint reached;
        std::size_t addresses = 0;
        if (const wire::ProxyError error = wire::parseProxyAddresses(
                fixed, inbox.data() + wire::kProxyFixedSize, source, reached, addresses)) {
            end("bad PROXY header from braid: " + error.text(), true, false);
            return;
        }
    } else if (wire::readU16(inbox.data()) == wire::kPreambleMarker) {
        // braid does not tell the port in this form: 0.
        source = IpEndpoint::fromV4(inbox.data() + 2, 0);
    } else {
        end("the connection does not start with the real-IP preamble (is it from braid?)", true,
            false);
        return;
    }
    inbox.consume(size);
    preambleRead = true;
    client = source.addressText();
    logLine("[Forward ", number, "] session from ", client);
    ErrorCode ignored;
    tunnel.set_option(tcp::no_delay(true), ignored);
    // First, so that the client tells this session from one opened under
    // the same id after it.
    queue(helloFrame());
    setupTimer.expires_after(bounds::kHelloLimit);
    setupTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error && !self->greeted)
            self->end("no Hello from the client", true, false);
    });
    consumeTunnel(); // frames that came with it
}

// The first frame of the client's stream (size bytes at frame, behind its
// length field). False when the session ended.
bool ForwardSession::onClientHello(const std::uint8_t* frame, std::size_t size) {
    const std::uint8_t* body = frame + 1;
    if (size != 1 + wire::kHelloNonceSize ||
        static_cast<wire::Stream>(frame[0]) != wire::Stream::Hello) {
        end("the client's first frame is no Hello (is it braid-connect?)", true, false);
        return false;
    }
    std::uint64_t nonce = 0;
    for (std::size_t i = 0; i < wire::kHelloNonceSize; ++i)
        nonce |= static_cast<std::uint64_t>(body[i]) << (8 * i);
    if (!nonces.firstUse(nonce)) {
        end("a session carried before, opened again by a late link", true, false);
        return false;
    }
    greeted = true;
    connectBackend();
    return true;
}

void ForwardSession::connectBackend() {
    setupTimer.expires_after(bounds::kBackendConnectLimit);
    setupTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error && !self->connected) {
            ErrorCode ignored;
            self->resolver.cancel();
            self->backend.close(ignored);
        }
    });
    auto handler = [self = shared_from_this()](const ErrorCode& error,
                                               const tcp::resolver::results_type& results) {
        self->onResolve(error, results);
    };
    resolver.async_resolve(options.backend.host, options.backend.port, handler);
}

void ForwardSession::onResolve(const ErrorCode& error, const tcp::resolver::results_type& results) {
    if (closed)
        return;
    if (error) {
        end("cannot resolve " + toString(options.backend) + ": " + error.message(), true, true);
        return;
    }
    asio::async_connect(
        backend, results,
        [self = shared_from_this()](const ErrorCode& error, const tcp::endpoint& endpoint) {
            self->onConnect(error, endpoint);
        });
}

void ForwardSession::onConnect(const ErrorCode& error, const tcp::endpoint& endpoint) {
    if (closed)
        return;
    connected = !error;
    setupTimer.cancel();
    if (error) {
        const std::string why =
            error == asio::error::operation_aborted ? "timed out" : error.message();
        end("cannot connect to " + toString(options.backend) + ": " + why, true, true);
        return;
    }
    ErrorCode ignored;
    backend.set_option(tcp::no_delay(true), ignored);
    backend.non_blocking(true, ignored);
    if (!options.sendProxyV2) {
        startStreams();
        return;
    }
    // The client as braid told it (port 0 from the four-byte form), to the
    // backend's address; an IPv6 end makes it a header over IPv6.
    auto header =
        std::make_shared<wire::Bytes>(wire::proxyHeader(source, IpEndpoint::from(endpoint)));
    asio::async_write(backend, asio::buffer(*header),
                      [self = shared_from_this(), header](const ErrorCode& error, std::size_t) {
                          if (self->closed)
                              return;
                          if (error)
                              self->end("cannot send the PROXY header: " + error.message(), true,
                                        true);
                          else
                              self->startStreams();
                      });
}

// Frames read behind the client's Hello wait in the reader until now.
void ForwardSession::startStreams() {
    streaming = true;
    consumeTunnel();
    waitBackend();
}

// --- braid -> backend ------------------------------------------------------------------------

void ForwardSession::readTunnel() {
    reader.readSome(tunnel, preambleRead,
                    [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
                        self->onTunnelRead(error, n);
                    });
}

void ForwardSession::onTunnelRead(const ErrorCode& error, std::size_t n) {
    if (closed || ending)
        return;
    if (error) {
        if (!preambleRead)
            end("no real-IP preamble: " + error.message(), true, false);
        else // braid ended the session (or is gone): nothing can reach the client.
            end("braid closed the session: " + error.message(), true, false);
        return;
    }
    reader.commit(n);
    if (!preambleRead)
        onPreamble();
    else
        consumeTunnel();
}

// Every complete frame in the reader: the bodies of Data frames go to the
// backend in one gathered write, from where they were read (the reader keeps
// them in place until it reads on); an End or an Abort is acted on once what
// came before it has been written.
void ForwardSession::consumeTunnel() {
    bodies.clear();
    bodyBytes = 0;
    then = Then::Read;
    for (; then == Then::Read && reader.hasFrame(); reader.popFrame()) {
        const std::uint8_t* frame = reader.frame();
        const std::size_t size = reader.frameLength();
        if (size == 0)
            continue; // an acknowledgement only
        if (!greeted) {
            if (!onClientHello(frame, size))
                return;
            continue;
        }
        if (!connected)
            break; // the rest once the backend is there
        const auto kind = static_cast<wire::Stream>(frame[0]);
        if (kind == wire::Stream::Data && size > 1 && !upEnded) {
            bodies.push_back(asio::buffer(frame + 1, size - 1));
            bodyBytes += size - 1;
        } else if (kind == wire::Stream::End && !upEnded) {
            then = Then::End;
        } else if (kind == wire::Stream::Abort) {
            then = Then::Abort;
        } else if (kind != wire::Stream::Nop) {
            end("unexpected frame from the client: kind " + std::to_string(frame[0]) + ", " +
                    std::to_string(size) + " bytes",
                true, false);
            return;
        }
    }
    if (bodies.empty()) {
        onBackendWritten(ErrorCode());
        return;
    }
    backendWriting = true;
    asio::async_write(backend, bodies,
                      [self = shared_from_this()](const ErrorCode& error, std::size_t) {
                          self->backendWriting = false;
                          self->onBackendWritten(error);
                      });
}

void ForwardSession::onBackendWritten(const ErrorCode& error) {
    if (closed)
        return;
    if (error) {
        end("cannot write to the backend: " + error.message(), true, true);
        return;
    }
    upBytes += bodyBytes;
    unacknowledged += bodyBytes;
    bodies.clear();
    acknowledge();
    if (then == Then::Abort) {
        end("the client's connection failed", true, false);
        return;
    }
    if (then == Then::End) {
        upEnded = true;
        ErrorCode ignored;
        backend.shutdown(tcp::socket::shutdown_send, ignored);
        finishIfDone();
        if (closed)
            return;
        // Frames behind the End are looked at before the next read.
        consumeTunnel();
        return;
    }
    if (greeted && !streaming)
        return; // startStreams() goes on
    reader.settle();
    readTunnel();
}

// A frame going back carries braid's acknowledgement of everything written
// so far; without one the client's store would wait for the next reply.
void ForwardSession::acknowledge() {
    if (unacknowledged >= bounds::kAcknowledgeBytes) {
        queue(wire::streamLocalFrame(wire::Stream::Nop, nullptr, 0));
        return;
    }
    if (unacknowledged == 0 || ackArmed)
        return;
    ackArmed = true;
    ackTimer.expires_after(bounds::kForwardAcknowledgeDelay);
    ackTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        self->ackArmed = false;
        if (!error && !self->closed && !self->ending && self->unacknowledged > 0)
            self->queue(wire::streamLocalFrame(wire::Stream::Nop, nullptr, 0));
    });
}

// --- backend -> braid ------------------------------------------------------------------------

void ForwardSession::waitBackend() {
    if (!streaming || backendWaiting || downEnded || ending || closed ||
        queuedBytes >= bounds::kForwardQueueBytes)
        return;
    backendWaiting = true;
    backend.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& error) {
        self->onBackendReadable(error);
    });
}

void ForwardSession::onBackendReadable(const ErrorCode& error) {
    backendWaiting = false;
    if (closed || ending)
        return;
    ErrorCode readError = error;
    std::size_t n = 0;
    if (!readError)
        n = backend.read_some(asio::buffer(g_scratch), readError);
    if (readError == asio::error::would_block) {
        waitBackend();
        return;
    }
    if (readError == asio::error::eof) {
        downEnded = true;
        queue(wire::streamLocalFrame(wire::Stream::End, nullptr, 0));
        finishIfDone();
        return;
    }
    if (readError) {
        end("backend: " + readError.message(), true, true);
        return;
    }
    // Whole frames of up to kMaxStreamChunk bytes each, in one buffer.
    const std::size_t frames = (n + wire::kMaxStreamChunk - 1) / wire::kMaxStreamChunk;
    auto out = wire::PacketBuffer::make(n + frames * (wire::kLengthSize + 1));
    std::uint8_t* at = out->data();
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min(n - done, wire::kMaxStreamChunk);
        wire::writeU16(at, static_cast<std::uint16_t>(chunk + 1));
        at[wire::kLengthSize] = static_cast<std::uint8_t>(wire::Stream::Data);
        std::memcpy(at + wire::kLengthSize + 1, g_scratch + done, chunk);
        at += wire::kLengthSize + 1 + chunk;
        done += chunk;
    }
    downBytes += n;
    queue(std::move(out));
    waitBackend();
}

void ForwardSession::queue(const wire::Bytes& frame) {
    queue(wire::makePacket(frame));
}

void ForwardSession::queue(wire::Packet frame) {
    queuedBytes += frame->size();
    tunnelQueue.push_back(std::move(frame));
    unacknowledged = 0;
    if (!tunnelWriting)
        writeTunnel();
}

void ForwardSession::writeTunnel() {
    gather.clear();
    sending.clear();
    gather.addFrom(tunnelQueue, sending);
    if (sending.empty())
        return;
    tunnelWriting = true;
    sendGathered(tunnel, gather, [self = shared_from_this()](const ErrorCode& error) {
        self->onTunnelWritten(error);
    });
}

void ForwardSession::onTunnelWritten(const ErrorCode& error) {
    tunnelWriting = false;
    if (closed)
        return;
    if (error) {
        end("cannot write to braid: " + error.message(), true, false);
        return;
    }
    for (std::size_t i = 0; i < sending.size(); ++i) {
        queuedBytes -= tunnelQueue.front()->size();
        tunnelQueue.pop_front();
    }
    sending.clear();
    if (!tunnelQueue.empty()) {
        writeTunnel();
    } else if (ending) {
        close();
        return;
    }
    waitBackend();
    finishIfDone();
}

// --- the end ---------------------------------------------------------------------------------

// Both streams ended and everything went out: closing braid's connection
// ends the session, and the client gets its session end behind our frames.
void ForwardSession::finishIfDone() {
    if (!closed && upEnded && downEnded && tunnelQueue.empty() && !backendWriting)
        end("both streams ended", false, true);
}

void ForwardSession::end(const std::string& reason, bool resetBackend, bool flush) {
    if (closed || ending)
        return;
    logLine("[Forward ", number, "] closed: ", reason, "; ", upBytes, " bytes up, ", downBytes,
            " bytes down");
    ending = true;
    ErrorCode ignored;
    resolver.cancel();
    setupTimer.cancel();
    ackTimer.cancel();
    if (resetBackend)
        resetAndClose(backend);
    else
        backend.close(ignored);
    if (!flush || tunnelQueue.empty())
        close();
}

void ForwardSession::close() {
    closed = true;
    ErrorCode ignored;
    tunnel.close(ignored);
    backend.close(ignored);
    tunnelQueue.clear();
    queuedBytes = 0;
}

} // namespace tools
