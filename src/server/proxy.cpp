#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "log.h"
#include "proxy_header.h"
#include "server.h"
#include "settings.h"
#include "tcp_state.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cassert>
#include <utility>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Proxy::Proxy(tcp::socket socket, asio::io_context& ioContext, Strand& strand)
    : ioContext(ioContext), strand(strand), timer(ioContext), socket(std::move(socket)) {}

// The members close the socket, cancel the timer, release the queued
// packets (which live on in the sessions and other links that hold them) and
// give the charge back.
Proxy::~Proxy() = default;

// Charged to no client until its PROXY header names one.
void Proxy::start() {
    charge.open(ClientId{}, weak_from_this());
    charge.add(bounds::kLinkCost);
    lastActivity = Clock::now();
    check(ErrorCode());
    readSome();
}

// --- intake ------------------------------------------------------------------

// One read takes whatever the socket holds; every complete unit in it (the
// PROXY header's parts, then frames) is acted on in order before the next.
void Proxy::readSome() {
    reader.readSome(
        socket, stage == Stage::Frames,
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
    charge.track(inboxCharge, reader.capacity());
}

void Proxy::onRead(const ErrorCode& error, std::size_t n) {
    if (error) {
        // Named after the unit the stream ended in.
        const char* where = "] onHeader error: ";
        if (stage == Stage::Fixed || stage == Stage::Addresses)
            where = "] onProxyHeader error: ";
        else if (stage == Stage::Frames && reader.hasLength())
            where = "] onPacket error: ";
        logLine("[Proxy ", lastOpenedPort, where, error.message());
        countEnd(LinkEnd::ClientClose);
        terminate();
        return;
    }
    g_metrics.upstreamWireBytes += n;
    // Bytes of packets are activity, the PROXY header's alone are not.
    if (stage == Stage::Frames)
        lastActivity = Clock::now();
    reader.commit(n);
    readOn();
}

// Acts on every complete unit held, in order, then reads on. Stops when the
// link ended, or is held: then the held frame and everything behind it stay
// in the reader, unread as far as the link is concerned, until resume().
// Either way the local writes the taken packets made due start here, one per
// session.
void Proxy::readOn() {
    const bool goOn = consumeUnits();
    writes.flush();
    if (!goOn)
        return;
    reader.settle();
    readSome();
}

// False when the link ended or is held.
bool Proxy::consumeUnits() {
    Inbox& inbox = reader.buffer();
    for (;;) {
        const std::uint8_t* bytes = inbox.data();
        const std::size_t have = inbox.size();
        switch (stage) {
        case Stage::Signature:
            if (have < wire::kLengthSize)
                return true;
            if (bytes[0] != 0x0D || bytes[1] != 0x0A) {
                errorLine("[Proxy ", lastOpenedPort, "] onHeader, connection not from haproxy");
                countEnd(LinkEnd::BadInput);
                terminate();
                return false;
            }
            stage = Stage::Fixed;
            break;
        case Stage::Fixed: {
            if (have < wire::kProxyFixedSize)
                return true;
            if (const wire::ProxyError error = wire::parseProxyFixed(bytes, proxyHeader)) {
                errorLine("[Proxy ", lastOpenedPort, "] onProxyHeader, ", error.text());
                countEnd(LinkEnd::BadInput);
                terminate();
                return false;
            }
            inbox.consume(wire::kProxyFixedSize);
            stage = Stage::Addresses;
            break;
        }
        case Stage::Addresses:
            if (have < proxyHeader.length)
                return true;
            if (!takeAddresses(bytes))
                return false;
            inbox.consume(proxyHeader.length);
            stage = Stage::Frames;
            // Packet bytes behind the header in the same read.
            if (inbox.size() > 0)
                lastActivity = Clock::now();
            break;
        case Stage::Frames: {
            if (!reader.hasLength())
                return true;
            const std::size_t length = reader.frameLength();
            if (length < wire::kMinPacket) {
                errorLine("[Proxy ", lastOpenedPort, "] onHeader invalid size: ", length);
                countEnd(LinkEnd::BadInput);
                terminate();
                return false;
            }
            if (!reader.hasFrame())
                return true;
            lastActivity = Clock::now();
            if (!dispatch(reader.frame(), length))
                return false;
            reader.popFrame();
            break;
        }
        }
    }
}

// The address block and any TLVs. False when the link ended.
bool Proxy::takeAddresses(const std::uint8_t* block) {
    if (proxyHeader.command == wire::kProxyCommandLocal) {
        // A load balancer's own connection (health check): no client behind
        // it, so the address is the connection's own peer.
        ErrorCode peerError, localError;
        const auto peer = socket.remote_endpoint(peerError);
        const auto local = socket.local_endpoint(localError);
        client = peerError ? IpEndpoint() : IpEndpoint::from(peer);
        front = localError ? IpEndpoint() : IpEndpoint::from(local);
        charge.open(clientId(), weak_from_this());
        return true;
    }
    std::size_t addressSize = 0;
    wire::ProxyError error =
        wire::parseProxyAddresses(proxyHeader, block, client, front, addressSize);
    wire::ProxyClient tls;
    if (!error)
        error = wire::parseProxyTlvs(block + addressSize, proxyHeader.length - addressSize, tls);
    if (!error && tls.cn.size() > bounds::kIdentityBytes)
        error = {wire::ProxyFault::CnTooLong, tls.cn.size()};
    // Without its name a verified client could only join the sessions of
    // clients without one; more likely the load balancer was not told to
    // send it (cert-cn), and every client would share one scope.
    if (!error && tls.verified && tls.cn.empty())
        error = {wire::ProxyFault::VerifiedWithoutCn};
    if (error) {
        errorLine("[Proxy ", lastOpenedPort, "] onProxyHeader, ", error.text());
        countEnd(LinkEnd::BadInput);
        terminate();
        return false;
    }
    // A name without a verified certificate behind it is anyone's claim.
    if (tls.verified)
        certificateName = std::make_unique<const std::string>(std::move(tls.cn));
    charge.open(clientId(), weak_from_this());
    return true;
}

// --- dispatch ----------------------------------------------------------------

// One complete packet of n bytes. False when the link ended or is held.
bool Proxy::dispatch(const std::uint8_t* packet, std::size_t n) {
    const wire::PacketHeader header = wire::readPacketHeader(packet);
    switch (wire::classify(header)) {
    case wire::Kind::Ping:
        sendPing();
        return !closed;
    case wire::Kind::Open:
        return onOpen(header);
    case wire::Kind::Leave:
        return onLeave(header);
    default:
        return onData(header, packet, n);
    }
}

// The live session registered under id for this link's identity; none when
// it has ended or there is none (foreign: a session of another identity
// holds the id).
std::shared_ptr<Session> Proxy::registered(std::uint32_t id, bool& foreign) const {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(SessionRef{id, identity()});
    foreign = entry == g_sessions.end() && anotherIdentityHolds(id);
    return entry != g_sessions.end() ? entry->second.lock() : nullptr;
}

// Answered like an unknown session, so that the client learns nothing of
// other identities' sessions.
bool Proxy::refuse(std::uint32_t id, bool foreign) {
    ++g_metrics.unknownSessionPackets;
    if (foreign)
        logLine("[Proxy ", lastOpenedPort, "] identity mismatch, refusing session ", id,
                certificateName ? " from client " : "",
                certificateName ? logs::quoted(*certificateName) : std::string());
    sendSessionEnd(id);
    return !closed;
}

bool Proxy::onOpen(const wire::PacketHeader& header) {
    bool foreign = false;
    std::unique_lock<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(SessionRef{header.sessionId, identity()});
    if (entry == g_sessions.end()) {
        lock.unlock();
        openSession(header.sessionId, static_cast<std::uint16_t>(header.last));
        return !closed;
    }
    auto session = entry->second.lock();
    lock.unlock();
    if (!session)
        return refuse(header.sessionId, foreign);
    session->addProxy(shared_from_this());
    return !closed;
}

bool Proxy::onLeave(const wire::PacketHeader& header) {
    bool foreign = false;
    auto session = registered(header.sessionId, foreign);
    if (!session)
        return refuse(header.sessionId, foreign);
    session->removeProxy(shared_from_this());
    return !closed;
}

// Offers a data packet to its session, logged the first time. False when the
// link ended, or holds the packet because the session cannot take it yet.
inline bool Proxy::deliver(const std::shared_ptr<Session>& session,
                           const wire::PacketHeader& header, wire::FrameView frame, bool first) {
    const bool taken =
        first ? session->onProxyPacket(header.packetId, header.last, frame, draining, writes)
              : session->offer(header.packetId, header.last, frame, draining, writes);
    if (!taken) {
        hold(session);
        return false;
    }
    return !closed;
}

bool Proxy::onData(const wire::PacketHeader& header, const std::uint8_t* packet, std::size_t n) {
    // A session stays registered until it ends: while the last one this link
    // fed lives on, its packets need no look-up in the shared registry.
    std::shared_ptr<Session> session;
    if (header.sessionId == recentId) {
        session = recent.lock();
        if (session && session->ended())
            session.reset();
    }
    if (!session) {
        bool foreign = false;
        session = registered(header.sessionId, foreign);
        if (!session)
            return refuse(header.sessionId, foreign);
        recent = session;
        recentId = header.sessionId;
    }
    // The size field and payload form one local-server frame; never take
    // more than the frame holds.
    const std::size_t size =
        n >= wire::kDataHeaderSize ? wire::readU16(packet + wire::kHeaderSize) : 0;
    if (n < wire::kDataHeaderSize || size > n - wire::kDataHeaderSize) {
        errorLine("[Proxy ", lastOpenedPort, "] onPacket, session ", header.sessionId,
                  ": data size ",
                  n < wire::kDataHeaderSize ? std::string("missing") : std::to_string(size),
                  " beyond frame length ", n);
        countEnd(LinkEnd::BadInput);
        terminate();
        return false;
    }
    return deliver(session, header,
                   wire::FrameView{packet + wire::kHeaderSize, wire::kLengthSize + size}, true);
}

// A live session of another identity is registered under the id (the
// registry's lock held).
bool Proxy::anotherIdentityHolds(std::uint32_t id) const {
    for (auto entry = g_sessions.lower_bound(SessionRef{id, {}});
         entry != g_sessions.end() && entry->first.id == id; ++entry)
        if (entry->first.identity != identity() && !entry->second.expired())
            return true;
    return false;
}

// A new session costs a local connection and memory: past either share it is
// refused like an ended one, and the sessions already open go on. A port
// outside BRAID_LOCAL_PORTS is refused alike, before any connection is made.
void Proxy::openSession(std::uint32_t id, std::uint16_t port) {
    if (!g_settings.allowsPort(port)) {
        logLine("[Proxy ", lastOpenedPort, "] port ", port, " not allowed, refusing session ", id);
        g_metrics.sessionRefused(SessionRefusal::PortNotAllowed);
        sendSessionEnd(id);
        return;
    }
    // At the descriptor share, the session that has gone without a link the
    // longest makes room: its client is the likeliest to be gone for good.
    if (g_budget.admitsSessions() && g_localConnections.load() >= g_sessionSlots) {
        LinklessIndex::Clock::time_point since;
        if (auto oldest = g_linkless.takeOldest(since)) {
            g_metrics.sessionEnded(SessionEnd::EvictedDescriptors);
            oldest->abandon("evicted: descriptor limit reached, ", since);
        }
    }
    const char* refusal = g_stopping.load()                             ? "stopping"
                          : !g_budget.admitsSessions()                  ? "memory budget reached"
                          : g_localConnections.load() >= g_sessionSlots ? "descriptor limit reached"
                                                                        : nullptr;
    if (refusal) {
        logLine("[Proxy ", lastOpenedPort, "] ", refusal, ", refusing session ", id);
        g_metrics.sessionRefused(!g_budget.admitsSessions() ? SessionRefusal::MemoryBudget
                                                            : SessionRefusal::DescriptorLimit);
        sendSessionEnd(id);
        return;
    }
    logLine("[Proxy ", lastOpenedPort, "] creating new session: ", id);
    ++g_metrics.sessionsOpened;
    lastOpenedPort = port;
    auto session =
        std::make_shared<Session>(ioContext, strand, id, client, front, std::string(identity()));
    session->start(port);
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        g_sessions[SessionKey{id, std::string(identity())}] = session;
    }
    session->addProxy(shared_from_this());
}

