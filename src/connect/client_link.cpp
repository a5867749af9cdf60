#include "client_link.h"
#include "proxy_header.h"

#include "bounds.h"
#include "client_session.h"
#include "client_tls.h"
#include "connect_metrics.h"
#include "log.h"
#include "system_random.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace tools {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{5000};
constexpr std::chrono::milliseconds kCheckInterval{250};

// Up to a fifth either way, so that links cut together do not return together.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
    const long spread = static_cast<long>(delay.count() / 5);
    return delay + std::chrono::milliseconds(SystemRandom::between(-spread, spread));
}

// The server ended the connection: at its end (TLS without close_notify
// says "stream truncated").
bool isEnd(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

} // namespace

ClientLink::ClientLink(asio::io_context& io, std::weak_ptr<ClientSession> session,
                       std::uint32_t sessionId, const LinkTarget& target, std::size_t index,
                       ConnectContext& context)
    : io(io), session(std::move(session)), sessionId(sessionId), target(target), index(index),
      context(context), stream(std::make_shared<LinkStream>(io, nullptr)), resolver(io), timer(io),
      retryTimer(io), backoff(kFirstBackoff) {}

std::string ClientLink::name() const {
    return "[Session " + std::to_string(sessionId) + "] link " + std::to_string(index) + " (" +
           toString(target.address) + ")";
}

void ClientLink::start() {
    connect();
    check();
}

// --- connecting ------------------------------------------------------------------------------

void ClientLink::connect() {
    if (state == State::Retiring || state == State::Closed)
        return;
    state = State::Connecting;
    ++context.metrics.linkConnectAttempts;
    attemptStart = Clock::now();
    ++generation;
    resolver.async_resolve(target.address.host, target.address.port,
                           [self = shared_from_this(), generation = generation](
                               const ErrorCode& error, const tcp::resolver::results_type& results) {
                               if (generation == self->generation)
                                   self->onResolve(error, results);
                           });
}

void ClientLink::onResolve(const ErrorCode& error, const tcp::resolver::results_type& results) {
    if (error) {
        fail(LinkFailure::Resolve, "cannot resolve: " + error.message());
        return;
    }
    // The first address (of the local address's family, when one is given).
    ErrorCode failure;
    asio::ip::address local;
    if (!target.bind.empty())
        local = asio::ip::make_address(target.bind, failure);
    tcp::endpoint remote;
    bool found = false;
    for (const auto& entry : results) {
        if (local.is_unspecified() || entry.endpoint().address().is_v4() == local.is_v4()) {
            remote = entry.endpoint();
            found = true;
            break;
        }
    }
    if (failure || !found) {
        fail(LinkFailure::Connect,
             failure ? "bad local address " + target.bind + ": " + failure.message()
                     : "no address of the local address's family");
        return;
    }
    stream->close();
    stream = std::make_shared<LinkStream>(
        io, context.options.tlsClient ? &context.options.tlsClient->context() : nullptr);
    auto& socket = stream->socket();
    socket.open(remote.protocol(), failure);
    if (!failure && !target.bind.empty())
        socket.bind(tcp::endpoint(local, 0), failure);
    if (failure) {
        fail(LinkFailure::Connect, "cannot bind to " + target.bind + ": " + failure.message());
        return;
    }
    socket.async_connect(remote, [self = shared_from_this(), stream = stream,
                                  generation = generation](const ErrorCode& error) {
        if (generation == self->generation)
            self->onConnect(error);
    });
}

void ClientLink::onConnect(const ErrorCode& error) {
    if (error) {
        fail(LinkFailure::Connect, "cannot connect: " + error.message());
        return;
    }
    ErrorCode ignored;
    stream->socket().set_option(tcp::no_delay(true), ignored);
    if (!stream->isTls()) {
        up();
        return;
    }
    // Under the same time limit as the connection (check).
    state = State::Handshaking;
    context.options.tlsClient->prepare(stream->ssl(), index, target.address.host);
    stream->asyncHandshake([self = shared_from_this(), stream = stream,
                            generation = generation](const ErrorCode& error) {
        if (generation == self->generation)
            self->onHandshake(error);
    });
}

