#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "tcp_state.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A link on which no byte of a packet arrives for longer than this is closed.
// Bytes, not whole packets: a slow link may take longer than this to bring
// one large frame, and a ping cannot overtake a frame half sent.
constexpr std::chrono::milliseconds kIdleLimit{10000};
constexpr std::chrono::seconds kCheckInterval{1};
} // namespace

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
    std::size_t front = 0; // the frame begun, length field included
    if (stage == Stage::Frames && inbox.size() >= wire::kLengthSize)
        front = wire::kLengthSize + wire::readU16(inbox.data());
    const auto room = inbox.space(front);
    charge.track(inboxCharge, inbox.capacity());
    socket.async_read_some(
        room, viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
}

void Proxy::onRead(const ErrorCode& error, std::size_t n) {
    if (error) {
        // Named after the unit the stream ended in.
        const char* where = "] onHeader error: ";
        if (stage == Stage::Fixed || stage == Stage::Addresses)
            where = "] onProxyHeader error: ";
        else if (stage == Stage::Frames && inbox.size() >= wire::kLengthSize)
            where = "] onPacket error: ";
        logLine("[Proxy ", localPort, where, error.message());
        terminate();
        return;
    }
    // Bytes of packets are activity, the PROXY header's alone are not.
    const bool framing = stage == Stage::Frames;
    inbox.commit(n);
    if (!consume())
        return;
    if (framing || (stage == Stage::Frames && inbox.size() > 0))
        lastActivity = Clock::now();
    inbox.settle();
    readSome();
}

// Acts on every complete unit in the inbox, in order. False when the link
// ended, or is held: then the held frame and everything behind it stay in
// the inbox, unread as far as the link is concerned, until resume(). The
// frames a session took leave in one write once all are dispatched.
bool Proxy::consume() {
    const bool goOn = consumeUnits();
    flushOffered();
    return goOn;
}

void Proxy::flushOffered() {
    if (offered)
        std::exchange(offered, nullptr)->flushWrite();
}

