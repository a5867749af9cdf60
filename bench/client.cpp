/*
 * Runs one echo conversation over non-blocking sockets and compares what comes back with what was
 * sent. Requests are only appended to output buffers; step() then writes them, waits in poll and
 * lets drain() pass received bytes to parse(), which advances the counters that pumpUntil()
 * watches. Callers connect first, queue and pump requests next, and finish last, because queueing
 * a plain request uses the first link directly. A false return means the conversation has failed,
 * and the first recorded message says why.
 */
#include "client.h"
#include "proxy_header.h"

#include "frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// Four times 65536 bytes. The largest frame takes 2 + 65535 bytes, so after drain() has moved an
// incomplete frame to the front there is still ample room for recv.
constexpr std::size_t kInCapacity = 4 * 65536;
// Gives each client its own stream number and so its own payload sequence. It is a plain counter,
// so clients must not be constructed concurrently.
std::uint64_t g_nextStream = 1;

} // namespace

// One socket with its buffers. Unsent bytes run from outStart to the end of out, unparsed bytes
// from inStart to inEnd; consuming data moves the start index instead of shifting the buffer.
struct Client::Link {
    int fd = -1;
    Bytes out;
    std::size_t outStart = 0;
    Bytes in = Bytes(kInCapacity);
    std::size_t inStart = 0, inEnd = 0;
    // Counted by parse(); connect() waits until it is above zero on each link.
    int pingReplies = 0;
    // Set by parse() when the session-end packet arrives; finish() waits for it.
    bool sessionEnded = false;
};

Client::Client(const Options& o) : options(o), stream(g_nextStream++) {}

// finish() sets the descriptors to -1, so this closes only what an unfinished conversation left
// open.
Client::~Client() {
    for (auto& link : links)
        if (link->fd >= 0)
            ::close(link->fd);
}

const std::vector<int>& Client::sockets() const {
    return fds;
}

// Keeps the first message, so the cause nearest the failure survives when callers further up
// report again. It returns false so that a caller can fail and return in one statement.
bool Client::fail(const std::string& message) {
    if (failure.empty())
        failure = message;
    return false;
}

// The sockets are switched to non-blocking only after the blocking connect; drain() reads until
// the socket is empty and would hang otherwise. The deadline bounds the session opening, not the
// connects.
bool Client::connect(Clock::time_point deadline) {
    const int count = options.tunnel ? options.links : 1;
    for (int i = 0; i < count; ++i) {
        auto link = std::make_unique<Link>();
        const std::string source =
            static_cast<std::size_t>(i) < options.sources.size() ? options.sources[i] : "";
        const std::string destination = static_cast<std::size_t>(i) < options.destinations.size()
                                            ? options.destinations[i]
                                            : "";
        link->fd = connectLoopback(options.port, source, options.protocol, destination);
        if (link->fd < 0)
            return fail("connect to port " + std::to_string(options.port) + ": " +
                        std::strerror(errno));
        setNonBlocking(link->fd);
        fds.push_back(link->fd);
        links.push_back(std::move(link));
    }
    if (!options.tunnel)
        return true;
    for (auto& link : links) {
        // The PROXY header must be the first bytes on the connection, so it goes ahead of the open
        // packet. Its addresses and source port are fixed values, not read from the socket.
        if (options.proxyHeader) {
            const auto header =
                wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, options.port);
            link->out.insert(link->out.end(), header.begin(), header.end());
        }
        const auto open = wire::openFrame(options.sessionId, options.appPort);
        const auto ping = wire::pingFrame();
        link->out.insert(link->out.end(), open.begin(), open.end());
        link->out.insert(link->out.end(), ping.begin(), ping.end());
    }
    while (std::any_of(links.begin(), links.end(),
                       [](const auto& link) { return link->pingReplies == 0; }))
        if (!step(deadline))
            return fail("opening session " + std::to_string(options.sessionId) + ": " + failure);
    return true;
}

// After an earlier failure the goodbye is skipped and the sockets are just closed. The quit byte
// travels as an ordinary data packet with its own id, but it is not counted in sentCount, since no
// echo of it is expected.
bool Client::finish(Clock::time_point deadline) {
    bool ok = failure.empty();
    if (ok && options.tunnel) {
        // Set before the quit byte is queued, because parse() treats a session end as a failure
        // while this is false.
        finishing = true;
        const std::uint8_t quit = kQuitByte;
        queueTunnelPayload(&quit, 1);
        while (ok && std::any_of(links.begin(), links.end(),
                                 [](const auto& link) { return !link->sessionEnded; }))
            ok = step(deadline);
        if (!ok)
            fail("waiting for the end of session " + std::to_string(options.sessionId));
    }
    for (auto& link : links) {
        ::close(link->fd);
        // Keeps the destructor from closing a descriptor number that may already belong to
        // something else.
        link->fd = -1;
    }
    fds.clear();
    return ok;
}

