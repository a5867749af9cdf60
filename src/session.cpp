#include "bounds.h"
#include "handler.h"
#include "log.h"
#include "server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace {
// Where a local-server frame lands in `buffer`: its length field right behind
// the frame length and packet header of the tunnel frame that will carry it,
// its payload behind that.
constexpr std::size_t kSizeOffset = wire::kLengthSize + wire::kHeaderSize;
constexpr std::size_t kPayloadOffset = kSizeOffset + wire::kLengthSize;
} // namespace

Session::Session(asio::io_context& ioContext, Strand& strand, std::uint32_t id,
                 std::uint32_t clientIp)
    : ioContext(ioContext), strand(strand), socket(ioContext), id(id), clientIp(clientIp) {}

// May run on any worker thread once the last handler has let go. Our own
// entry has expired by now; a live entry under the same id belongs to a newer
// session and stays.
Session::~Session() {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(id);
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
    // Everything the client has not acknowledged yet, in order.
    for (const auto& sent : sentPackets)
        proxy->send(sent.second, false);
}

void Session::removeProxy(const std::shared_ptr<Proxy>& proxy) {
    logLine("[Session ", id, "] removeProxy");
    proxies.erase(std::remove_if(proxies.begin(), proxies.end(),
                                 [&](const std::weak_ptr<Proxy>& entry) {
                                     auto link = entry.lock();
                                     return !link || link == proxy;
                                 }),
                  proxies.end());
}

void Session::terminate() {
    logLine("[Session ", id, "] terminate");
    for (const auto& entry : proxies)
        if (auto link = entry.lock())
            link->sendSessionEnd(id);
    unregister();
    ErrorCode ignored;
    socket.close(ignored);

    // Nothing will drain the stores any more: let waiting links read on
    // (their next packet is answered with a session end) and drop the hold
    // that kept the session alive while its local read was paused.
    resumeProxies();
    readHeld = false;
    keepAlive.reset();
}

void Session::unregister() {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    auto entry = g_sessions.find(id);
    if (entry == g_sessions.end())
        return;
    const std::weak_ptr<Session> self = weak_from_this();
    const bool ours = !entry->second.owner_before(self) && !self.owner_before(entry->second);
    if (ours || entry->second.expired())
        g_sessions.erase(entry);
}

// --- local server connection -----------------------------------------------------

void Session::start(std::uint16_t port) {
    logLine("[Session ", id, "] start, port: ", port);
    const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
    socket.async_connect(
        local, viaStrand(strand, [self = shared_from_this(), port](const ErrorCode& error) {
            self->onConnect(error, port);
        }));
}

void Session::onConnect(const ErrorCode& error, std::uint16_t port) {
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
        logLine("[Session ", id, "] start error: ", failure.message());

    Packet preamble = std::make_shared<wire::Bytes>(wire::preamble(clientIp));
    asio::async_write(socket, asio::buffer(*preamble),
                      viaStrand(strand, [self = shared_from_this(), port,
                                         preamble](const ErrorCode& error, std::size_t) {
                          self->onPreamble(error, port);
                      }));
}

void Session::onPreamble(const ErrorCode& error, std::uint16_t port) {
    if (error) {
        errorLine("Can't send real IP to local server (port ", port, ")");
        return;
    }
    connected = true;
    readHeader();
    if (!recvQueue.empty() && recvQueue.begin()->first == nextRecvId)
        write();
}

// --- upstream ------------------------------------------------------------------------

bool Session::onProxyPacket(std::uint32_t packetId, std::uint32_t last, const Packet& data) {
    logLine("[Session ", id, "] onProxyPacket, id: ", packetId, " (", nextRecvId, ") last: ", last,
            " (", nextSendId, ") size: ", data->size());
    if (packetId < nextRecvId)
        return false; // delivered already

    acknowledge(last);

    // A write is in flight exactly when the first queued id is nextRecvId.
    const bool writing = !recvQueue.empty() && recvQueue.begin()->first == nextRecvId;
    if (!recvQueue.emplace(packetId, data).second)
        return false; // a copy from another link is queued already
    recvBytes += bounds::cost(data);
    if (packetId == nextRecvId && connected && !writing)
        write();
    return recvBytes >= bounds::kSessionBytes;
}