void ClientLink::onHandshake(const ErrorCode& error) {
    if (error) {
        fail(LinkFailure::TlsHandshake, ClientTls::handshakeFailure(stream->ssl(), error));
        return;
    }
    up();
}

void ClientLink::up() {
    ErrorCode ignored;
    // The count so far; the failure itself is kept until braid answers, so
    // that HAProxy taking links while braid is away does not log each one.
    logRepeats();
    failures = 0;
    state = State::Up;
    confirmed = false;
    braidFeatures = 0; // another braid may answer this connection
    reading = shutDown = false;
    reader = FrameReader();
    writer.reset();
    resendBelow = std::max(resendBelow, writer.nextToSend(session));
    writer.follow(session); // everything not acknowledged yet, from the first
    lastRead = lastWrite = lastPing = Clock::now();
    // The open packet goes first (behind the PROXY header when direct), then
    // everything stored: all queued before the first write.
    if (context.options.direct) {
        // Standing in for the load balancer: this link's own addresses.
        const auto localEnd = stream->socket().local_endpoint(ignored);
        const auto remoteEnd = stream->socket().remote_endpoint(ignored);
        writer.push(wire::makePacket(
                        wire::proxyHeader(IpEndpoint::from(localEnd), IpEndpoint::from(remoteEnd))),
                    false);
    }
    writer.push(
        wire::makePacket(wire::openFrame(sessionId, context.options.appPort, wire::kFeaturesKnown)),
        false);
    // Its reply shows the link reaches braid: the back-off starts afresh.
    writer.push(wire::makePacket(wire::pingFrame()), false);
    write();
    if (!stream->isTls())
        logLine(name(), " up");
    else
        logLine(name(), " up, ", SSL_get_version(stream->ssl()),
                stream->resumed() ? ", TLS session resumed" : ", full TLS handshake");
    readSome();
}

// --- reading ---------------------------------------------------------------------------------

void ClientLink::pauseReading(bool pause) {
    paused = pause;
    if (!paused && state == State::Up && !reading) {
        lastRead = Clock::now();
        readSome();
    }
}

// Never while frames are being handled (a handler that retires the link
// asks for a read): the loop reads on once they are done.
void ClientLink::readSome() {
    if (reading || paused || consuming)
        return;
    reading = true;
    reader.readSome(*stream, true,
                    [self = shared_from_this(), stream = stream,
                     generation = generation](const ErrorCode& error, std::size_t n) {
                        if (generation != self->generation)
                            return;
                        self->reading = false;
                        self->onRead(error, n);
                    });
}

void ClientLink::onRead(const ErrorCode& error, std::size_t n) {
    if (state == State::Closed)
        return;
    if (error) {
        if (isEnd(error))
            broken(LinkFailure::ServerClosed, "closed by the server");
        else if (stream->isTls() && !confirmed &&
                 error.category() == asio::error::get_ssl_category())
            broken(LinkFailure::TlsHandshake,
                   "TLS refused by the server: " + error.message()); // its alert
        else
            broken(LinkFailure::IoError, error.message());
        return;
    }
    context.metrics.downstreamWireBytes += n;
    lastRead = Clock::now();
    reader.commit(n);
    consuming = true;
    const bool goOn = consume();
    consuming = false;
    if (!goOn)
        return;
    reader.settle();
    readSome();
}

