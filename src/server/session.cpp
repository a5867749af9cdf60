#include "bounds.h"
#include "budget.h"
#include "end_reasons.h"
#include "handler.h"
#include "log.h"
#include "preamble.h"
#include "server.h"
#include "settings.h"
#include "tcp_state.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace asio = boost::asio;

Session::Session(Context& context, asio::io_context& ioContext, Strand& strand, std::uint32_t id,
                 const IpEndpoint& client, const IpEndpoint& front, std::string identity)
    : context(context), strand(strand), socket(ioContext), client(client), front(front),
      identity(std::move(identity)), started(context.now()),
      core(id, context.limits.session, context.metrics, charge), timer(ioContext) {}

// May run on any worker thread once the last handler has let go. Our own
// entry has expired by now; a live entry under the same key belongs to a
// newer session and stays.
Session::~Session() {
    releaseDescriptor();
    context.sessions.eraseIfExpired(core.sessionId(), identity);
}

// --- links ---------------------------------------------------------------------

void Session::addProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", core.sessionId(), "] addProxy");
    const auto attachment = core.attach(proxy, weak_from_this());
    if (!attachment)
        return;
    leaveLinkless();
    // Everything the client has not acknowledged yet, in order, then every
    // later frame, taken from the store as the link drains.
    proxy->follow(attachment);
}

// A link that waits for the session keeps its attachment until it is
// offered its turn.
void Session::removeProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", core.sessionId(), "] removeProxy");
    if (const auto attachment = core.detach(proxy))
        proxy->unfollow(attachment);
    linkEnded();
}

// Called as links end, so that no one has to look for sessions without one.
void Session::linkEnded() {
    if (!core.ended() && !hasOpenLink())
        enterLinkless();
}

// Does not prune the list: a link ending may be told while the session walks it.
bool Session::hasOpenLink() const {
    for (const auto& attachment : core.links())
        if (auto link = attachment->link(); link && attachment->following() && link->isOpen())
            return true;
    return false;
}

// Only sessions that hold a local connection: a closing one has given its
// descriptor back, and its linger limit bounds it.
void Session::enterLinkless() {
    if (linkless || core.closing() || !holdsDescriptor)
        return;
    linkless = true;
    linklessPlace = context.linkless.add(shared_from_this(), context.now());
}

void Session::leaveLinkless() {
    if (!linkless)
        return;
    linkless = false;
    context.linkless.remove(linklessPlace);
}

void Session::abandon(SessionEnd reason, const char* why,
                      std::chrono::steady_clock::time_point since) {
    linkless = false; // the index gave up its entry
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(context.now() - since);
    logLine("[Session ", core.sessionId(), "] ", why, "no live link for ", seconds.count(), " s");
    end(reason);
}

void Session::evict() {
    logLine("[Session ", core.sessionId(), "] evicted: memory budget exceeded, ", charge.bytes(),
            " bytes held");
    end(SessionEnd::EvictedMemory, true);
}

// Links get the frames they have not sent yet, then the session end, unless
// the session is evicted: then the memory goes at once. Once only: a later
// call (the cancelled local read, a failed write) would send each link a
// second end, which may reach the client of a newer session under the id.
// The write in flight keeps its own references. The reason goes to the links
// that asked for one.
void Session::terminate(wire::EndReason reason, bool evicted) {
    if (core.ended())
        return;
    // Frames already taken reach the local server before its connection ends.
    flushWrite();
    core.end(evicted);
    endReason = reason;
    logLine("[Session ", core.sessionId(), "] terminate");
    // A copy: a link's end may reach back into the list.
    const auto attached = core.links();
    for (const auto& attachment : attached)
        if (auto link = attachment->link(); link && attachment->following())
            link->endSession(*this, attachment, !evicted);
    unregister();
    leaveLinkless();
    ErrorCode ignored;
    socket.close(ignored);
    timer.cancel();
    releaseDescriptor();
    charge.retire();
    core.emptyStores();
    // Nothing will drain the stores any more: let waiting links read on
    // (their packets are answered with session ends).
    resumeProxies();
}

// Ends the session for a reason the log says and the figures count.
void Session::end(SessionEnd reason, bool evicted) {
    context.metrics.sessionEnded(reason);
    terminate(endReasonOf(reason), evicted);
}

