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
#include "proxy_header.h"

#include "common.h"
#include "memory_figures.h"
#include "processes.h"

#include "frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>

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

// Lines of the log at path that contain text.
std::size_t linesWith(const std::string& path, const std::string& text) {
    std::ifstream log(path);
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// Mass eviction. A fresh braid with a budget of 32 MiB; `sessions` sessions
// of one client, each holding a 3 KB data packet that waits for the one
// before it, lose their links (reset). Then the applications of two sessions
// of another client send 20-byte frames that its client never acknowledges,
// each of braid's reads passing the budget by some 600 KB, while a third
// client's session makes 64 B round trips. The figure is the slowest of
// those round trips while braid evicts, against the second before.
EvictionFigures massEviction(std::size_t sessions, Environment& env) {
    const std::string what = "eviction";
    constexpr std::uint32_t kBusy = 0xB0000001, kPusher = 0xB0000002;
    constexpr std::size_t kLinks = 8;
    EvictionFigures figures;
    figures.sessions = sessions;

    std::uint16_t silentPort = 0, pusherPort = 0, port = 0;
    const int silent = listenLoopback(silentPort, 4096); // never accepted
    const int pusherApp = listenLoopback(pusherPort, 4);
    if (silent < 0 || pusherApp < 0)
        die(what + ": cannot listen");
    ::setenv("BRAID_MEMORY_BUDGET", "32M", 1);
    Child& braid = startBraid("braid-" + what, port);
    ::unsetenv("BRAID_MEMORY_BUDGET");
    auto header = [&](std::uint8_t client) {
        return wire::proxyHeaderV4({127, 0, 0, client}, {127, 0, 0, 1}, 40000, port);
    };
    auto concat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    const int busy = braidLink(port, what);
    sendAll(busy, concat(header(1), wire::openFrame(kBusy, env.app.preamble)), what);
    const int pusher = braidLink(port, what);
    sendAll(pusher, header(3), what);
    int pusherLocal[2];
    for (int i = 0; i < 2; ++i) {
        sendAll(pusher, wire::openFrame(kPusher + i, pusherPort), what);
        pollfd p{pusherApp, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 ||
            (pusherLocal[i] = ::accept(pusherApp, nullptr, nullptr)) < 0)
            die(what + ": braid did not connect a pushing session");
        std::uint8_t preamble[6];
        if (::recv(pusherLocal[i], preamble, sizeof preamble, MSG_WAITALL) != 6)
            die(what + ": no preamble");
    }

    const Bytes held(3000, 0x42);
    std::vector<int> tiny;
    for (std::size_t l = 0; l < kLinks; ++l) {
        tiny.push_back(braidLink(port, what));
        sendAll(tiny.back(), header(2), what);
    }
    for (std::size_t s = 1; s <= sessions; ++s)
        sendAll(
            tiny[s % kLinks],
            concat(wire::openFrame(static_cast<std::uint32_t>(s), silentPort),
                   wire::dataFrame(static_cast<std::uint32_t>(s), 2, 0, held.data(), held.size())),
            what);
    const auto opened = Clock::now() + std::chrono::seconds(30);
    while (linesWith(braid.logPath, "] start, port: ") < sessions + 3) {
        if (Clock::now() > opened)
            die(what + ": the sessions were not all opened");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : tiny) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Round trips for `period`; the slowest, in milliseconds.
    std::uint32_t id = 0;
    auto roundTrips = [&](std::chrono::milliseconds period) {
        double slowest = 0;
        const std::uint8_t body[64] = {};
        for (const auto end = Clock::now() + period; Clock::now() < end;) {
            ++id;
            const auto sent = Clock::now();
            sendAll(busy, wire::dataFrame(kBusy, id, id - 1, body, sizeof body), what);
            std::uint8_t reply[2 + wire::kDataHeaderSize + sizeof body];
            if (::recv(busy, reply, sizeof reply, MSG_WAITALL) != sizeof reply)
                die(what + ": no echo of round trip " + std::to_string(id));
            slowest = std::max(slowest, seconds(Clock::now() - sent) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return slowest;
    };
    figures.slowestBeforeMs = roundTrips(std::chrono::seconds(1));

    Bytes frames;
    for (std::size_t i = 0; i < 88000; ++i) {
        const Bytes frame = wire::localFrame(payloadFor(env.nextSession, i), 20);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ++env.nextSession;
    std::vector<std::thread> pushing;
    for (int fd : pusherLocal)
        pushing.emplace_back([fd, &frames] {
            const timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            for (std::size_t done = 0; done < frames.size();) {
                const ssize_t n =
                    ::send(fd, frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += static_cast<std::size_t>(n);
            }
        });
    figures.slowestMs = roundTrips(std::chrono::seconds(4));
    for (auto& thread : pushing)
        thread.join();
    figures.evicted = linesWith(braid.logPath, "evicted: memory budget exceeded");
    figures.evicted -=
        linesWith(braid.logPath, "[Session " + std::to_string(kPusher) + "] evicted") +
        linesWith(braid.logPath, "[Session " + std::to_string(kPusher + 1) + "] evicted");
    for (int fd : {silent, pusherApp, busy, pusher, pusherLocal[0], pusherLocal[1]})
        ::close(fd);
    stopChild(braid.pid);
    return figures;
}

} // namespace

LimitResult measureLimits(Environment& env) {
    LimitResult result;
    const std::size_t frames = ((64u << 20) + kMaxPayload - 1) / kMaxPayload;
    result.offeredMiB = static_cast<double>(frames) * kMaxPayload / kMiB;
    result.downstream = clientNotAcknowledging(frames, env.nextSession++);
    result.upstream = localServerNotReading(frames, env.nextSession++);
    result.eviction = massEviction(4000, env);
    result.ran = true;
    return result;
}

} // namespace bench