// --- upstream backpressure ---------------------------------------------------------

// The session cannot take the packet at the front of the reader yet. The
// link keeps it, and whatever it read behind it, and reads nothing more (the
// client feels TCP backpressure) until the session offers the turn again.
// Its acknowledgement has been applied already.
void Proxy::hold(const std::shared_ptr<Session>& session) {
    // One packet waits at a time, for one session.
    assert(!held);
    assert(heldBy.expired() || heldSession == session->sessionId());
    ++g_metrics.upstreamHolds;
    held = true;
    heldSession = session->sessionId();
    heldBy = session->holdProxy(shared_from_this());
}

// Offers the held packet again; once it is taken (or its session has gone)
// the link acts on what it read behind it and reads on. The packet goes the
// way of any data packet (deliver), to the session that held it.
void Proxy::resume() {
    if (!held)
        return;
    held = false;
    const auto attachment = heldBy.lock();
    const auto session = attachment ? attachment->session() : nullptr;
    if (closed)
        return;
    assert(reader.hasFrame());
    if (session && !session->ended()) {
        const std::uint8_t* packet = reader.frame();
        const wire::PacketHeader header = wire::readPacketHeader(packet);
        const std::size_t size = wire::readU16(packet + wire::kHeaderSize);
        if (!deliver(session, header,
                     wire::FrameView{packet + wire::kHeaderSize, wire::kLengthSize + size},
                     false) &&
            held) {
            assert(writes.empty()); // not taken: no write became due
            return;
        }
    } else {
        // The session ended while the packet waited: answered like any packet
        // for an ended session.
        sendSessionEnd(heldSession);
    }
    release();
    reader.popFrame();
    lastActivity = Clock::now();
    if (closed) {
        writes.flush(); // what the packet made due, with no read to follow
        return;
    }
    readOn();
}