// The local connection ended (the application closed it, or it failed):
// the frames the application sent are whole, and the client may be
// re-attaching to take them. They stay, without the local descriptor, until
// the client has acknowledged them all (then the session ends as usual) or
// the linger limit passes. What the client sends meanwhile has nowhere to go.
void Session::closeLocal() {
    if (core.ended() || core.closing())
        return;
    // Whole frames read before a hold are the application's as well.
    core.drain();
    consumeFrames();
    if (core.ended())
        return;
    if (!core.close(context.now(), context.lingerLimit())) {
        end(SessionEnd::LocalClose);
        return;
    }
    logLine("[Session ", core.sessionId(), "] closing, ", core.unacknowledged().size(),
            " frames unacknowledged");
    leaveLinkless();
    ErrorCode ignored;
    socket.close(ignored);
    releaseDescriptor();
    writeScheduled = false;
    timer.expires_at(core.lingerDeadline());
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->onLinger(error); }));
    // Waiting links read on: their packets are taken (and dropped) now; the
    // last acknowledgement may be among them.
    resumeProxies();
}

void Session::onLinger(const ErrorCode& error) {
    if (error || !core.closing())
        return;
    logLine("[Session ", core.sessionId(), "] linger limit reached, ", core.unacknowledged().size(),
            " frames unacknowledged");
    end(SessionEnd::LingerLimit);
}

void Session::releaseDescriptor() {
    if (holdsDescriptor) {
        holdsDescriptor = false;
        --context.localConnections;
    }
}

void Session::unregister() {
    context.sessions.eraseIfOurs(core.sessionId(), identity, weak_from_this());
}

// --- local server connection -----------------------------------------------------

ClientId Session::clientId() const {
    return identity.empty() ? ClientId{{}, client.budgetKey()} : ClientId{identity, {}};
}

// The first bytes the application reads: by default a marker and four bytes
// of address, which an IPv6 client fills with 0.0.0.0; with
// BRAID_CLIENT_ADDRESS=proxy-v2 a PROXY v2 header naming the client whole.
wire::Bytes Session::preamble() const {
    if (context.settings.clientAddressForm == ClientAddressForm::ProxyV2)
        return wire::proxyHeader(client, front);
    return wire::preamble(wire::clientIpFromBytes(client.ipv4().data()));
}

void Session::start(std::uint16_t port) {
    const std::uint32_t id = core.sessionId();
    if (!identity.empty())
        logLine("[Session ", id, "] client identity: ", logs::quoted(identity));
    // The four-byte preamble cannot name this client: the log does.
    if (client.nativeV6())
        logLine("[Session ", id, "] client address: ", client.toString());
    logLine("[Session ", id, "] start, port: ", port);
    localPort = port;
    charge.open(clientId(), weak_from_this());
    charge.add(bounds::kSessionCost);
    ++context.localConnections;
    holdsDescriptor = true;
    const tcp::endpoint local = context.localEndpoint(port);
    socket.async_connect(
        local, viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
            self->onConnect(error, port);
        }));
}

// A failed connect ends nothing the links know of: the session goes with
// its last handler, and its client learns it from the next packet's answer
// (failLocal).
void Session::onConnect(const ErrorCode& error, std::uint16_t port) {
    // Ended while connecting (closing the socket cut the connect short, or
    // came just after it completed): nothing failed, and nothing is to follow.
    if (core.ended())
        return;
    if (error) {
        errorLine("Can't establish connection with local server (port ", port, ")");
        failLocal();
        return;
    }
    logLine("[Session ", core.sessionId(), "] connected to remote server");

    ErrorCode failure, optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    if (optionError)
        failure = optionError;
    socket.set_option(asio::socket_base::send_buffer_size(65536), optionError);
    if (optionError)
        failure = optionError;
    socket.set_option(asio::socket_base::receive_buffer_size(65536), optionError);
    if (optionError)
        failure = optionError;
    if (failure)
        errorLine("[Session ", core.sessionId(), "] start error: ", failure.message());

    core.beginPreamble();
    writePreamble(wire::makePacket(preamble()), 0, port);
}

