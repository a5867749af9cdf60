#include "client_session.h"
#include "stream_protocol.h"

#include "bounds.h"
#include "connect_metrics.h"
#include "log.h"
#include "system_random.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace asio = boost::asio;

namespace tools {

namespace {

constexpr std::chrono::seconds kTick{1};
// Until braid-forward's Hello has come, an empty data packet this often
// asks braid whether the session still exists: a session whose application
// could not be reached is dropped without a session end, and only a packet
// for it brings one.
constexpr std::chrono::seconds kProbeInterval{2};
// At most this much goes to the client in one write.
constexpr std::size_t kWriteBytes = 256 << 10;

} // namespace

ClientSession::ClientSession(asio::io_context& io, tcp::socket client, ConnectContext& context,
                             std::uint32_t id, std::function<void()> onEnd)
    : io(io), client(std::move(client)), context(context), id(id), onEnd(std::move(onEnd)),
      tickTimer(io), connectTimer(io), ackTimer(io), resetTimer(io) {}

void ClientSession::start() {
    ErrorCode ignored;
    client.set_option(tcp::no_delay(true), ignored);
    client.non_blocking(true, ignored);
    const auto remote = client.remote_endpoint(ignored);
    peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    logLine("[Session ", id, "] client ", peer, ", ", context.options.links.size(), " links");
    ++context.metrics.sessionsOpened;
    started = linklessSince = lastProbe = Clock::now();
    // Packet 1: braid-forward remembers it, and refuses a session that
    // starts with it again (braid made it for a link that came too late).
    std::uint8_t body[wire::kHelloNonceSize];
    SystemRandom::fill(body, sizeof body);
    storeFrame(wire::Stream::Hello, body, sizeof body);
    for (std::size_t i = 0; i < context.options.links.size(); ++i)
        links.push_back(std::make_shared<ClientLink>(io, weak_from_this(), id,
                                                     context.options.links[i], i, context));
    for (auto& link : links)
        link->start();
    waitClient();
    tick();
    connectTimer.expires_after(context.options.connectTimeout);
    connectTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error)
            self->onConnectTimeout();
    });
    if (context.options.resetEvery.count() > 0)
        resetOneLink();
}

void ClientSession::stop() {
    if (finished)
        return;
    // Behind an End as well: the backend may still be sending.
    clientEnded = true;
    storeFrame(wire::Stream::Abort, nullptr, 0);
    for (auto& link : links)
        link->retire({wire::leaveFrame(id)}, true);
    finish(SessionEnd::Stopping, "stopping", true);
}

bool ClientSession::anyLinkLive() const {
    return std::any_of(links.begin(), links.end(), [](const auto& link) { return link->isLive(); });
}

// --- client -> braid -------------------------------------------------------------------------

void ClientSession::waitClient() {
    if (clientWaiting || clientHeld || clientEnded || finished)
        return;
    clientWaiting = true;
    client.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& error) {
        self->clientWaiting = false;
        self->onClientReadable(error);
    });
}

void ClientSession::onClientReadable(const ErrorCode& error) {
    if (finished || clientEnded)
        return;
    ErrorCode readError = error;
    std::size_t n = 0;
    if (!readError)
        n = client.read_some(asio::buffer(context.clientRead), readError);
    if (readError == asio::error::would_block) {
        waitClient();
        return;
    }
    if (readError == asio::error::eof) {
        clientEnded = endSent = true;
        storeFrame(wire::Stream::End, nullptr, 0);
        return;
    }
    if (readError) {
        clientFailed(readError.message());
        return;
    }
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min(n - done, wire::kMaxStreamChunk);
        storeFrame(wire::Stream::Data, context.clientRead.data() + done, chunk);
        done += chunk;
    }
    upBytes += n;
    context.metrics.upstreamPayloadBytes += n;
    if (unacked.isFull())
        clientHeld = true; // until braid acknowledges enough
    waitClient();
}

void ClientSession::storeFrame(wire::Stream kind, const std::uint8_t* body, std::size_t size) {
    store(wire::streamDataFrame(id, nextUpId, taken, kind, body, size));
}