// The held packet is done with (taken, answered, or the link ended).
void Proxy::release() {
    held = false;
    if (const auto attachment = heldBy.lock())
        attachment->release();
    heldBy.reset();
}

// --- output ------------------------------------------------------------------

// The link's own packets are bounded here: a client that lets them pile up
// past the limit is not reading.
void Proxy::send(const Packet& packet, bool front) {
    if (closed || sendingShut)
        return;
    charge.add(writer.push(packet, front));
    if (!writer.writing())
        write();

    if (writer.ownBytes() > bounds::kLinkQueueBytes) {
        logLine("[Proxy ", lastOpenedPort,
                "] client not reading, write queue over limit: ", writer.ownBytes(),
                " bytes queued");
        countEnd(LinkEnd::QueueLimit);
        terminate();
    }
}

const UnackedStore& Proxy::SessionStores::store(const Holder& session) {
    return session->unacknowledged();
}

// Everything the session has not had acknowledged yet, from the first frame.
void Proxy::follow(const std::shared_ptr<Attachment>& attachment) {
    if (closed || writer.follows(attachment))
        return;
    writer.follow(attachment);
    sendStored();
}

void Proxy::unfollow(const std::shared_ptr<Attachment>& attachment) {
    writer.unfollow(attachment, nullptr);
}

