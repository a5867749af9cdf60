// Memory of a session at its limits.
//
// One session on a fresh braid is offered far more than its limit in one
// direction while the far end stops taking it: a client that never
// acknowledges what the local server sends, and a local server that stops
// reading what the client sends. Braid must hold the feeding side back; the
// figure is its peak resident memory over the idle process. Then the far end
// resumes and every frame is checked, so a limit that loses or reorders data
// fails the run instead of reporting.
#include "limit_figures.h"

#include "common.h"
#include "memory_figures.h"
#include "processes.h"

#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Bytes waiting for a non-blocking socket.
class Outbox {
  public:
    void add(const Bytes& bytes) {
        if (done == data.size()) {
            data.clear();
            done = 0;
        }
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    bool empty() const { return done == data.size(); }
    // Sends what the socket takes now; false when the connection failed.
    bool flush(int fd) {
        while (done < data.size()) {
            const ssize_t n =
                ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    Bytes data;
    std::size_t done = 0;
};

// Bytes from a non-blocking socket, taken apart into u16-length frames.
class Inbox {
  public:
    // Reads what has arrived; false on end of stream or error.
    bool fill(int fd) {
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            data.insert(data.end(), chunk, chunk + n);
        }
    }
    // Takes exactly n bytes when they are there.
    bool take(std::size_t n, Bytes& out) {
        if (data.size() - start < n)
            return false;
        out.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                   data.begin() + static_cast<std::ptrdiff_t>(start + n));
        start += n;
        if (start > (1u << 20)) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
        return true;
    }
    // Takes the next whole frame, without its length prefix.
    bool frame(Bytes& out) {
        if (data.size() - start < 2)
            return false;
        const std::size_t length = wire::readU16(data.data() + start);
        if (data.size() - start < 2 + length)
            return false;
        start += 2;
        return take(length, out);
    }

  private:
    Bytes data;
    std::size_t start = 0;
};

// A fresh braid with one session open on one link to a local listener of
// our own; the accepted local connection is in `local`.
struct LimitSetup {
    std::string what;
    Child* braid = nullptr;
    long idleKiB = 0;
    int listener = -1, link = -1, local = -1;
    Clock::time_point deadline;
    static constexpr std::uint32_t session = 1;

    explicit LimitSetup(const std::string& name) : what(name) {
        std::uint16_t localPort = 0;
        listener = listenLoopback(localPort, 4);
        if (listener < 0)
            die(what + ": cannot listen");
        std::uint16_t port = 0;
        braid = &startBraid("braid-" + what, port);
        idleKiB = settledRss(braid->pid);
        link = braidLink(port, what);
        Bytes hello = wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, 0);
        const Bytes open = wire::openFrame(session, localPort);
        hello.insert(hello.end(), open.begin(), open.end());
        sendAll(link, hello, what);
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || (local = ::accept(listener, nullptr, nullptr)) < 0)
            die(what + ": braid did not connect to the local server");
        setNonBlocking(link);
        setNonBlocking(local);
        deadline = Clock::now() + std::chrono::seconds(60);
    }
    ~LimitSetup() {
        for (int fd : {listener, link, local})
            if (fd >= 0)
                ::close(fd);
        if (braid)
            stopChild(braid->pid);
    }
    void checkTime(std::size_t received, std::size_t frames) const {
        if (Clock::now() > deadline)
            die(what + ": timed out with " + std::to_string(received) + " of " +
                std::to_string(frames) + " frames delivered");
    }

    // The feeding side has not moved for a second after `taken` of `frames`
    // frames: braid holds it back. The figures at that moment.
    LimitCase held(std::size_t taken, std::size_t frames, const std::string& side) const {
        if (taken >= frames)
            die(what + ": braid took all " + std::to_string(frames) +
                " frames without holding the " + side + " back");
        LimitCase figures;
        figures.takenMiB = static_cast<double>(taken) * kMaxPayload / kMiB;
        figures.peakMiB = static_cast<double>(peakRssKiB(braid->pid) - idleKiB) / 1024;
        return figures;
    }
};

// Empty when packet (length prefix removed) is downstream data packet `id`
// of the session carrying payload number id - 1; else what differs.
std::string checkDownstream(const Bytes& packet, std::uint32_t id, std::uint64_t stream) {
    if (packet.size() != wire::kDataHeaderSize + kMaxPayload)
        return "a packet of " + std::to_string(packet.size()) + " bytes";
    const auto h = wire::readPacketHeader(packet.data());
    if (h.sessionId != LimitSetup::session || h.packetId != id ||
        wire::readU16(packet.data() + wire::kHeaderSize) != kMaxPayload)
        return "session " + std::to_string(h.sessionId) + " packet " + std::to_string(h.packetId) +
               " where packet " + std::to_string(id) + " was due";
    if (std::memcmp(packet.data() + wire::kDataHeaderSize, payloadFor(stream, id - 1),
                    kMaxPayload) != 0)
        return "packet " + std::to_string(id) + " carries the wrong payload";
    return {};
}