void ClientSession::sendAcknowledgement() {
    if (finished)
        return;
    bool sent = false;
    for (auto& link : links) {
        if (link->takesAcknowledgements()) {
            link->sendAcknowledgement(taken);
            sent = true;
        }
    }
    if (!sent) {
        store(wire::dataFrame(id, nextUpId, taken, nullptr, 0));
        return;
    }
    ackSent = taken;
    takenBytes = 0;
}

// Every upstream frame takes the next id, carries the acknowledgement of
// what the client has taken, and stays until braid acknowledges it.
void ClientSession::store(const wire::Bytes& frame) {
    if (finished)
        return;
    if (nextUpId > wire::kLastDataId) {
        finish(SessionEnd::IdsExhausted, "upstream packet ids exhausted", true);
        return;
    }
    wire::Packet packet = wire::makePacket(frame);
    ++context.metrics.upstreamFrames;
    unacked.push(std::move(packet));
    ++nextUpId;
    ackSent = taken;
    takenBytes = 0;
    for (auto& link : links)
        link->sendStored();
}

void ClientSession::onAcknowledged(std::uint32_t last) {
    unacked.acknowledge(last);
    if (clientHeld && unacked.isBelowHalf()) {
        clientHeld = false;
        waitClient();
    }
}

// --- braid -> client -------------------------------------------------------------------------

void ClientSession::onData(const wire::PacketHeader& header, const std::uint8_t* body,
                           std::size_t size) {
    if (finished)
        return;
    ++context.metrics.downstreamFrames;
    everLive = true; // braid answered on a link
    if (header.last >= nextUpId) {
        onProtocolError("acknowledgement " + std::to_string(header.last) +
                        " of a packet never sent");
        return;
    }
    onAcknowledged(header.last);
    if (header.packetId < received.next() || received.contains(header.packetId)) {
        // A copy. Packet 1 is braid-forward's Hello: a different one comes
        // from a session braid opened afresh under our id.
        if (header.packetId == 1 && !hello.empty() &&
            (size != hello.size() || !std::equal(hello.begin(), hello.end(), body)))
            onStranger();
        else
            ++context.metrics.duplicateFrames;
        return;
    }
    if (size == 0) {
        onProtocolError("empty downstream frame " + std::to_string(header.packetId));
        return;
    }
    wire::Packet packet = wire::makePacket(body, size);
    downHeld += bounds::cost(packet);
    received.insert(header.packetId, std::move(packet));
    deliver();
    if (!linksPaused && downHeld >= bounds::kClientDownBytes)
        pauseLinks(true);
}

// The frames in order become what the client is to take.
void ClientSession::deliver() {
    while (!finished && received.runLength() > 0) {
        const std::uint32_t packetId = received.next();
        wire::Packet packet = received.takeFirst();
        const auto kind = static_cast<wire::Stream>(packet->data()[0]);
        Out out;
        out.id = packetId;
        if (packetId == 1) {
            if (kind != wire::Stream::Hello || packet->size() != 1 + wire::kHelloNonceSize) {
                finish(SessionEnd::ProtocolError,
                       "the application behind braid does not speak the stream protocol (is it "
                       "braid-forward?)",
                       true);
                return;
            }
            hello.assign(packet->data(), packet->data() + packet->size());
        } else if (kind == wire::Stream::Data && packet->size() > 1 && !downEnded) {
            out.begin = 1;
            out.end = packet->size();
            downBytes += out.end - out.begin;
        } else if (kind == wire::Stream::End && !downEnded) {
            downEnded = true;
            out.endOfStream = true;
        } else if (kind != wire::Stream::Nop) {
            onProtocolError("unexpected stream frame of kind " + std::to_string(packet->data()[0]));
            return;
        }
        out.packet = std::move(packet);
        toClient.push_back(std::move(out));
    }
    writeClient();
}

