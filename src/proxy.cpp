#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "log.h"
#include "server.h"
#include "tcp_state.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A link on which no complete packet arrives for longer than this is closed.
constexpr std::chrono::milliseconds kIdleLimit{10000};
constexpr std::chrono::seconds kCheckInterval{1};
} // namespace

Proxy::Proxy(tcp::socket socket, asio::io_context& ioContext, Strand& strand)
    : ioContext(ioContext), strand(strand), timer(ioContext), socket(std::move(socket)) {}

// The members close the socket, cancel the timer and release the queued
// packets, which live on in the sessions and other links that hold them.
Proxy::~Proxy() {
    g_budget.remove(heldBytes());
    std::lock_guard<std::mutex> lock(g_proxiesLock);
    g_proxies.erase(this);
}

void Proxy::start() {
    {
        std::lock_guard<std::mutex> lock(g_proxiesLock);
        g_proxies[this] = weak_from_this();
    }
    lastActivity = Clock::now();
    check(ErrorCode());
    readHeader();
}

// --- intake ------------------------------------------------------------------

void Proxy::readHeader() {
    asio::async_read(
        socket, asio::buffer(head.data(), wire::kLengthSize),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onHeader(error, n);
        }));
}

void Proxy::onHeader(const ErrorCode& error, std::size_t n) {
    if (error || n != wire::kLengthSize) {
        logLine("[Proxy ", localPort, "] onHeader error: ", error.message());
        terminate();
        return;
    }

    if (awaitingProxyHeader) {
        if (head[0] != 0x0D || head[1] != 0x0A) {
            logLine("[Proxy ", localPort, "] onHeader, connection not from haproxy");
            terminate();
            return;
        }
        awaitingProxyHeader = false;
        // The rest of the fixed part lands behind the two bytes already read,
        // so the whole 16-byte header can be checked in place.
        asio::async_read(
            socket,
            asio::buffer(head.data() + wire::kLengthSize,
                         wire::kProxyFixedSize - wire::kLengthSize),
            viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
                self->onProxyHeaderStart(error, n);
            }));
        return;
    }

    const std::size_t length = wire::readU16(head.data());
    if (length < wire::kMinPacket) {
        logLine("[Proxy ", localPort, "] onHeader invalid size: ", length);
        terminate();
        return;
    }
    body.resize(length);
    asio::async_read(
        socket, asio::buffer(body),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onPacket(error, n);
        }));
}

void Proxy::onProxyHeaderStart(const ErrorCode& error, std::size_t) {
    if (error) {
        logLine("[Proxy ", localPort, "] onProxyHeader error: ", error.message());
        terminate();
        return;
    }
    const std::string problem = wire::parseProxyFixed(head.data(), proxyHeader);
    if (!problem.empty()) {
        logLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
        terminate();
        return;
    }
    // Addresses and any TLVs: read exactly what the header announces, so the
    // first frame starts right behind it.
    body.resize(proxyHeader.length);
    asio::async_read(
        socket, asio::buffer(body),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onProxyHeader(error, n);
        }));
}

void Proxy::onProxyHeader(const ErrorCode& error, std::size_t) {
    if (error) {
        logLine("[Proxy ", localPort, "] onProxyHeader error: ", error.message());
        terminate();
        return;
    }

    if (proxyHeader.command == wire::kProxyCommandLocal) {
        // A load balancer's own connection (health check): no client behind
        // it, so the address is the connection's own peer.
        ErrorCode ignored;
        const auto peer = socket.remote_endpoint(ignored);
        clientIp = !ignored && peer.address().is_v4()
                       ? wire::clientIpFromBytes(peer.address().to_v4().to_bytes().data())
                       : 0;
    } else {
        const std::string problem = wire::parseProxyAddresses(proxyHeader, body.data(), clientIp);
        if (!problem.empty()) {
            logLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
            terminate();
            return;
        }
    }
    releaseBody();
    readHeader();
}

// A frame's buffer outlives it only when small: a link that once carried a
// large frame does not keep its size.
void Proxy::releaseBody() {
    if (body.capacity() > bounds::kKeptBufferBytes)
        wire::Bytes().swap(body);
}

