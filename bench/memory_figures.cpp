// Resident memory of braid's idle links, idle sessions and busy sessions.
#include "memory_figures.h"
#include "proxy_header.h"

#include "processes.h"
#include "samples.h"
#include "settings.h"

#include "frames.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace bench {

// Blocking helpers for the memory runs, which talk to braid directly with a
// PROXY header of their own (no HAProxy: only braid's memory is measured).
namespace {

// A stream socket may hand over fewer bytes than asked, so the loop keeps reading until size bytes
// are in. With size 0 it returns at once without calling recv, which lets an empty packet reach
// the length check in readFrame.
void recvAll(int fd, std::uint8_t* data, std::size_t size, const std::string& what) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n == 0)
            die(what + ": connection closed by braid");
        if (n < 0)
            die(what + ": recv: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

// Sets the limit for both directions. A wait that runs out makes recv or send return -1, so a
// silent braid ends the run through die instead of hanging it.
void setReceiveTimeout(int fd, int secondsValue) {
    timeval tv{secondsValue, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one tunnel frame; returns its packet (length prefix removed).
Bytes readFrame(int fd, const std::string& what) {
    std::uint8_t length[2];
    recvAll(fd, length, 2, what);
    // The prefix counts only the packet that follows it, so a prefix of 100 means 102 bytes on the
    // wire.
    Bytes packet(wire::readU16(length));
    recvAll(fd, packet.data(), packet.size(), what);
    // Callers pass packet.data() to readPacketHeader without a length, so a packet shorter than
    // the header has to stop here.
    if (packet.size() < wire::kHeaderSize)
        die(what + ": short packet");
    return packet;
}

// A ping reply is told by session id 0, which stays apart from real sessions because nextSession
// starts at 1. It must be the very next frame on the link; any other packet ends the run.
void expectPingReply(int fd, const std::string& what) {
    const Bytes packet = readFrame(fd, what);
    if (wire::readPacketHeader(packet.data()).sessionId != 0)
        die(what + ": expected a ping reply");
}

} // namespace

void sendAll(int fd, const Bytes& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would kill the benchmark before die could say what failed.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            die(what + ": send: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

int braidLink(std::uint16_t port, const std::string& what) {
    int fd = connectLoopback(port);
    if (fd < 0)
        die(what + ": connect: " + std::strerror(errno));
    setReceiveTimeout(fd, 10);
    return fd;
}

long settledRss(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rssKiB(pid);
}

MemoryResult measureMemory(Environment& env) {
    MemoryResult result;
    const Bytes header = wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, 0);
    const Bytes ping = wire::pingFrame();
    // The PROXY header has to be the first bytes on a connection, so the first ping travels behind
    // it. Later pings on the same link go without it.
    Bytes hello = header;
    hello.insert(hello.end(), ping.begin(), ping.end());

    // Idle links, on a fresh process.
    {
        std::uint16_t port = 0;
        Child& braid = startBraid("braid-memory-links", port);
        const pid_t pid = braid.pid;
        result.idleKiB = settledRss(pid);
        const std::string what = "idle links";
        std::vector<int> fds;
        for (int i = 0; i < g_settings.idleLinks; ++i) {
            fds.push_back(braidLink(port, what));
            sendAll(fds.back(), hello, what);
        }
        // Replies are read only after every link has been opened and greeted. Each one shows that
        // braid has taken up that link, so the memory read next covers them all.
        for (int fd : fds)
            expectPingReply(fd, what);
        const long after = settledRss(pid);
        // Every link is still open: each answers a second ping.
        for (int fd : fds)
            sendAll(fd, ping, what);
        for (int fd : fds)
            expectPingReply(fd, what);
        result.links = static_cast<int>(fds.size());
        // The cast keeps the fraction: growth from 4000 to 6050 KiB over 100 links gives 20.5 KiB
        // each.
        result.perLinkKiB = static_cast<double>(after - result.idleKiB) / result.links;
        for (int fd : fds)
            ::close(fd);
        stopChild(pid);
    }

    // Idle sessions over one link, on a fresh process: each opened and
    // carried one 64-byte echo, then left idle.
    {
        std::uint16_t port = 0;
        Child& braid = startBraid("braid-memory-sessions", port);
        const pid_t pid = braid.pid;
        const std::string what = "idle sessions";
        int fd = braidLink(port, what);
        sendAll(fd, hello, what);
        expectPingReply(fd, what);
        // The baseline is read once the link is up and has answered, so the cost of the link
        // itself stays out of the figure per session.
        const long before = settledRss(pid);
        const int count = g_settings.idleSessions;
        const std::uint32_t base = env.nextSession;
        // Reserves a consecutive run of ids so that later conversations cannot reuse them: with
        // base 1 and count 1000 the sessions are 1 to 1000 and the next free id is 1001.
        env.nextSession += static_cast<std::uint32_t>(count);
        Bytes batch;
        for (int i = 0; i < count; ++i) {
            const auto open = wire::openFrame(base + i, env.app.preamble);
            batch.insert(batch.end(), open.begin(), open.end());
        }
        // One ping closes the batch of opens, and its reply must be the next frame back. An open
        // that brought a packet of its own would end the run here.
        batch.insert(batch.end(), ping.begin(), ping.end());
        sendAll(fd, batch, what);
        expectPingReply(fd, what);
        batch.clear();
        constexpr std::size_t size = 64;
        for (int i = 0; i < count; ++i) {
            const auto data = wire::dataFrame(base + i, 1, 0, payloadFor(base + i, 0), size);
            batch.insert(batch.end(), data.begin(), data.end());
        }
        sendAll(fd, batch, what);
        // Echoes may come back in any session order. Reading exactly count packets and refusing
        // repeats proves that each session echoed once.
        std::vector<bool> echoed(static_cast<std::size_t>(count), false);
        for (int k = 0; k < count; ++k) {
            const Bytes packet = readFrame(fd, what);
            const auto h = wire::readPacketHeader(packet.data());
            // The subtraction is unsigned, so an id below base wraps to a huge index: with base
            // 101, id 100 gives 4294967295. The single upper bound below then rejects ids on both
            // sides of the range.
            const std::uint32_t index = h.sessionId - base;
            // The order of the tests matters: the range check guards the lookup in echoed, and the
            // size check guards the memcmp, which reads 64 bytes past the data header.
            if (index >= static_cast<std::uint32_t>(count) || echoed[index] || h.packetId != 1 ||
                packet.size() != wire::kDataHeaderSize + size ||
                std::memcmp(packet.data() + wire::kDataHeaderSize, payloadFor(h.sessionId, 0),
                            size) != 0)
                die(what + ": unexpected packet (session " + std::to_string(h.sessionId) + ", id " +
                    std::to_string(h.packetId) + ")");
            echoed[index] = true;
        }
        // Read while the sessions are still open; the quit frames go out only afterwards.
        const long after = settledRss(pid);
        result.sessions = count;
        result.perSessionKiB = static_cast<double>(after - before) / count;
        // Close them: the application closes on the quit frame, braid ends
        // each session and says so on the link.
        batch.clear();
        const std::uint8_t quit = kQuitByte;
        for (int i = 0; i < count; ++i) {
            // Packet id 2 follows the echo request, which was packet 1 of the same session.
            const auto data = wire::dataFrame(base + i, 2, 1, &quit, 1);
            batch.insert(batch.end(), data.begin(), data.end());
        }
        sendAll(fd, batch, what);
        // A set counts distinct sessions, so a repeated end packet for one session does not finish
        // the loop early.
        std::set<std::uint32_t> ended;
        while (ended.size() < static_cast<std::size_t>(count)) {
            const Bytes packet = readFrame(fd, what + " (closing)");
            const auto h = wire::readPacketHeader(packet.data());
            // Nothing but session ends may arrive in this phase; even an echo of the quit byte
            // would end the run.
            if (h.packetId != wire::kSessionEndId)
                die(what + ": expected session-end packets");
            ended.insert(h.sessionId);
        }
        ::close(fd);
        stopChild(pid);
    }
    return result;
}

// Busy sessions on fresh processes: braid reached straight (each client
// writes its own PROXY header) and, in its place, one HAProxy. Resident
// memory while every session is open and echoing, over the idle process.
void measureBusyMemory(Environment& env, MemoryResult& result) {
    const int sessions = g_settings.busySessions;
    std::uint16_t port = 0;
    const pid_t braid = startBraid("braid-memory-busy", port).pid;
    // The idle figure is stored under the pid before any load, since env is what carries the
    // baseline into aggregate.
    env.idleRssKiB[braid] = settledRss(braid);
    Path braidPath{Braid, "braid (fresh)", port, true, 1, {braid}, braid};
    // clientOptions copies this flag, which is how each client learns to write the header itself.
    braidPath.proxyHeader = true;
    result.busyBraidKiB = aggregate(env, braidPath, sessions, 0);
    // The fresh braid is stopped before HAProxy starts, so the two are never measured side by
    // side.
    stopChild(braid);

    std::vector<pid_t> haproxy;
    const std::uint16_t haproxyPort =
        startHaproxy("haproxy-memory-busy", env.app.plain, false, false, haproxy);
    env.idleRssKiB[haproxy[0]] = settledRss(haproxy[0]);
    // No tunnel and a braid pid of -1: clients speak plainly to HAProxy, the only relay on this
    // path.
    const Path haproxyPath{OneHop, "haproxy (fresh)", haproxyPort, false, 1, haproxy, -1};
    result.busyHaproxyKiB = aggregate(env, haproxyPath, sessions, 0);
    stopChild(haproxy[0]);
    result.busySessions = sessions;
}

} // namespace bench