// Every complete frame in the reader, in order. False when the link or its
// session ended. A frame's handler may retire the link: the frames behind
// it are then read and dropped, and reading goes on until braid closes.
bool ClientLink::consume() {
    for (; reader.hasFrame(); reader.popFrame()) {
        const std::size_t length = reader.frameLength();
        const std::uint8_t* packet = reader.frame();
        auto owner = session.lock();
        if (state != State::Up && state != State::Retiring)
            return false;
        if (!owner || state == State::Retiring)
            continue; // read and dropped
        if (length < wire::kHeaderSize) {
            owner->onProtocolError(name() + ": frame of " + std::to_string(length) + " bytes");
            return false;
        }
        if (!confirmed)
            confirm();
        const wire::PacketHeader header = wire::readPacketHeader(packet);
        if (header.sessionId == wire::kPingSession) {
            // A ping reply.
        } else if (header.sessionId != sessionId) {
            owner->onProtocolError(name() + ": a packet of session " +
                                   std::to_string(header.sessionId));
            return false;
        } else if (header.packetId == wire::kSessionEndId) {
            // An older braid sends 0; a refused open gets no features answer
            // before it, so a reason is read whatever this connection heard.
            owner->onSessionEnd(header.last);
            return false;
        } else if (header.packetId == wire::kOpenId && length == wire::kHeaderSize) {
            // braid's features answer, ahead of the session's frames: what
            // was taken before it may have been lost with an earlier link.
            braidFeatures = header.last & wire::kFeaturesKnown;
            if (takesAcknowledgements() && owner->acknowledgedUp() != 0)
                sendAcknowledgement(owner->acknowledgedUp());
        } else {
            const std::size_t size =
                length >= wire::kDataHeaderSize ? wire::readU16(packet + wire::kHeaderSize) : 0;
            if (header.packetId == wire::kOpenId || length < wire::kDataHeaderSize ||
                size + wire::kDataHeaderSize != length) {
                owner->onProtocolError(name() + ": malformed data packet " +
                                       std::to_string(header.packetId));
                return false;
            }
            owner->onData(header, packet + wire::kDataHeaderSize, size);
            if (state != State::Up && state != State::Retiring)
                return false;
        }
    }
    return true;
}

// --- writing ---------------------------------------------------------------------------------

void ClientLink::queue(wire::Bytes frame) {
    writer.push(wire::makePacket(frame), false);
    if (!writer.writing())
        write();
}

bool ClientLink::takesAcknowledgements() const {
    return isLive() && (braidFeatures & wire::kFeatureAcknowledgements) != 0 &&
           writer.ownBytes() < bounds::kConnectOwnQueueBytes;
}

void ClientLink::sendAcknowledgement(std::uint32_t last) {
    if (state == State::Up)
        queue(wire::acknowledgementFrame(sessionId, last));
}

void ClientLink::sendStored() {
    if (state == State::Up && !writer.writing())
        write();
}

const UnackedStore& ClientLink::SessionStore::store(const Holder& session) {
    return session->unacknowledged();
}

// The link's own frames first, then the session's stored frames from where
// this link stands; frames acknowledged meanwhile are no longer stored. A
// retiring link follows the session no more: it has only its own.
void ClientLink::write() {
    if (state != State::Up && state != State::Retiring)
        return;
    if (!writer.prepare()) {
        if (state == State::Retiring && !shutDown) {
            // All said: braid closes its side once it has read it.
            shutDown = true;
            stream->asyncShutdownSend(
                [self = shared_from_this(), stream = stream](const ErrorCode&) {});
        }
        return;
    }
    // Stored ids run without a gap: the write carries those from first up
    // to next; those below resendBelow went out on an earlier connection.
    if (const std::size_t stored = writer.storedInFlight()) {
        const std::uint32_t next = writer.nextToSend(session);
        const std::uint32_t first = next - static_cast<std::uint32_t>(stored);
        if (first < resendBelow)
            context.metrics.resentFrames += std::min(next, resendBelow) - first;
    }
    stream->asyncWrite(writer.gather(), writer.frames(),
                       [self = shared_from_this(), stream = stream,
                        generation = generation](const ErrorCode& error) {
                           if (generation == self->generation)
                               self->onSent(error);
                       });
}

void ClientLink::onSent(const ErrorCode& error) {
    if (error || state == State::Closed) {
        writer.onFailed();
        if (state != State::Closed)
            broken(LinkFailure::IoError, error.message());
        return;
    }
    context.metrics.upstreamWireBytes += writer.gather().totalBytes();
    lastWrite = Clock::now();
    writer.onSent();
    write();
}