void ClientSession::writeClient() {
    if (clientWriting || finished)
        return;
    // Entries without bytes are taken as soon as they are first in line.
    while (!toClient.empty() && (toClient.front().begin == toClient.front().end || gone)) {
        Out& out = toClient.front();
        if (out.endOfStream && !gone) {
            ErrorCode ignored;
            client.shutdown(tcp::socket::shutdown_send, ignored);
        }
        taken = out.id;
        downHeld -= bounds::cost(out.packet);
        toClient.pop_front();
    }
    if (toClient.empty()) {
        acknowledge();
        if (serverEnded)
            finish(SessionEnd::BraidEnded, serverEndLine(), !downEnded || !received.empty());
        return;
    }
    writeBuffers.clear();
    std::size_t bytes = 0;
    for (const Out& out : toClient) {
        if (out.begin == out.end || bytes >= kWriteBytes)
            break;
        writeBuffers.push_back(asio::buffer(out.packet->data() + out.begin, out.end - out.begin));
        bytes += out.end - out.begin;
    }
    clientWriting = true;
    client.async_write_some(writeBuffers,
                            [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
                                self->clientWriting = false;
                                self->onClientWritten(error, n);
                            });
}

void ClientSession::onClientWritten(const ErrorCode& error, std::size_t n) {
    if (finished)
        return;
    if (error) {
        clientFailed(error.message());
        writeClient(); // drops what the client will never take
        return;
    }
    takenBytes += n;
    context.metrics.downstreamPayloadBytes += n;
    while (n > 0) {
        Out& out = toClient.front();
        const std::size_t part = std::min(n, out.end - out.begin);
        out.begin += part;
        n -= part;
        if (out.begin == out.end) {
            taken = out.id;
            downHeld -= bounds::cost(out.packet);
            toClient.pop_front();
        }
    }
    if (linksPaused && downHeld < bounds::kClientDownBytes / 2)
        pauseLinks(false);
    if (takenBytes >= bounds::kAcknowledgeBytes)
        sendAcknowledgement();
    writeClient();
}

// What the client took goes up with the next upstream frame, or, when none
// follows soon, with an empty one.
void ClientSession::acknowledge() {
    if (taken == ackSent || finished)
        return;
    if (takenBytes >= bounds::kAcknowledgeBytes) {
        sendAcknowledgement();
        return;
    }
    if (ackArmed)
        return;
    ackArmed = true;
    ackTimer.expires_after(bounds::kConnectAcknowledgeDelay);
    ackTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        self->ackArmed = false;
        if (!error && !self->finished && self->taken != self->ackSent)
            self->sendAcknowledgement();
    });
}

// The client's connection failed: braid-forward resets the backend's, and
// what comes down is dropped (and acknowledged) until the session ends.
void ClientSession::clientFailed(const std::string& why) {
    if (gone)
        return;
    gone = true;
    logLine("[Session ", id, "] client connection failed: ", why);
    // Even behind an End: the backend may still be sending.
    clientEnded = true;
    storeFrame(wire::Stream::Abort, nullptr, 0);
}

void ClientSession::pauseLinks(bool paused) {
    linksPaused = paused;
    for (auto& link : links)
        link->pauseReading(paused);
}

// --- the session's course --------------------------------------------------------------------

void ClientSession::onSessionEnd(std::uint32_t reason) {
    if (finished || serverEnded)
        return;
    serverEnded = true;
    serverEndReason = reason;
    serverEndedAt = Clock::now();
    // Every frame of the session came before its end on the same link.
    for (auto& link : links)
        link->close();
    writeClient();
}

// "session ended by braid", with braid's reason when it gave one.
std::string ClientSession::serverEndLine() const {
    std::string line = "session ended by braid";
    if (const char* words = wire::endReasonWords(serverEndReason))
        line += std::string(": ") + words;
    else if (serverEndReason != 0)
        line += ": reason " + std::to_string(serverEndReason);
    return line;
}

void ClientSession::onProtocolError(const std::string& problem) {
    finish(SessionEnd::ProtocolError, "protocol error: " + problem, true);
}

void ClientSession::onStranger() {
    if (finished)
        return;
    // The new session waits for its packet 1: an Abort ends it (braid-forward
    // resets the backend connection it opened), then the links leave.
    const wire::Bytes abort = wire::streamDataFrame(id, 1, 0, wire::Stream::Abort, nullptr, 0);
    for (auto& link : links)
        link->retire({abort, wire::leaveFrame(id)}, false);
    finish(SessionEnd::EndedWhileLinkless,
           "the session ended while no link was up (braid answered with a new one)", !bothEnded());
}