// Only the links that asked for reasons are told at once, with a session
// end; the others learn it as before, from the next packet's answer.
void Session::failLocal() {
    ++context.metrics.localConnectFailures;
    context.metrics.sessionEnded(SessionEnd::LocalConnectFailed);
    leaveLinkless();
    core.end();
    endReason = endReasonOf(SessionEnd::LocalConnectFailed);
    const auto attached = core.links();
    for (const auto& attachment : attached)
        if (auto link = attachment->link();
            link && attachment->following() && link->speaks(wire::kFeatureReasons))
            link->endSession(*this, attachment, false);
}

// Through the gather like every local write, so that how much of it is out
// is known between handlers (a handover carries it).
void Session::writePreamble(Packet preamble, std::size_t written, std::uint16_t port) {
    gather.clear();
    sending.assign(1, preamble);
    gather.add(preamble);
    gather.skip(written);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
                     self->onPreamble(error, port);
                 }));
}

void Session::onPreamble(const ErrorCode& error, std::uint16_t port) {
    if (core.ended())
        return;
    gather.clear();
    sending.clear();
    if (error) {
        errorLine("Can't send real IP to local server (port ", port, ")");
        failLocal();
        return;
    }
    core.open();
    readSome();
    if (core.canDrain())
        write();
}

// --- upstream ------------------------------------------------------------------------

bool Session::onProxyPacket(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame,
                            bool force, WriteBatch& writes,
                            std::chrono::steady_clock::time_point now) {
    packetLine("[Session ", core.sessionId(), "] onProxyPacket, id: ", packetId, " (",
               core.nextUpstream(), ") last: ", last, " (", core.nextDownstream(),
               ") size: ", frame.size);
    ++context.metrics.upstreamPackets;
    return offer(packetId, last, frame, force, writes, now);
}

// What the session does with the core's answer to a packet, or to its
// acknowledgement alone. False when the link is to hold the packet.
inline bool Session::answer(const SessionCore::Offer& offer, std::uint32_t last,
                            WriteBatch& writes) {
    if (offer.readResumes) {
        timer.cancel();
        // Frames read before the hold come first; posted, so that the link
        // whose packet brought the acknowledgement finishes its own work.
        asio::post(strand, [self = shared_from_this()] { self->resumeRead(); });
    }
    switch (offer.what) {
    case SessionCore::Offered::WriteDue:
        scheduleWrite(writes);
        return true;
    case SessionCore::Offered::Held:
        return false;
    case SessionCore::Offered::Mismatch:
        errorLine("[Session ", core.sessionId(), "] incarnation mismatch: acknowledgement ", last,
                  " beyond last sent packet ", core.nextDownstream() - 1);
        end(SessionEnd::Incarnation);
        return true;
    case SessionCore::Offered::TailAcknowledged:
        end(SessionEnd::TailAcknowledged);
        return true;
    default:
        return true; // taken, a copy, or nowhere to go
    }
}

bool Session::offer(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame, bool force,
                    WriteBatch& writes, std::chrono::steady_clock::time_point now) {
    return answer(core.offer(packetId, last, frame, force, now), last, writes);
}

void Session::onAcknowledgement(std::uint32_t last, WriteBatch& writes,
                                std::chrono::steady_clock::time_point now) {
    packetLine("[Session ", core.sessionId(), "] onAcknowledgement, last: ", last, " (",
               core.nextDownstream(), ")");
    answer(core.acknowledge(last, now), last, writes);
}

// The write of what was taken starts once the link that took it has taken
// every packet of its read. Every offer comes from a link's handler (its
// read, or its held packet's turn), which owns the batch and flushes it
// before it returns, so the session needs no deferred handler of its own (a
// strand handler more per read) and no fallback: with the batch in the
// signature, no caller can offer without one.
void Session::scheduleWrite(WriteBatch& writes) {
    if (writing || writeScheduled)
        return;
    writeScheduled = true;
    writes.add(*this);
}

void Session::flushWrite() {
    if (!writeScheduled)
        return;
    writeScheduled = false;
    if (!writing && core.canDrain())
        write();
}

std::shared_ptr<Attachment> Session::holdProxy(const std::shared_ptr<Proxy>& proxy) {
    return core.hold(proxy, weak_from_this(), context.now());
}