void Proxy::endSession(const Session& session, const std::shared_ptr<Attachment>& attachment,
                       bool keepUnsent) {
    // Held on to, the ended session's memory would stay with its control block.
    if (recentId == session.sessionId())
        recent.reset();
    // What the session left unsent here is owed for it, charged to the link.
    charge.add(
        writer.unfollow(attachment, keepUnsent && !closed ? &session.unacknowledged() : nullptr));
    sendSessionEnd(session.sessionId());
}

void Proxy::sendStored() {
    if (!writer.writing() && !closed)
        write();
}

// One write in flight: the link's own packets first (a ping reply put in
// front waits for at most the write in flight), then frames of its sessions
// from where each stands, the sessions taking turns from one write to the
// next (LinkWriter::prepare).
void Proxy::write() {
    if (!writer.prepare())
        return;
    sendGathered(socket, writer.gather(),
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

void Proxy::onSent(const ErrorCode& error) {
    if (error) {
        writer.onFailed();
        logLine("[Proxy ", lastOpenedPort, "] onSent error: ", error.message());
        countEnd(LinkEnd::WriteError);
        terminate();
        return;
    }
    g_metrics.downstreamWireBytes += writer.gather().totalBytes();
    lastTaken = Clock::now();
    charge.remove(writer.onSent());
    if (!closed)
        write();
}

void Proxy::sendPing() {
    send(wire::makePacket(wire::pingReply()), true);
}

void Proxy::sendSessionEnd(std::uint32_t id) {
    logLine("[Proxy ", lastOpenedPort, "] sendSessionEnd: ", id);
    send(wire::makePacket(wire::sessionEnd(id)), false);
}

// --- liveness and end ----------------------------------------------------------

void Proxy::check(const ErrorCode& error) {
    // A wait that completed just before the link ended finds it closed.
    if (error || closed)
        return;

    if (held) {
        // Silence while the server itself holds the link back is not idleness.
        // A session that went away without releasing the link releases it
        // here. A client that closed its side has sent all it will: what it
        // sent is read and delivered before the link ends.
        const auto attachment = heldBy.lock();
        if (!attachment) {
            resume();
        } else if (tcpState::ended(socket)) {
            logLine("[Proxy ", lastOpenedPort, "] client closed the link while it was held back");
            draining = true;
            resume();
        } else if (Clock::now() - attachment->heldSince() > bounds::kHeldLimit) {
            logLine("[Proxy ", lastOpenedPort, "] held back for too long");
            countEnd(LinkEnd::HeldTooLong);
            terminate();
            return;
        } else {
            lastActivity = Clock::now();
        }
    }

    if (!clientReads())
        return;

    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
    if (idle > bounds::kLinkIdleLimit) {
        logLine("[Proxy ", lastOpenedPort, "] timeout");
        countEnd(LinkEnd::Idle);
        terminate();
        return;
    }
    timer.expires_after(bounds::kLinkCheckInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->check(error); }));
}