// Both streams ended and the client took everything: braid-forward closes
// the session once it has the client's End, so a session end lost with a
// link (or a session gone while no link was up) ends nothing unfinished.
bool ClientSession::bothEnded() const {
    return endSent && downEnded && !gone && toClient.empty() && received.empty();
}

void ClientSession::tick() {
    if (finished)
        return;
    const auto now = Clock::now();
    if (anyLinkLive()) {
        everLive = true;
        linklessSince = now;
        if (hello.empty() && !serverEnded && now - lastProbe >= kProbeInterval) {
            lastProbe = now;
            sendAcknowledgement();
        }
    } else if (now - linklessSince > context.options.giveUp) {
        finish(SessionEnd::GiveUp,
               "no link for " + std::to_string(context.options.giveUp.count()) +
                   " s: " + linkFailures(),
               !bothEnded());
        return;
    }
    if (serverEnded && now - serverEndedAt > bounds::kDrainLimit) {
        finish(SessionEnd::ClientNotReading, "the client did not take the last of the session",
               true);
        return;
    }
    tickTimer.expires_after(kTick);
    tickTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error)
            self->tick();
    });
}

// Nothing answered since the session began: what never worked will not
// start working now, and the client should hear so in seconds, not minutes.
void ClientSession::onConnectTimeout() {
    if (finished || everLive || anyLinkLive())
        return;
    finish(SessionEnd::ConnectTimeout,
           "no link came up within " + std::to_string(context.options.connectTimeout.count()) +
               " s (--connect-timeout): " + linkFailures(),
           true);
}

// Each link's last failure, those alike said once: "127.0.0.1:1234: cannot
// connect: Connection refused (25 times)".
std::string ClientSession::linkFailures() const {
    std::vector<std::pair<std::string, std::size_t>> seen;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& link = links[i];
        const std::string what = link->isAwaitingBraid()       ? "connected, braid has not answered"
                                 : link->lastFailure().empty() ? "still connecting"
                                                               : link->lastFailure();
        const std::string key = toString(context.options.links[i].address) + ": " + what;
        auto found = std::find_if(seen.begin(), seen.end(),
                                  [&](const auto& entry) { return entry.first == key; });
        if (found == seen.end())
            seen.emplace_back(key, link->isAwaitingBraid() ? 0 : link->failuresInARow());
        else if (!link->isAwaitingBraid())
            found->second += link->failuresInARow();
    }
    std::string text;
    for (const auto& [what, count] : seen) {
        text += (text.empty() ? "" : "; ") + what;
        if (count > 1)
            text += " (" + std::to_string(count) + " times)";
    }
    return text;
}

void ClientSession::resetOneLink() {
    if (finished)
        return;
    links[resetTurn++ % links.size()]->reset();
    resetTimer.expires_after(context.options.resetEvery);
    resetTimer.async_wait([self = shared_from_this()](const ErrorCode& error) {
        if (!error)
            self->resetOneLink();
    });
}

// The links close (those retiring first say their last words), the client's
// connection closes: with a reset when its stream did not end cleanly.
void ClientSession::finish(SessionEnd end, const std::string& reason, bool resetClient) {
    if (finished)
        return;
    finished = true;
    context.metrics.sessionEnded(end);
    logLine("[Session ", id, "] ended: ", reason, "; ", upBytes, " bytes up, ", downBytes,
            " bytes down");
    tickTimer.cancel();
    connectTimer.cancel();
    ackTimer.cancel();
    resetTimer.cancel();
    for (auto& link : links)
        if (!link->isRetiring())
            link->close();
    ErrorCode ignored;
    if (resetClient)
        client.set_option(asio::socket_base::linger(true, 0), ignored);
    client.close(ignored);
    toClient.clear();
    received.clear();
    if (onEnd)
        onEnd();
    onEnd = nullptr;
}

} // namespace tools