// --- dispatch ----------------------------------------------------------------

void Proxy::onPacket(const ErrorCode& error, std::size_t n) {
    if (error || n < wire::kMinPacket) {
        logLine("[Proxy ", localPort, "] onPacket error: ", error.message());
        terminate();
        return;
    }
    lastActivity = Clock::now();
    dispatch(n);
    releaseBody();
}

// Everything needed from the packet is taken out of `body` before the next
// read is started: that read reuses it.
void Proxy::dispatch(std::size_t n) {
    const wire::PacketHeader header = wire::readPacketHeader(body.data());
    const wire::Kind kind = wire::classify(header);
    if (kind == wire::Kind::Ping) {
        readHeader();
        sendPing();
        return;
    }

    bool registered;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        auto entry = g_sessions.find(header.sessionId);
        registered = entry != g_sessions.end();
        if (registered)
            session = entry->second.lock();
    }

    if (registered && !session) {
        readHeader();
        sendSessionEnd(header.sessionId);
        return;
    }

    if (!registered) {
        if (kind != wire::Kind::Open) {
            readHeader();
            sendSessionEnd(header.sessionId);
            return;
        }
        openSession(header.sessionId, static_cast<std::uint16_t>(header.last));
        return;
    }

    switch (kind) {
    case wire::Kind::Open:
        readHeader();
        session->addProxy(shared_from_this());
        break;
    case wire::Kind::Leave:
        readHeader();
        session->removeProxy(shared_from_this());
        break;
    default: {
        // The size field and payload form one local-server frame; never take
        // more than the frame holds.
        const std::size_t size =
            n >= wire::kDataHeaderSize ? wire::readU16(body.data() + wire::kHeaderSize) : 0;
        if (n < wire::kDataHeaderSize || size > n - wire::kDataHeaderSize) {
            logLine("[Proxy ", localPort, "] onPacket, session ", header.sessionId, ": data size ",
                    n < wire::kDataHeaderSize ? std::string("missing") : std::to_string(size),
                    " beyond frame length ", n);
            terminate();
            return;
        }
        const std::uint8_t* frame = body.data() + wire::kHeaderSize;
        Packet data = std::make_shared<wire::Bytes>(frame, frame + wire::kLengthSize + size);
        if (session->onProxyPacket(header.packetId, header.last, data, draining))
            readHeader();
        else
            hold(session, header.sessionId, header.packetId, header.last, std::move(data));
        break;
    }
    }
}

// A new session costs a local connection and memory: past either share it is
// refused like an ended one, and the sessions already open go on.
void Proxy::openSession(std::uint32_t id, std::uint16_t port) {
    const char* refusal = !g_budget.admitsSessions()                    ? "memory budget reached"
                          : g_localConnections.load() >= g_sessionSlots ? "descriptor limit reached"
                                                                        : nullptr;
    if (refusal) {
        logLine("[Proxy ", localPort, "] ", refusal, ", refusing session ", id);
        readHeader();
        sendSessionEnd(id);
        return;
    }
    logLine("[Proxy ", localPort, "] creating new session: ", id);
    localPort = port;
    auto session = std::make_shared<Session>(ioContext, strand, id, clientIp);
    session->start(localPort);
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        g_sessions[id] = session;
    }
    readHeader();
    session->addProxy(shared_from_this());
}

// --- upstream backpressure ---------------------------------------------------------

// The session cannot take this packet yet. The link keeps it and reads
// nothing more (the client feels TCP backpressure) until the session offers
// the turn again. Its acknowledgement has been applied already.
void Proxy::hold(const std::shared_ptr<Session>& session, std::uint32_t id, std::uint32_t packetId,
                 std::uint32_t last, Packet data) {
    if (!parked.data) {
        parked = Parked{id, packetId, last, std::move(data)};
        g_budget.add(bounds::cost(parked.data));
    }
    if (heldSince == Clock::time_point())
        heldSince = Clock::now();
    held = true;
    heldBy = session;
    session->holdProxy(shared_from_this());
}