bool Proxy::consumeUnits() {
    for (;;) {
        const std::uint8_t* bytes = inbox.data();
        const std::size_t have = inbox.size();
        switch (stage) {
        case Stage::Signature:
            if (have < wire::kLengthSize)
                return true;
            if (bytes[0] != 0x0D || bytes[1] != 0x0A) {
                errorLine("[Proxy ", localPort, "] onHeader, connection not from haproxy");
                terminate();
                return false;
            }
            stage = Stage::Fixed;
            break;
        case Stage::Fixed: {
            if (have < wire::kProxyFixedSize)
                return true;
            const std::string problem = wire::parseProxyFixed(bytes, proxyHeader);
            if (!problem.empty()) {
                errorLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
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
            break;
        case Stage::Frames: {
            if (have < wire::kLengthSize)
                return true;
            const std::size_t length = wire::readU16(bytes);
            if (length < wire::kMinPacket) {
                errorLine("[Proxy ", localPort, "] onHeader invalid size: ", length);
                terminate();
                return false;
            }
            if (have < wire::kLengthSize + length)
                return true;
            lastActivity = Clock::now();
            if (!dispatch(bytes + wire::kLengthSize, length))
                return false;
            inbox.consume(wire::kLengthSize + length);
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
        ErrorCode ignored;
        const auto peer = socket.remote_endpoint(ignored);
        clientIp = !ignored && peer.address().is_v4()
                       ? wire::clientIpFromBytes(peer.address().to_v4().to_bytes().data())
                       : 0;
        charge.open(ClientId{{}, clientIp}, weak_from_this());
        return true;
    }
    std::string problem = wire::parseProxyAddresses(proxyHeader, block, clientIp);
    wire::ProxyClient client;
    if (problem.empty())
        problem = wire::parseProxyTlvs(block + wire::kProxyTcp4Size,
                                       proxyHeader.length - wire::kProxyTcp4Size, client);
    if (problem.empty() && client.cn.size() > bounds::kIdentityBytes)
        problem = "client CN too long: " + std::to_string(client.cn.size()) + " bytes";
    // Without its name a verified client could only join the sessions of
    // clients without one; more likely the load balancer was not told to
    // send it (cert-cn), and every client would share one scope.
    if (problem.empty() && client.verified && client.cn.empty())
        problem = "verified client certificate without CN";
    if (!problem.empty()) {
        errorLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
        terminate();
        return false;
    }
    // A name without a verified certificate behind it is anyone's claim.
    if (client.verified)
        certificateName = std::make_unique<const std::string>(std::move(client.cn));
    charge.open(certificateName ? ClientId{*certificateName, 0} : ClientId{{}, clientIp},
                weak_from_this());
    return true;
}

// --- dispatch ----------------------------------------------------------------

// One complete packet of n bytes. False when the link ended or is held.
bool Proxy::dispatch(const std::uint8_t* packet, std::size_t n) {
    const wire::PacketHeader header = wire::readPacketHeader(packet);
    const wire::Kind kind = wire::classify(header);
    if (kind == wire::Kind::Ping) {
        sendPing();
        return !closed;
    }

    bool registered = false;
    bool foreign = false;
    std::shared_ptr<Session> session;
    // A session stays registered until it ends: while the last one this link
    // fed lives on, its packets need no look-up in the shared registry.
    if (kind == wire::Kind::Data && header.sessionId == recentId) {
        session = recent.lock();
        registered = session && !session->ended();
        if (!registered)
            session.reset();
    }
    const bool cached = registered;
    if (!registered) {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        auto entry = g_sessions.find(SessionRef{header.sessionId, identity()});
        registered = entry != g_sessions.end();
        if (registered)
            session = entry->second.lock();
        else if (kind != wire::Kind::Open)
            foreign = anotherIdentityHolds(header.sessionId);
    }

    if (!registered && kind == wire::Kind::Open) {
        openSession(header.sessionId, static_cast<std::uint16_t>(header.last));
        return !closed;
    }
    if (!session) {
        // Answered like an unknown session, so that the client learns nothing
        // of other identities' sessions.
        if (foreign)
            logLine("[Proxy ", localPort, "] identity mismatch, refusing session ",
                    header.sessionId, certificateName ? " from client " : "",
                    certificateName ? logs::quoted(*certificateName) : std::string());
        sendSessionEnd(header.sessionId);
        return !closed;
    }

    switch (kind) {
    case wire::Kind::Open:
        session->addProxy(shared_from_this());
        break;
    case wire::Kind::Leave:
        session->removeProxy(shared_from_this());
        break;
    default: {
        // The size field and payload form one local-server frame; never take
        // more than the frame holds.
        const std::size_t size =
            n >= wire::kDataHeaderSize ? wire::readU16(packet + wire::kHeaderSize) : 0;
        if (n < wire::kDataHeaderSize || size > n - wire::kDataHeaderSize) {
            errorLine("[Proxy ", localPort, "] onPacket, session ", header.sessionId,
                      ": data size ",
                      n < wire::kDataHeaderSize ? std::string("missing") : std::to_string(size),
                      " beyond frame length ", n);
            terminate();
            return false;
        }
        const wire::FrameView frame{packet + wire::kHeaderSize, wire::kLengthSize + size};
        if (!cached) {
            recent = session;
            recentId = header.sessionId;
        }
        if (offered != session) {
            flushOffered();
            offered = session;
        }
        if (!session->onProxyPacket(header.packetId, header.last, frame, draining)) {
            hold(session, header.sessionId);
            return false;
        }
        break;
    }
    }
    return !closed;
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
        logLine("[Proxy ", localPort, "] port ", port, " not allowed, refusing session ", id);
        sendSessionEnd(id);
        return;
    }
    // At the descriptor share, the session that has gone without a link the
    // longest makes room: its client is the likeliest to be gone for good.
    if (g_budget.admitsSessions() && g_localConnections.load() >= g_sessionSlots) {
        LinklessIndex::Clock::time_point since;
        if (auto oldest = g_linkless.takeOldest(since))
            oldest->abandon("evicted: descriptor limit reached, ", since);
    }
    const char* refusal = !g_budget.admitsSessions()                    ? "memory budget reached"
                          : g_localConnections.load() >= g_sessionSlots ? "descriptor limit reached"
                                                                        : nullptr;
    if (refusal) {
        logLine("[Proxy ", localPort, "] ", refusal, ", refusing session ", id);
        sendSessionEnd(id);
        return;
    }
    logLine("[Proxy ", localPort, "] creating new session: ", id);
    localPort = port;
    auto session =
        std::make_shared<Session>(ioContext, strand, id, clientIp, std::string(identity()));
    session->start(localPort);
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        g_sessions[SessionKey{id, std::string(identity())}] = session;
    }
    session->addProxy(shared_from_this());
}

// --- upstream backpressure ---------------------------------------------------------

// The session cannot take the packet at the front of the inbox yet. The link
// keeps it, and whatever it read behind it, and reads nothing more (the
// client feels TCP backpressure) until the session offers the turn again. Its
// acknowledgement has been applied already.
void Proxy::hold(const std::shared_ptr<Session>& session, std::uint32_t id) {
    if (!held && heldSince == Clock::time_point())
        heldSince = Clock::now();
    held = true;
    heldSession = id;
    heldBy = session;
    session->holdProxy(shared_from_this());
}

// Offers the held packet again; once it is taken (or its session has gone)
// the link acts on what it read behind it and reads on.
void Proxy::resume() {
    if (!held)
        return;
    held = false;
    auto session = heldBy.lock();
    heldBy.reset();
    if (closed)
        return;
    const std::uint8_t* packet = inbox.data() + wire::kLengthSize;
    const std::size_t length = wire::readU16(inbox.data());
    if (session && !session->ended()) {
        const wire::PacketHeader header = wire::readPacketHeader(packet);
        const std::size_t size = wire::readU16(packet + wire::kHeaderSize);
        const wire::FrameView frame{packet + wire::kHeaderSize, wire::kLengthSize + size};
        if (!session->offer(header.packetId, header.last, frame, draining)) {
            hold(session, heldSession);
            return;
        }
        offered = session;
    } else {
        // The session ended while the packet waited: answered like any packet
        // for an ended session.
        sendSessionEnd(heldSession);
    }
    release();
    inbox.consume(wire::kLengthSize + length);
    lastActivity = Clock::now();
    if (closed) {
        flushOffered();
        return;
    }
    if (!consume())
        return;
    inbox.settle();
    readSome();
}

void Proxy::release() {
    heldSince = Clock::time_point();
}

// --- output ------------------------------------------------------------------

void Proxy::send(const Packet& packet, bool front) {
    if (closed)
        return;
    enqueue(packet, front);
    if (!writing)
        write();

    if (queuedBytes > bounds::kLinkQueueBytes) {
        logLine("[Proxy ", localPort, "] client not reading, write queue over limit: ", queuedBytes,
                " bytes queued");
        terminate();
    }
}

// Queues one of the link's own packets and charges it to the link and the
// budget.
void Proxy::enqueue(const Packet& packet, bool front) {
    if (front)
        writeQueue.push_front(packet);
    else
        writeQueue.push_back(packet);
    queuedBytes += bounds::cost(packet);
    charge.add(bounds::cost(packet));
}

void Proxy::follow(const std::shared_ptr<Session>& session) {
    if (closed || feedOf(*session) != feeds.end())
        return;
    feeds.push_back(Feed{session, session.get(), 0});
    sendStored();
}

void Proxy::unfollow(const Session& session) {
    auto feed = feedOf(session);
    if (feed != feeds.end())
        feeds.erase(feed);
}

void Proxy::endSession(const Session& session, bool keepUnsent) {
    // Held on to, the ended session's memory would stay with its control block.
    if (recentId == session.sessionId())
        recent.reset();
    auto feed = feedOf(session);
    if (feed != feeds.end()) {
        if (keepUnsent && !closed) {
            const auto& store = session.unacknowledged();
            for (std::size_t i = store.indexOf(feed->next); i < store.size(); ++i)
                enqueue(store.at(i), false);
        }
        feeds.erase(feed);
    }
    sendSessionEnd(session.sessionId());
}

std::vector<Proxy::Feed>::iterator Proxy::feedOf(const Session& session) {
    return std::find_if(feeds.begin(), feeds.end(),
                        [&](const Feed& feed) { return feed.key == &session; });
}

void Proxy::sendStored() {
    if (!writing && !closed)
        write();
}

// One write in flight: the link's own packets first (a ping reply put in
// front waits for at most the write in flight), then frames of its sessions
// from where each stands, the sessions taking turns from one write to the
// next.
void Proxy::write() {
    sending.clear();
    gather.clear();
    ownSending = gather.addFrom(writeQueue, sending);
    gatherStored();
    if (sending.empty()) {
        writing = false;
        return;
    }
    writing = true;
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

// A frame counts as sent once it is in a write: the next write goes on from
// the frame behind it. Frames the client acknowledged meanwhile (on another
// link) are skipped.
void Proxy::gatherStored() {
    feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                               [](const Feed& feed) { return feed.session.expired(); }),
                feeds.end());
    if (feeds.empty())
        return;
    const std::size_t first = turn++ % feeds.size();
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        Feed& feed = feeds[(first + i) % feeds.size()];
        const auto session = feed.session.lock();
        const auto& store = session->unacknowledged();
        for (std::size_t i = store.indexOf(feed.next); i < store.size(); ++i) {
            if (!gather.add(store.at(i)))
                return;
            sending.push_back(store.at(i));
            feed.next = store.idAt(i) + 1;
        }
    }
}

