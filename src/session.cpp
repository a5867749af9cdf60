#include "bounds.h"
#include "budget.h"
#include "handler.h"
#include "log.h"
#include "server.h"
#include "tcp_state.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace asio = boost::asio;

namespace {
// Where a local-server frame lands in its packet buffer: its length field
// right behind the frame length and packet header of the tunnel frame that
// will carry it.
constexpr std::size_t kSizeOffset = wire::kLengthSize + wire::kHeaderSize;
// How often a session whose local read is held looks for the local server
// closing.
constexpr std::chrono::seconds kWatchInterval{1};
} // namespace

Session::Session(asio::io_context& ioContext, Strand& strand, std::uint32_t id,
                 std::uint32_t clientIp, std::string identity)
    : strand(strand), socket(ioContext), id(id), clientIp(clientIp), identity(std::move(identity)),
      timer(ioContext) {}

// May run on any worker thread once the last handler has let go. Our own
// entry has expired by now; a live entry under the same key belongs to a
// newer session and stays.
Session::~Session() {
    g_budget.remove(recvBytes + sentBytes);
    releaseDescriptor();
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(SessionRef{id, identity});
    if (entry != g_sessions.end() && entry->second.expired())
        g_sessions.erase(entry);
}

// --- links ---------------------------------------------------------------------

void Session::addProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", id, "] addProxy");
    for (auto entry = proxies.begin(); entry != proxies.end();) {
        auto link = entry->lock();
        if (!link) {
            entry = proxies.erase(entry);
            continue;
        }
        if (link == proxy)
            return;
        ++entry;
    }
    proxies.push_back(proxy);
    // Everything the client has not acknowledged yet, in order, then every
    // later frame, taken from sentPackets as the link drains.
    proxy->follow(shared_from_this());
}

void Session::removeProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", id, "] removeProxy");
    proxies.erase(std::remove_if(proxies.begin(), proxies.end(),
                                 [&](const std::weak_ptr<Proxy>& entry) {
                                     auto link = entry.lock();
                                     return !link || link == proxy;
                                 }),
                  proxies.end());
    proxy->unfollow(*this);
}

bool Session::hasLiveLink() {
    for (auto entry = proxies.begin(); entry != proxies.end();) {
        auto link = entry->lock();
        if (!link) {
            entry = proxies.erase(entry);
            continue;
        }
        if (link->isOpen())
            return true;
        ++entry;
    }
    return false;
}

void Session::evict() {
    logLine("[Session ", id, "] evicted: memory budget exceeded, ", heldBytes(), " bytes held");
    evicted = true;
    terminate();
}

// Links get the frames they have not sent yet, then the session end, unless
// the session is evicted: then the memory goes at once. The first call gives
// back the stores; the write in flight keeps its own references.
void Session::terminate() {
    // Frames already taken reach the local server before its connection ends.
    flushWrite();
    logLine("[Session ", id, "] terminate");
    for (const auto& entry : proxies)
        if (auto link = entry.lock())
            link->endSession(*this, !evicted);
    unregister();
    ErrorCode ignored;
    socket.close(ignored);
    timer.cancel();
    releaseDescriptor();
    if (!terminated) {
        terminated = true;
        g_budget.remove(recvBytes + sentBytes);
        recvQueue.clear();
        sentPackets.clear();
        recvBytes = sentBytes = 0;
    }

    // Nothing will drain the stores any more: let waiting links read on
    // (their packets are answered with session ends).
    resumeProxies();
    readHeld = false;
}

void Session::releaseDescriptor() {
    if (holdsDescriptor) {
        holdsDescriptor = false;
        --g_localConnections;
    }
}

void Session::unregister() {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(SessionRef{id, identity});
    if (entry == g_sessions.end())
        return;
    const std::weak_ptr<Session> self = weak_from_this();
    const bool ours = !entry->second.owner_before(self) && !self.owner_before(entry->second);
    if (ours || entry->second.expired())
        g_sessions.erase(entry);
}

// --- local server connection -----------------------------------------------------

void Session::start(std::uint16_t port) {
    if (!identity.empty())
        logLine("[Session ", id, "] client identity: ", logs::quoted(identity));
    logLine("[Session ", id, "] start, port: ", port);
    ++g_localConnections;
    holdsDescriptor = true;
    const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
    socket.async_connect(
        local, viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
            self->onConnect(error, port);
        }));
}