// Puts the same packet, under one id, on each link. The acknowledgement is nextDown - 1: after
// three downstream packets nextDown is 4 and the header carries 3.
void Client::queueTunnelPayload(const std::uint8_t* payload, std::size_t size) {
    const std::uint32_t id = nextUp++;
    for (auto& link : links) {
        Bytes& out = link->out;
        const std::size_t at = out.size();
        out.resize(at + wire::kLengthSize + wire::kDataHeaderSize + size);
        // Taken after the resize, which may move the buffer.
        std::uint8_t* frame = out.data() + at;
        wire::writeU16(frame + wire::kLengthSize + wire::kHeaderSize,
                       static_cast<std::uint16_t>(size));
        std::memcpy(frame + wire::kLengthSize + wire::kDataHeaderSize, payload, size);
        wire::writeDataHeader(frame, options.sessionId, id, nextDown - 1);
    }
}

// sentCount is also the payload's sequence number; checkPayload() rebuilds the expected bytes from
// receivedCount in the same way. It counts requests queued, not yet necessarily written.
void Client::queueRequest() {
    const std::uint8_t* payload = payloadFor(stream, sentCount);
    ++sentCount;
    if (options.tunnel) {
        queueTunnelPayload(payload, options.payloadSize);
        return;
    }
    Bytes& out = links[0]->out;
    const std::size_t at = out.size();
    out.resize(at + 2 + options.payloadSize);
    wire::writeU16(out.data() + at, static_cast<std::uint16_t>(options.payloadSize));
    std::memcpy(out.data() + at + 2, payload, options.payloadSize);
}

bool Client::wantsWrite() const {
    return std::any_of(links.begin(), links.end(),
                       [](const auto& link) { return link->outStart < link->out.size(); });
}

// A full socket is not a failure: the rest stays in out and true is returned, so wantsWrite()
// tells whether bytes remain.
bool Client::flush() {
    for (auto& link : links) {
        while (link->outStart < link->out.size()) {
            ssize_t n = ::send(link->fd, link->out.data() + link->outStart,
                               link->out.size() - link->outStart, MSG_NOSIGNAL);
            if (n < 0) {
                // Leaves only this link's loop, so one full link does not hold back the others.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR)
                    continue;
                return fail(std::string("send: ") + std::strerror(errno));
            }
            link->outStart += static_cast<std::size_t>(n);
        }
        if (link->outStart == link->out.size()) {
            link->out.clear();
            link->outStart = 0;
        } else if (link->outStart > (1u << 20)) {
            // Drops the sent part once it exceeds 1 MiB, so a buffer that is never quite emptied
            // does not keep growing. Smaller prefixes stay, since erasing shifts all the unsent
            // bytes.
            link->out.erase(link->out.begin(),
                            link->out.begin() + static_cast<std::ptrdiff_t>(link->outStart));
            link->outStart = 0;
        }
    }
    return true;
}

bool Client::drain() {
    for (auto& link : links) {
        for (;;) {
            // Makes room for a whole frame before reading. With inStart 199000 and inEnd 200000
            // only 62144 bytes are free, so the 1000 unparsed bytes move to the front. A full
            // buffer would make recv return 0, which the code below takes for a closed connection.
            if (link->in.size() - link->inEnd < 65536 + 16) {
                std::memmove(link->in.data(), link->in.data() + link->inStart,
                             link->inEnd - link->inStart);
                link->inEnd -= link->inStart;
                link->inStart = 0;
            }
            const std::size_t room = link->in.size() - link->inEnd;
            ssize_t n = ::recv(link->fd, link->in.data() + link->inEnd, room, 0);
            if (n == 0)
                return fail("connection closed by the relay after " +
                            std::to_string(receivedCount) + " of " + std::to_string(sentCount) +
                            " echoes");
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR)
                    continue;
                return fail(std::string("recv: ") + std::strerror(errno));
            }
            link->inEnd += static_cast<std::size_t>(n);
            if (!parse(*link))
                return false;
            // A short read emptied the socket; level-triggered waits report more.
            if (static_cast<std::size_t>(n) < room)
                break;
        }
    }
    return true;
}