// What an ended session left unsent is the session's, bounded by its store,
// and a reading client takes it however much it is; a client that takes
// nothing of it, while the link owes more than its own limit, is not
// reading. Progress is what the kernel took of the write in flight: with the
// client's receive window shut, nothing.
bool Proxy::clientReads() {
    if (closed)
        return false;
    const auto now = Clock::now();
    if (!writer.writing() || writer.gather().written() != takenSeen) {
        takenSeen = writer.writing() ? writer.gather().written() : 0;
        lastTaken = now;
        return true;
    }
    const std::size_t queued = writer.ownBytes() + writer.owedBytes();
    if (queued <= bounds::kLinkQueueBytes || now - lastTaken <= bounds::kUnreadLimit)
        return true;
    logLine("[Proxy ", lastOpenedPort, "] client not reading, write queue over limit: ", queued,
            " bytes queued");
    countEnd(LinkEnd::QueueLimit);
    terminate();
    return false;
}

void Proxy::shutDownSending() {
    if (closed || sendingShut)
        return;
    sendingShut = true;
    ErrorCode ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

std::size_t Proxy::heldBytes() const {
    return charge.bytes();
}

void Proxy::evict() {
    logLine("[Proxy ", lastOpenedPort, "] evicted: memory budget exceeded, ", heldBytes(),
            " bytes queued");
    countEnd(LinkEnd::EvictedMemory);
    terminate();
}

// The first call gives back what the link holds: its queue (the write in
// flight keeps its own references), its read buffer (the link's last
// handler frees it), its place in its sessions' stores.
void Proxy::terminate() {
    logLine("[Proxy ", lastOpenedPort, "] terminate");
    timer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
    if (closed)
        return;
    closed = true;
    charge.retire();
    writer.clearQueue();
    release();
    // The sessions it carried learn it now: one may have no live link left.
    std::vector<std::shared_ptr<Session>> carried;
    for (const auto& feed : writer.takeFeeds())
        if (auto session = feed->session())
            carried.push_back(std::move(session));
    for (const auto& session : carried)
        session->linkEnded();
}

void Proxy::countEnd(LinkEnd reason) {
    if (!closed)
        g_metrics.linkEnded(reason);
}

std::vector<Packet> Proxy::queue() const {
    return writer.queued();
}

std::string Proxy::clientAddress() const {
    return client.toString();
}

ClientId Proxy::clientId() const {
    return certificateName ? ClientId{*certificateName, {}} : ClientId{{}, client.budgetKey()};
}