// Every waiting link, in the order they were held, offers its packet again;
// those still not taken wait on. Each in a handler of its own: a packet it
// acts on may end another session (or this one), which must not happen
// inside this session's handler. The handler keeps the attachment: until the
// link has had its turn, one that does not follow the session is still held
// by it, and the link finds its session by it.
void Session::resumeProxies() {
    if (!core.anyHeld())
        return;
    for (auto& attachment : core.takeTurns())
        if (auto link = attachment->link())
            asio::post(strand, [link = std::move(link), attachment = std::move(attachment)] {
                link->resume();
            });
}

// Writes the run of consecutive frames the local server waits for in one
// write; it sees them in id order. They stay first in the store until the
// write completes.
void Session::write() {
    assert(!writing && core.canDrain());
    writing = true;
    gather.clear();
    sending.clear();
    gather.addFrom(core.run(), sending);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

void Session::onSent(const ErrorCode& error) {
    writing = false;
    // Cut short by the session's own end or close: nothing failed.
    if (!core.isOpen())
        return;
    if (error) {
        logLine("[Session ", core.sessionId(), "] onSent error: ", error.message());
        closeLocal();
        return;
    }
    const SessionCore::Written done = core.written(sending.size(), gather.totalBytes());
    gather.clear();
    sending.clear();
    if (done.idsExhausted) {
        errorLine("[Session ", core.sessionId(), "] upstream packet ids exhausted");
        end(SessionEnd::IdsExhausted);
        return;
    }
    if (core.canDrain())
        write();
    if (done.resumeHolds)
        resumeProxies();
}

// --- downstream ------------------------------------------------------------------------

// One read takes whatever the local server has sent; every complete frame in
// it is numbered, stored and fanned out before the next read.
void Session::readSome() {
    // Read on the strand only: a handover takes the connection and the
    // reader's bytes between two handlers.
    reader.readSomeHere(
        socket, true,
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
    charge.track(inboxCharge, reader.capacity());
}

void Session::onRead(const ErrorCode& error, std::size_t n) {
    // Cut short by the session's own end, or read just before it: nowhere to go.
    if (!core.isOpen())
        return;
    if (error) {
        // Named after the part of a frame the stream ended in.
        logLine("[Session ", core.sessionId(),
                reader.hasLength() ? "] onPacket error: " : "] onHeader error: ", error.message());
        closeLocal();
        return;
    }
    reader.commit(n);
    if (!consumeFrames())
        return;
    reader.settle();
    readSome();
}

// Frames read before a hold, then reading on.
void Session::resumeRead() {
    if (core.readHeld() || !core.isOpen())
        return;
    if (consumeFrames())
        readSome();
}

// Every whole frame read is stored and fanned out. False when the session
// ended, or its read is held (the frames behind wait in the reader).
bool Session::consumeFrames() {
    const SessionCore::Frames frames = core.takeFrames(reader);
    switch (frames.what) {
    case SessionCore::Taken::BadSize:
        errorLine("[Session ", core.sessionId(), "] wrong packet size: ", frames.size);
        end(SessionEnd::LocalBadFrame);
        return false;
    case SessionCore::Taken::IdsExhausted:
        errorLine("[Session ", core.sessionId(), "] downstream packet ids exhausted");
        end(SessionEnd::IdsExhausted);
        return false;
    default:
        break;
    }
    // Every link of the session takes the new frames as its client reads.
    if (frames.stored)
        core.forEachFollower([](const std::shared_ptr<Proxy>& link) { link->sendStored(); });
    if (frames.what == SessionCore::Taken::ReadHeld) {
        // While the read waits for acknowledgements, the links must go on
        // reading: the acknowledgements ride on their packets.
        watchLocal();
        resumeProxies();
        return false;
    }
    return !core.ended();
}

// The timer's handler owns the session while no read does.
void Session::watchLocal() {
    timer.expires_after(context.limits.watchInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->onWatch(error); }));
}

// The local server's end of stream waits behind the frames not read (and,
// behind a full receive window, in its own send queue); its socket's state
// shows it. Then everything it sent is read, whatever the limit, and the end
// of stream ends the session as usual.
void Session::onWatch(const ErrorCode& error) {
    if (error || !core.readHeld() || core.ended())
        return;
    if (!tcpState::ended(socket) && !tcpState::peerClosed(socket)) {
        watchLocal();
        return;
    }
    core.drain();
    resumeRead();
}