void Proxy::resume() {
    if (!held)
        return;
    held = false;
    auto session = heldBy.lock();
    heldBy.reset();
    if (closed)
        return;
    if (session && !session->ended()) {
        if (!session->offer(parked.packetId, parked.last, parked.data, draining)) {
            hold(session, parked.sessionId, parked.packetId, parked.last, parked.data);
            return;
        }
    } else {
        // The session ended while the packet waited: answered like any packet
        // for an ended session.
        sendSessionEnd(parked.sessionId);
    }
    unpark();
    lastActivity = Clock::now();
    readHeader();
}

void Proxy::unpark() {
    if (parked.data)
        g_budget.remove(bounds::cost(parked.data));
    parked = Parked{};
    heldSince = Clock::time_point();
}

// --- output ------------------------------------------------------------------

void Proxy::send(const Packet& packet, bool front) {
    if (closed)
        return;
    if (front)
        writeQueue.push_front(packet);
    else
        writeQueue.push_back(packet);
    queuedBytes += bounds::cost(packet);
    g_budget.add(bounds::cost(packet));
    if (!writing)
        write();

    if (queuedBytes > bounds::kLinkQueueBytes) {
        logLine("[Proxy ", localPort, "] client not reading, write queue over limit: ", queuedBytes,
                " bytes queued");
        terminate();
    }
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
    auto feed = feedOf(session);
    if (feed != feeds.end()) {
        if (keepUnsent && !closed) {
            const auto& store = session.unacknowledged();
            for (auto frame = store.lower_bound(feed->next); frame != store.end(); ++frame) {
                writeQueue.push_back(frame->second);
                queuedBytes += bounds::cost(frame->second);
                g_budget.add(bounds::cost(frame->second));
            }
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
    for (const Packet& packet : writeQueue) {
        if (!gather.add(packet))
            break;
        sending.push_back(packet);
    }
    ownSending = sending.size();
    gatherStored();
    if (sending.empty()) {
        writing = false;
        return;
    }
    writing = true;
    asio::async_write(
        socket, gather.buffers(),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onSent(error, n);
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
        for (auto frame = store.lower_bound(feed.next); frame != store.end(); ++frame) {
            if (!gather.add(frame->second))
                return;
            sending.push_back(frame->second);
            feed.next = frame->first + 1;
        }
    }
}

void Proxy::onSent(const ErrorCode& error, std::size_t) {
    writing = false;
    if (error) {
        logLine("[Proxy ", localPort, "] onSent error: ", error.message());
        terminate();
        return;
    }
    // By identity: ping replies may have been put in front of the packets
    // that were in flight.
    for (std::size_t i = 0; i < ownSending; ++i) {
        auto written = std::find(writeQueue.begin(), writeQueue.end(), sending[i]);
        if (written != writeQueue.end()) {
            queuedBytes -= bounds::cost(sending[i]);
            g_budget.remove(bounds::cost(sending[i]));
            writeQueue.erase(written);
        }
    }
    sending.clear();
    ownSending = 0;
    if (!closed)
        write();
}

void Proxy::sendPing() {
    send(std::make_shared<wire::Bytes>(wire::pingReply()), true);
}

void Proxy::sendSessionEnd(std::uint32_t id) {
    logLine("[Proxy ", localPort, "] sendSessionEnd: ", id);
    send(std::make_shared<wire::Bytes>(wire::sessionEnd(id)), false);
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
    return queuedBytes + (parked.data ? bounds::cost(parked.data) : 0);
}

void Proxy::evict() {
    logLine("[Proxy ", localPort, "] evicted: memory budget exceeded, ", heldBytes(),
            " bytes queued");
    terminate();
}

// The first call gives back what the link holds: its queue (the write in
// flight keeps its own references), its parked packet, its place in its
// sessions' stores.
void Proxy::terminate() {
    logLine("[Proxy ", localPort, "] terminate");
    timer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
    if (closed)
        return;
    closed = true;
    g_budget.remove(queuedBytes);
    writeQueue.clear();
    queuedBytes = 0;
    unpark();
    held = false;
    feeds.clear();
}