void Session::onConnect(const ErrorCode& error, std::uint16_t port) {
    // Ended while connecting (closing the socket cut the connect short, or
    // came just after it completed): nothing failed, and nothing is to follow.
    if (terminated)
        return;
    if (error) {
        errorLine("Can't establish connection with local server (port ", port, ")");
        return;
    }
    logLine("[Session ", id, "] connected to remote server");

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
        errorLine("[Session ", id, "] start error: ", failure.message());

    Packet preamble = wire::makePacket(wire::preamble(clientIp));
    asio::async_write(socket, asio::buffer(preamble->data(), preamble->size()),
                      viaStrand(strand, [self = shared_from_this(), port,
                                         preamble](const ErrorCode& error, std::size_t) {
                          self->onPreamble(error, port);
                      }));
}

void Session::onPreamble(const ErrorCode& error, std::uint16_t port) {
    if (terminated)
        return;
    if (error) {
        errorLine("Can't send real IP to local server (port ", port, ")");
        return;
    }
    connected = true;
    readSome();
    if (canDrain())
        write();
}

// --- upstream ------------------------------------------------------------------------

bool Session::onProxyPacket(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame,
                            bool force) {
    packetLine("[Session ", id, "] onProxyPacket, id: ", packetId, " (", recvQueue.next(),
               ") last: ", last, " (", nextSendId, ") size: ", frame.size);
    return offer(packetId, last, frame, force);
}

// A packet is taken when the store has room, and beyond it when it is the one
// the local server waits for (the store cannot drain without it), or when the
// local read waits for acknowledgements (they ride on these packets), up to
// the hard cap. Its acknowledgement counts whether it is taken or not.
bool Session::offer(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame, bool force) {
    // An acknowledgement of a frame this session never numbered comes from
    // the client of another session under the same id (one this process lost
    // in a restart, or one on another process): applied, it would make the
    // client drop our frames as copies of its old ones. Ended instead.
    if (!terminated && last >= nextSendId) {
        errorLine("[Session ", id, "] incarnation mismatch: acknowledgement ", last,
                  " beyond last sent packet ", nextSendId - 1);
        terminate();
        return true;
    }
    if (terminated || packetId < recvQueue.next())
        return true; // delivered already, or nowhere to go

    acknowledge(last);

    if (recvQueue.contains(packetId))
        return true; // a copy from another link is queued already
    const bool room =
        recvBytes < bounds::kSessionBytes || (readHeld && recvBytes < bounds::kSessionHardBytes);
    if (!force && !room && packetId != recvQueue.next())
        return false;

    // A write is in flight exactly when the first queued id is the id the local server waits for.
    const bool writing = canDrain();
    Packet data = wire::makePacket(frame.data, frame.size);
    recvQueue.insert(packetId, data);
    recvBytes += bounds::cost(data);
    g_budget.add(bounds::cost(data));
    if (packetId == recvQueue.next() && connected && !writing)
        writeDue = true;
    return true;
}

void Session::flushWrite() {
    if (!writeDue)
        return;
    writeDue = false;
    write();
}

void Session::holdProxy(const std::shared_ptr<Proxy>& proxy) {
    heldProxies.push_back(proxy);
}

// The store can drain by itself: the frame the local server waits for is in
// it (and being written or due to be, once connected).
bool Session::canDrain() const {
    return recvQueue.runLength() > 0;
}

// Every waiting link offers its packet again; those still not taken wait on.
void Session::resumeProxies() {
    auto waiting = std::move(heldProxies);
    heldProxies.clear();
    for (const auto& entry : waiting)
        if (auto link = entry.lock())
            link->resume();
}

// Writes the run of consecutive frames from recvQueue.next() on in one write; the
// local server sees them in id order.
void Session::write() {
    gather.clear();
    sending.clear();
    gather.addFrom(recvQueue.run(), sending);
    sendGathered(socket, gather,
                 viaStrand(strand, [self = shared_from_this()](const ErrorCode& error) {
                     self->onSent(error);
                 }));
}

void Session::onSent(const ErrorCode& error) {
    if (error) {
        logLine("[Session ", id, "] onSent error: ", error.message());
        terminate();
        return;
    }
    if (terminated)
        return;
    // The frames just written lead the queue, from recvQueue.next() on.
    for (std::size_t i = 0; i < sending.size(); ++i) {
        const Packet written = recvQueue.takeFirst();
        recvBytes -= bounds::cost(written);
        g_budget.remove(bounds::cost(written));
    }
    gather.clear();
    sending.clear();
    if (canDrain())
        write();
    // Waiting links read on once the store is below half its limit, or at
    // once when the store is stuck behind a gap: one of them may hold the
    // packet that fills it.
    if (!heldProxies.empty() && (recvBytes < bounds::kSessionBytes / 2 || !canDrain()))
        resumeProxies();
}