// --- liveness and the end --------------------------------------------------------------------

void ClientLink::check() {
    const auto now = Clock::now();
    if (state == State::Connecting && now - attemptStart > bounds::kLinkSetupLimit) {
        fail(LinkFailure::ConnectTimeout, "connection timed out");
    } else if (state == State::Handshaking && now - attemptStart > bounds::kLinkSetupLimit) {
        fail(LinkFailure::TlsHandshake, "TLS handshake timed out");
    } else if (state == State::Up) {
        if (paused)
            lastRead = now; // not reading by choice is not silence
        if (now - lastRead > bounds::kLinkSilenceLimit) {
            fail(LinkFailure::Idle, "nothing received for " +
                                        std::to_string(bounds::kLinkSilenceLimit.count()) + " s");
        } else if (now - lastPing >= context.options.pingInterval &&
                   (now - lastWrite >= context.options.pingInterval ||
                    now - lastRead >= context.options.pingInterval)) {
            lastPing = now;
            queue(wire::pingFrame());
        }
    } else if (state == State::Retiring && now - attemptStart > bounds::kRetireLimit) {
        close();
    }
    if (state == State::Closed)
        return;
    timer.expires_after(kCheckInterval);
    timer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error)
            self->check();
    });
}

void ClientLink::fail(LinkFailure kind, const std::string& reason) {
    if (state == State::Retiring || state == State::Closed)
        return;
    context.metrics.linkFailed(kind);
    leaveLive();
    ++generation;
    resolver.cancel();
    stream->close();
    reading = false;
    writer.reset();
    state = State::Waiting;
    if (confirmed)
        backoff = kFirstBackoff;
    const auto delay = jittered(backoff);
    // A link that cannot connect fails the same way at every attempt: said
    // once, counted, and the count said when something else happens.
    if (confirmed)
        failure.clear();
    if (reason == failure) {
        ++failures;
    } else {
        logRepeats();
        failure = reason;
        failures = 1;
        logLine(name(), " down: ", reason, "; again in ", delay.count(), " ms");
    }
    backoff = std::min(backoff * 2, kLongestBackoff);
    confirmed = false;
    retryTimer.expires_after(delay);
    retryTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error)
            self->connect();
    });
}

// A retiring link has said all it had to say; any other tries again.
void ClientLink::broken(LinkFailure kind, const std::string& reason) {
    if (state == State::Retiring)
        close();
    else
        fail(kind, reason);
}

void ClientLink::confirm() {
    confirmed = true;
    ++context.metrics.linksUp;
    if (wasLive)
        ++context.metrics.linkReconnects;
    wasLive = true;
}

void ClientLink::leaveLive() {
    if (isLive())
        --context.metrics.linksUp;
}

void ClientLink::logRepeats() {
    if (failures > 1)
        logLine(name(), " ", failure, " (", failures, " times)");
}

void ClientLink::reset() {
    if (state != State::Up)
        return;
    ErrorCode ignored;
    stream->socket().set_option(asio::socket_base::linger(true, 0), ignored);
    fail(LinkFailure::TrialReset, "reset (--reset-link-every)");
}

void ClientLink::close() {
    if (state == State::Closed)
        return;
    leaveLive();
    state = State::Closed;
    ++generation;
    resolver.cancel();
    retryTimer.cancel();
    timer.cancel();
    stream->close();
    writer.reset();
}

void ClientLink::retire(std::vector<wire::Bytes> last, bool flushStored) {
    if (state != State::Up) {
        close();
        return;
    }
    // What the session stored and this link has not written yet goes first:
    // the session itself may be gone by the time it is written.
    const auto owner = session.lock();
    writer.unfollow(session, owner && flushStored ? &owner->unacknowledged() : nullptr);
    for (auto& frame : last)
        writer.push(wire::makePacket(frame), false);
    leaveLive();
    state = State::Retiring;
    attemptStart = Clock::now();
    paused = false;
    if (!writer.writing())
        write();
    readSome();
}

} // namespace tools