// Echoes must come back in order, so receivedCount names the payload due. The size is compared
// first, and memcmp runs only when it matches.
bool Client::checkPayload(const std::uint8_t* payload, std::size_t size) {
    if (receivedCount >= sentCount)
        return fail("echo " + std::to_string(receivedCount) + " arrived before it was sent");
    if (size != options.payloadSize ||
        std::memcmp(payload, payloadFor(stream, receivedCount), size) != 0)
        return fail("echo " + std::to_string(receivedCount) + " differs from the request (" +
                    std::to_string(size) + " bytes, expected " +
                    std::to_string(options.payloadSize) + "): data lost or reordered");
    ++receivedCount;
    return true;
}

// Consumes the complete frames and leaves a partial one for the next read. The frame pointer stays
// valid after inStart moves on, because only drain() shifts the buffer.
bool Client::parse(Link& link) {
    for (;;) {
        const std::size_t available = link.inEnd - link.inStart;
        if (available < 2)
            break;
        const std::uint8_t* frame = link.in.data() + link.inStart;
        const std::size_t length = wire::readU16(frame);
        if (available < 2 + length)
            break;
        link.inStart += 2 + length;
        if (!options.tunnel) {
            if (!checkPayload(frame + 2, length))
                return false;
            continue;
        }
        // The header may be read only once the frame is known to hold one.
        if (length < wire::kHeaderSize)
            return fail("tunnel frame of length " + std::to_string(length));
        const auto header = wire::readPacketHeader(frame + 2);
        // Ping replies carry their own session number, so they are sorted out before the session
        // check that would reject them.
        if (header.sessionId == wire::kPingSession) {
            ++link.pingReplies;
            continue;
        }
        if (header.sessionId != options.sessionId)
            return fail("packet for session " + std::to_string(header.sessionId) +
                        " on a link of session " + std::to_string(options.sessionId));
        // Tested before the data checks, since this id marks the end of the session and not a
        // payload.
        if (header.packetId == wire::kSessionEndId) {
            link.sessionEnded = true;
            if (!finishing)
                return fail("session " + std::to_string(options.sessionId) +
                            " ended by the server after " + std::to_string(receivedCount) +
                            " echoes");
            continue;
        }
        // Data ids start at 1, so 0 is refused. The length test comes before the read of the
        // payload size, which would otherwise reach past a short frame.
        if (header.packetId == 0 || length < wire::kDataHeaderSize ||
            wire::readU16(frame + 2 + wire::kHeaderSize) != length - wire::kDataHeaderSize)
            return fail("malformed downstream packet " + std::to_string(header.packetId));
        // After five packets have been queued nextUp is 6: an acknowledgement of 5 passes, 6
        // fails.
        if (header.last >= nextUp)
            return fail("acknowledgement " + std::to_string(header.last) +
                        " of a packet not sent yet");
        if (header.packetId < nextDown)
            continue; // the copy of another link came first
        // Each link carries the packets in order, so a gap means loss. With nextDown 8, packet 7
        // is skipped as a copy, 8 is taken and 9 fails.
        if (header.packetId > nextDown)
            return fail("downstream packet " + std::to_string(header.packetId) + " arrived while " +
                        std::to_string(nextDown) + " was due");
        ++nextDown;
        if (!checkPayload(frame + 2 + wire::kDataHeaderSize, length - wire::kDataHeaderSize))
            return false;
    }
    // Starting again at the front of an empty buffer saves drain() a move.
    if (link.inStart == link.inEnd)
        link.inStart = link.inEnd = 0;
    return true;
}

// True means only that nothing failed, not that an echo arrived; callers loop on their own
// condition.
bool Client::step(Clock::time_point deadline) {
    if (!flush())
        return false;
    polls.resize(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        polls[i].fd = links[i]->fd;
        polls[i].events = POLLIN;
        // Asked for only while bytes are left over; an idle socket is nearly always writable and
        // would end each poll at once.
        if (links[i]->outStart < links[i]->out.size())
            polls[i].events |= POLLOUT;
    }
    const auto now = Clock::now();
    if (now >= deadline)
        return fail("timed out");
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The conversion rounds down, so 0.4 ms left would become a zero timeout and a busy loop;
    // adding one makes it 1 ms.
    int n = ::poll(polls.data(), polls.size(), static_cast<int>(wait.count()) + 1);
    // An interrupted poll goes on to drain(), which is harmless on non-blocking sockets.
    if (n < 0 && errno != EINTR)
        return fail(std::string("poll: ") + std::strerror(errno));
    if (n == 0)
        return Clock::now() < deadline || fail("timed out");
    return drain();
}

// target is a total since the start, not a further number of echoes. When it is already reached
// nothing is flushed, so queued requests stay queued.
bool Client::pumpUntil(std::uint64_t target, Clock::time_point deadline) {
    while (receivedCount < target)
        if (!step(deadline))
            return false;
    return true;
}

} // namespace bench