void Proxy::onSent(const ErrorCode& error) {
    writing = false;
    if (error) {
        logLine("[Proxy ", localPort, "] onSent error: ", error.message());
        terminate();
        return;
    }
    // By identity: ping replies may have been put in front of the packets
    // that were in flight.
    std::size_t written = 0;
    for (std::size_t i = 0; i < ownSending; ++i) {
        auto entry = std::find(writeQueue.begin(), writeQueue.end(), sending[i]);
        if (entry != writeQueue.end()) {
            written += bounds::cost(sending[i]);
            writeQueue.erase(entry);
        }
    }
    queuedBytes -= written;
    charge.remove(written);
    sending.clear();
    ownSending = 0;
    if (!closed)
        write();
}

void Proxy::sendPing() {
    send(wire::makePacket(wire::pingReply()), true);
}

void Proxy::sendSessionEnd(std::uint32_t id) {
    logLine("[Proxy ", localPort, "] sendSessionEnd: ", id);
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
        if (heldBy.expired()) {
            resume();
        } else if (tcpState::ended(socket)) {
            logLine("[Proxy ", localPort, "] client closed the link while it was held back");
            draining = true;
            resume();
        } else if (Clock::now() - heldSince > bounds::kHeldLimit) {
            logLine("[Proxy ", localPort, "] held back for too long");
            terminate();
            return;
        } else {
            lastActivity = Clock::now();
        }
    }

    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
    if (idle > kIdleLimit) {
        logLine("[Proxy ", localPort, "] timeout");
        terminate();
        return;
    }
    timer.expires_after(kCheckInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->check(error); }));
}

std::size_t Proxy::heldBytes() const {
    return charge.bytes();
}

void Proxy::evict() {
    logLine("[Proxy ", localPort, "] evicted: memory budget exceeded, ", heldBytes(),
            " bytes queued");
    terminate();
}

// The first call gives back what the link holds: its queue (the write in
// flight keeps its own references), its read buffer (the link's last
// handler frees it), its place in its sessions' stores.
void Proxy::terminate() {
    logLine("[Proxy ", localPort, "] terminate");
    timer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
    if (closed)
        return;
    closed = true;
    charge.retire();
    writeQueue.clear();
    queuedBytes = 0;
    release();
    held = false;
    // The sessions it carried learn it now: one may have no live link left.
    std::vector<std::shared_ptr<Session>> carried;
    for (const auto& feed : feeds)
        if (auto session = feed.session.lock())
            carried.push_back(std::move(session));
    feeds.clear();
    for (const auto& session : carried)
        session->linkEnded();
}