// The local server sends `frames` frames; the client reads them but sends no
// acknowledgement until braid stops reading the local server, then
// acknowledges as it reads.
LimitCase clientNotAcknowledging(std::size_t frames, std::uint64_t stream) {
    const std::string what = "limits-downstream";
    LimitSetup s(what);
    Outbox toLocal, toLink;
    Inbox fromLink;
    std::size_t written = 0;
    std::uint32_t received = 0, upId = 1;
    bool acknowledging = false;
    LimitCase result;
    auto acknowledge = [&] {
        toLink.add(wire::dataFrame(s.session, upId++, received, nullptr, 0));
    };
    while (received < frames) {
        s.checkTime(received, frames);
        for (bool more = true; more;) {
            if (toLocal.empty() && written < frames)
                toLocal.add(wire::localFrame(payloadFor(stream, written++), kMaxPayload));
            if (!toLocal.flush(s.local) || !toLink.flush(s.link))
                die(what + ": braid closed a connection");
            more = toLocal.empty() && written < frames;
        }
        pollfd p[2] = {{s.local, static_cast<short>(toLocal.empty() ? 0 : POLLOUT), 0},
                       {s.link, static_cast<short>(POLLIN | (toLink.empty() ? 0 : POLLOUT)), 0}};
        const int n = ::poll(p, 2, 1000);
        if (n == 0 && !acknowledging) {
            result = s.held(written - (toLocal.empty() ? 0 : 1), frames, "local server");
            acknowledging = true;
        }
        if (n == 0 && acknowledging)
            acknowledge();
        if (!fromLink.fill(s.link))
            die(what + ": braid closed the link");
        for (Bytes packet; fromLink.frame(packet);) {
            const std::string problem = checkDownstream(packet, received + 1, stream);
            if (!problem.empty())
                die(what + ": " + problem);
            if (++received % 32 == 0 && acknowledging)
                acknowledge();
        }
    }
    if (!acknowledging)
        die(what + ": the client got all " + std::to_string(frames) +
            " frames unacknowledged: braid never held the local server back");
    return result;
}

// The client sends `frames` data packets; the local server reads nothing
// until braid stops reading the link, then reads everything.
LimitCase localServerNotReading(std::size_t frames, std::uint64_t stream) {
    const std::string what = "limits-upstream";
    LimitSetup s(what);
    Outbox toLink;
    Inbox fromLocal;
    std::size_t sent = 0, received = 0;
    bool reading = false, preamble = false;
    LimitCase result;
    while (received < frames) {
        s.checkTime(received, frames);
        for (bool more = true; more;) {
            if (toLink.empty() && sent < frames) {
                toLink.add(wire::dataFrame(s.session, static_cast<std::uint32_t>(sent + 1), 0,
                                           payloadFor(stream, sent), kMaxPayload));
                ++sent;
            }
            if (!toLink.flush(s.link))
                die(what + ": braid closed the link");
            more = toLink.empty() && sent < frames;
        }
        pollfd p[2] = {{s.link, static_cast<short>(toLink.empty() ? 0 : POLLOUT), 0},
                       {s.local, static_cast<short>(reading ? POLLIN : 0), 0}};
        const int n = ::poll(p, 2, 1000);
        if (n == 0 && !reading) {
            result = s.held(sent - (toLink.empty() ? 0 : 1), frames, "client");
            reading = true;
        }
        if (!reading)
            continue;
        if (!fromLocal.fill(s.local))
            die(what + ": braid closed the local connection");
        Bytes bytes;
        if (!preamble && fromLocal.take(6, bytes)) {
            if (bytes[0] != 0xFE || bytes[1] != 0xFF)
                die(what + ": the local connection did not start with the real-IP preamble");
            preamble = true;
        }
        while (preamble && fromLocal.frame(bytes)) {
            if (bytes.size() != kMaxPayload ||
                std::memcmp(bytes.data(), payloadFor(stream, received), kMaxPayload) != 0)
                die(what + ": local frame " + std::to_string(received) +
                    " is not the payload sent as packet " + std::to_string(received + 1));
            ++received;
        }
    }
    return result;
}

} // namespace

LimitResult measureLimits(Environment& env) {
    LimitResult result;
    const std::size_t frames = ((64u << 20) + kMaxPayload - 1) / kMaxPayload;
    result.offeredMiB = static_cast<double>(frames) * kMaxPayload / kMiB;
    result.downstream = clientNotAcknowledging(frames, env.nextSession++);
    result.upstream = localServerNotReading(frames, env.nextSession++);
    result.ran = true;
    return result;
}

} // namespace bench