void Session::holdProxy(const std::shared_ptr<Proxy>& proxy) {
    heldProxies.push_back(proxy);
}

void Session::resumeProxies() {
    auto waiting = std::move(heldProxies);
    heldProxies.clear();
    for (const auto& entry : waiting)
        if (auto link = entry.lock())
            link->resume();
}

// Writes the run of consecutive frames from nextRecvId on in one write; the
// local server sees them in id order.
void Session::write() {
    gather.clear();
    std::uint32_t expected = nextRecvId;
    for (auto entry = recvQueue.begin(); entry != recvQueue.end() && entry->first == expected;
         ++entry, ++expected)
        if (!gather.add(entry->second))
            break;
    asio::async_write(
        socket, gather.buffers(),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onSent(error, n);
        }));
}

void Session::onSent(const ErrorCode& error, std::size_t) {
    if (error) {
        logLine("[Session ", id, "] onSent error: ", error.message());
        terminate();
        return;
    }
    // The frames just written lead the queue, from nextRecvId on.
    for (std::size_t i = 0; i < gather.size(); ++i) {
        auto written = recvQueue.begin();
        recvBytes -= bounds::cost(written->second);
        recvQueue.erase(written);
        ++nextRecvId;
    }
    gather.clear();
    if (!recvQueue.empty() && recvQueue.begin()->first == nextRecvId)
        write();
    if (!heldProxies.empty() && recvBytes < bounds::kSessionBytes / 2)
        resumeProxies();
}

void Session::acknowledge(std::uint32_t last) {
    for (auto sent = sentPackets.begin(); sent != sentPackets.end() && sent->first <= last;) {
        sentBytes -= bounds::cost(sent->second);
        sent = sentPackets.erase(sent);
    }
    if (readHeld && sentBytes < bounds::kSessionBytes / 2) {
        readHeld = false;
        readHeader();
        keepAlive.reset(); // the read now owns the session
    }
}

// --- downstream ------------------------------------------------------------------------

// The local-server frame is read straight into place behind the 14 header
// bytes of the tunnel frame that will carry it.
void Session::readHeader() {
    asio::async_read(
        socket, asio::buffer(buffer.data() + kSizeOffset, wire::kLengthSize),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onHeader(error, n);
        }));
}

void Session::onHeader(const ErrorCode& error, std::size_t n) {
    if (error || n != wire::kLengthSize) {
        logLine("[Session ", id, "] onHeader error: ", error.message());
        terminate();
        return;
    }
    const std::size_t size = wire::readU16(buffer.data() + kSizeOffset);
    if (size == 0 || size > wire::kMaxLocalPayload) {
        logLine("[Session ", id, "] wrong packet size: ", size);
        terminate();
        return;
    }
    asio::async_read(
        socket, asio::buffer(buffer.data() + kPayloadOffset, size),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onPacket(error, n);
        }));
}

void Session::onPacket(const ErrorCode& error, std::size_t) {
    if (error) {
        logLine("[Session ", id, "] onPacket error: ", error.message());
        terminate();
        return;
    }
    if (nextSendId == wire::kSessionEndId) {
        // The next id would read as a session end on the client side.
        logLine("[Session ", id, "] downstream packet ids exhausted");
        terminate();
        return;
    }

    const std::size_t size = wire::readU16(buffer.data() + kSizeOffset);
    const std::uint32_t packetId = nextSendId++;
    wire::writeDataHeader(buffer.data(), id, packetId, nextRecvId - 1);
    Packet packet =
        std::make_shared<wire::Bytes>(buffer.data(), buffer.data() + kPayloadOffset + size);
    sentPackets.emplace(packetId, packet);
    sentBytes += bounds::cost(packet);

    // Read the next frame before fanning this one out, unless the client has
    // too much unacknowledged: then the local server waits (TCP backpressure)
    // until acknowledgements bring the store below half the limit.
    if (sentBytes >= bounds::kSessionBytes) {
        readHeld = true;
        keepAlive = shared_from_this();
    } else {
        readHeader();
    }

    for (auto entry = proxies.begin(); entry != proxies.end();) {
        if (auto link = entry->lock()) {
            link->send(packet, false);
            ++entry;
        } else {
            entry = proxies.erase(entry);
        }
    }
}
