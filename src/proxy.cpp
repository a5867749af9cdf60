#include "bounds.h"
#include "handler.h"
#include "log.h"
#include "server.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
Proxy::~Proxy() = default;

void Proxy::start() {
    lastActivity = Clock::now();
    check(ErrorCode());
    readHeader();
}

// --- intake ------------------------------------------------------------------

void Proxy::readHeader() {
    asio::async_read(
        socket, asio::buffer(buffer.data(), wire::kLengthSize),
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
        if (buffer[0] != 0x0D || buffer[1] != 0x0A) {
            logLine("[Proxy ", localPort, "] onHeader, connection not from haproxy");
            terminate();
            return;
        }
        awaitingProxyHeader = false;
        // The rest of the fixed part lands behind the two bytes already read,
        // so the whole 16-byte header can be checked in place.
        asio::async_read(
            socket,
            asio::buffer(buffer.data() + wire::kLengthSize,
                         wire::kProxyFixedSize - wire::kLengthSize),
            viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
                self->onProxyHeaderStart(error, n);
            }));
        return;
    }

    const std::size_t length = wire::readU16(buffer.data());
    if (length < wire::kMinPacket) {
        logLine("[Proxy ", localPort, "] onHeader invalid size: ", length);
        terminate();
        return;
    }
    asio::async_read(
        socket, asio::buffer(buffer.data(), length),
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
    const std::string problem = wire::parseProxyFixed(buffer.data(), proxyHeader);
    if (!problem.empty()) {
        logLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
        terminate();
        return;
    }
    // Addresses and any TLVs: read exactly what the header announces, so the
    // first frame starts right behind it.
    asio::async_read(
        socket, asio::buffer(buffer.data(), proxyHeader.length),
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
        const std::string problem = wire::parseProxyAddresses(proxyHeader, buffer.data(), clientIp);
        if (!problem.empty()) {
            logLine("[Proxy ", localPort, "] onProxyHeader, ", problem);
            terminate();
            return;
        }
    }
    readHeader();
}

// --- dispatch ----------------------------------------------------------------

// Everything needed from the packet is taken out of `buffer` before
// readHeader(): the next length read reuses the buffer from its first byte.
void Proxy::onPacket(const ErrorCode& error, std::size_t n) {
    if (error || n < wire::kMinPacket) {
        logLine("[Proxy ", localPort, "] onPacket error: ", error.message());
        terminate();
        return;
    }
    lastActivity = Clock::now();

    const wire::PacketHeader header = wire::readPacketHeader(buffer.data());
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
        logLine("[Proxy ", localPort, "] creating new session: ", header.sessionId);
        localPort = static_cast<std::uint16_t>(header.last);
        session = std::make_shared<Session>(ioContext, strand, header.sessionId, clientIp);
        session->start(localPort);
        {
            std::lock_guard<std::mutex> lock(g_sessionsLock);
            g_sessions[header.sessionId] = session;
        }
        readHeader();
        session->addProxy(shared_from_this());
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
            n >= wire::kDataHeaderSize ? wire::readU16(buffer.data() + wire::kHeaderSize) : 0;
        if (n < wire::kDataHeaderSize || size > n - wire::kDataHeaderSize) {
            logLine("[Proxy ", localPort, "] onPacket, session ", header.sessionId, ": data size ",
                    n < wire::kDataHeaderSize ? std::string("missing") : std::to_string(size),
                    " beyond frame length ", n);
            terminate();
            return;
        }
        const std::uint8_t* frame = buffer.data() + wire::kHeaderSize;
        Packet data = std::make_shared<wire::Bytes>(frame, frame + wire::kLengthSize + size);
        if (session->onProxyPacket(header.packetId, header.last, data))
            hold(session);
        else
            readHeader();
        break;
    }
    }
}

void Proxy::hold(const std::shared_ptr<Session>& session) {
    held = true;
    heldBy = session;
    session->holdProxy(shared_from_this());
}

void Proxy::resume() {
    if (!held)
        return;
    held = false;
    heldBy.reset();
    lastActivity = Clock::now();
    if (socket.is_open())
        readHeader();
}

// --- output ------------------------------------------------------------------

void Proxy::send(const Packet& packet, bool front) {
    const bool idle = writeQueue.empty();
    if (front)
        writeQueue.push_front(packet);
    else
        writeQueue.push_back(packet);
    queuedBytes += bounds::cost(packet);
    if (idle)
        write();

    if (queuedBytes > bounds::kLinkQueueBytes && socket.is_open()) {
        logLine("[Proxy ", localPort, "] client not reading, write queue over limit: ", queuedBytes,
                " bytes queued");
        terminate();
    }
}

// One write in flight, carrying the frames at the front of the queue; a ping
// reply put in front waits for at most this write.
void Proxy::write() {
    sending.clear();
    gather.clear();
    for (const Packet& packet : writeQueue) {
        if (!gather.add(packet))
            break;
        sending.push_back(packet);
    }
    asio::async_write(
        socket, gather.buffers(),
        viaStrand(strand, [self = shared_from_this()](const ErrorCode& error, std::size_t n) {
            self->onSent(error, n);
        }));
}

void Proxy::onSent(const ErrorCode& error, std::size_t) {
    if (error) {
        logLine("[Proxy ", localPort, "] onSent error: ", error.message());
        terminate();
        return;
    }
    // By identity: ping replies may have been put in front of the frames
    // that were in flight.
    for (const Packet& packet : sending) {
        auto written = std::find(writeQueue.begin(), writeQueue.end(), packet);
        if (written != writeQueue.end()) {
            queuedBytes -= bounds::cost(packet);
            writeQueue.erase(written);
        }
    }
    sending.clear();
    if (!writeQueue.empty())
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
    if (error)
        return;

    if (held) {
        // Silence while the server itself holds the link back is not idleness.
        // A session that went away without releasing the link (its local
        // connection failed) releases it here.
        if (heldBy.expired()) {
            resume();
        } else if (closedByClient()) {
            logLine("[Proxy ", localPort, "] client closed the link while it was held back");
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

// A held link is not read, so a close would go unseen behind the data still
// buffered; the connection's TCP state shows it all the same.
bool Proxy::closedByClient() {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

void Proxy::terminate() {
    logLine("[Proxy ", localPort, "] terminate");
    timer.cancel();
    ErrorCode ignored;
    socket.close(ignored);
}