void Session::acknowledge(std::uint32_t last) {
    sentPackets.acknowledge(last, [this](const Packet& sent) {
        sentBytes -= bounds::cost(sent);
        g_budget.remove(bounds::cost(sent));
    });
    if (readHeld && sentBytes < bounds::kSessionBytes / 2) {
        readHeld = false;
        timer.cancel();
        // Frames read before the hold come first; posted, so that the link
        // whose packet brought the acknowledgement finishes its own work.
        asio::post(strand, [self = shared_from_this()] { self->resumeRead(); });
    }
}

// --- downstream ------------------------------------------------------------------------

// One read takes whatever the local server has sent; every complete frame in
// it is numbered, stored and fanned out before the next read.
void Session::readSome() {
    std::size_t need = 1;
    if (inbox.size() >= wire::kLengthSize)
        need = wire::kLengthSize + wire::readU16(inbox.data()) - inbox.size();
    socket.async_read_some(
        inbox.space(need),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onRead(error, n);
        }));
}

void Session::onRead(const ErrorCode& error, std::size_t n) {
    if (error) {
        // Named after the part of a frame the stream ended in.
        logLine("[Session ", id,
                inbox.size() >= wire::kLengthSize ? "] onPacket error: " : "] onHeader error: ",
                error.message());
        terminate();
        return;
    }
    if (terminated)
        return; // read just before the end: nowhere to go
    inbox.commit(n);
    if (!consumeFrames())
        return;
    inbox.settle();
    readSome();
}

// Frames read before a hold, then reading on.
void Session::resumeRead() {
    if (readHeld || terminated)
        return;
    if (consumeFrames())
        readSome();
}

// Each complete frame becomes a downstream data frame: the 14 header bytes of
// the tunnel frame, then the local-server frame unchanged. False when the
// session ended, or its read is held (the frames behind wait in the inbox).
bool Session::consumeFrames() {
    bool stored = false;
    bool goOn = true;
    while (inbox.size() >= wire::kLengthSize) {
        const std::size_t size = wire::readU16(inbox.data());
        if (size == 0 || size > wire::kMaxLocalPayload) {
            errorLine("[Session ", id, "] wrong packet size: ", size);
            terminate();
            return false;
        }
        if (inbox.size() < wire::kLengthSize + size)
            break;
        if (nextSendId == wire::kSessionEndId) {
            // The next id would read as a session end on the client side.
            errorLine("[Session ", id, "] downstream packet ids exhausted");
            terminate();
            return false;
        }
        auto bytes = wire::PacketBuffer::make(kSizeOffset + wire::kLengthSize + size);
        std::memcpy(bytes->data() + kSizeOffset, inbox.data(), wire::kLengthSize + size);
        inbox.consume(wire::kLengthSize + size);
        const std::uint32_t packetId = nextSendId++;
        wire::writeDataHeader(bytes->data(), id, packetId, recvQueue.next() - 1);
        Packet packet = std::move(bytes);
        sentBytes += bounds::cost(packet);
        g_budget.add(bounds::cost(packet));
        sentPackets.push(std::move(packet));
        stored = true;
        // The client has too much unacknowledged: the local server waits (TCP
        // backpressure) until acknowledgements bring the store below half
        // the limit.
        if (sentBytes >= bounds::kSessionBytes && !draining) {
            goOn = false;
            break;
        }
    }
    if (stored)
        fanOut();
    if (!goOn && !terminated)
        holdRead();
    return goOn && !terminated;
}

// Every link of the session takes the new frames as its client reads.
void Session::fanOut() {
    for (auto entry = proxies.begin(); entry != proxies.end();) {
        if (auto link = entry->lock()) {
            link->sendStored();
            ++entry;
        } else {
            entry = proxies.erase(entry);
        }
    }
}

// While the read waits for acknowledgements, the links must go on reading:
// the acknowledgements ride on their packets.
void Session::holdRead() {
    readHeld = true;
    watchLocal();
    resumeProxies();
}

// The timer's handler owns the session while no read does.
void Session::watchLocal() {
    timer.expires_after(kWatchInterval);
    timer.async_wait(viaStrand(
        strand, [self = shared_from_this()](const ErrorCode& error) { self->onWatch(error); }));
}

// The local server's end of stream waits behind the frames not read (and,
// behind a full receive window, in its own send queue); its socket's state
// shows it. Then everything it sent is read, whatever the limit, and the end
// of stream ends the session as usual.
void Session::onWatch(const ErrorCode& error) {
    if (error || !readHeld || terminated)
        return;
    if (!tcpState::ended(socket) && !tcpState::peerClosed(socket)) {
        watchLocal();
        return;
    }
    draining = true;
    readHeld = false;
    resumeRead();
}
