#include "fleet.h"
#include "frames.h"
#include "proxy_header.h"

#include "net.h"
#include "stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace tools {

namespace {
// How often timers (pacing, re-opens, pings) are looked at, at most.
constexpr int kTickMs = 10;
} // namespace

// Supplies the words runFleet() prints for an outcome. The last return covers only a value outside
// the enumeration.
const char* toString(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        return "done";
    case Outcome::Ended:
        return "ended by the server";
    case Outcome::Refused:
        return "refused";
    case Outcome::Failed:
        return "failed";
    case Outcome::Unfinished:
        return "unfinished";
    }
    return "?";
}

// One connection slot of a session; it outlives its sockets and is reused at each re-open. epoll
// holds its address, so it must not move while registered: run() sizes the vector of links before
// opening any.
struct Fleet::Link {
    Session* session = nullptr;
    std::size_t index = 0;
    int fd = -1;
    bool writing = false;     // EPOLLOUT wanted
    bool heard = false;       // a frame arrived since it was (re)opened
    std::size_t failures = 0; // re-opens in a row without a frame
    bool reopening = false;   // closed, to be re-opened at reopenAt
    Clock::time_point reopenAt;
    // Time bytes were last queued, not sent; tick() measures the ping interval from it.
    Clock::time_point lastWrite;
    wire::Bytes out;
    // How much of out the kernel has taken; the rest still has to be sent.
    std::size_t outDone = 0;
    // Received bytes not yet consumed as whole frames; may end in the middle of one.
    wire::Bytes in;
};

// State shared by all links of a session. Packet ids start at 1, so nextUp - nextDown is the
// number of packets sent whose echo has not yet been passed in order.
struct Fleet::Session {
    std::uint32_t id = 0;
    std::vector<Link> links;
    std::uint32_t nextUp = 1;   // id of the next upstream packet
    std::uint32_t nextDown = 1; // id of the next echo due
    // Payloads by packet id. An entry leaves on acknowledgement, not on its echo, as a re-opened
    // link has to repeat what the server may lack.
    std::map<std::uint32_t, wire::Bytes> unacked;
    std::map<std::uint32_t, wire::Bytes> early; // echoes ahead of a gap
    Clock::time_point nextSendAt;
    SessionResult result;
    bool finished = false;
};

Fleet::Fleet(FleetOptions o) : options(std::move(o)) {}

// Links go first because closeLink() still takes them out of the epoll instance.
Fleet::~Fleet() {
    for (auto& session : sessions)
        for (auto& link : session->links)
            closeLink(link);
    if (epoll >= 0)
        ::close(epoll);
}

// Sender and checker both call this, so the same arguments must give the same bytes. index counts
// from 0, one below the packet id. From 8 bytes up, session and index lead the payload, so packets
// of different sessions can't be mistaken for each other.
wire::Bytes Fleet::payload(std::uint32_t session, std::uint32_t index, std::size_t size) {
    wire::Bytes bytes = streamPayload(index, size, session);
    if (size >= 8) {
        wire::writeU32(bytes.data(), session);
        wire::writeU32(bytes.data() + 4, index);
    }
    return bytes;
}

std::vector<SessionResult> Fleet::run() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const auto start = Clock::now();
    const auto deadline = start + options.timeout;
    for (std::size_t i = 0; i < options.sessions; ++i) {
        auto session = std::make_unique<Session>();
        session->id = options.firstSession + static_cast<std::uint32_t>(i);
        session->result.id = session->id;
        session->links.resize(options.links);
        session->nextSendAt = start;
        for (std::size_t l = 0; l < options.links; ++l) {
            session->links[l].session = session.get();
            session->links[l].index = l;
        }
        sessions.push_back(std::move(session));
    }
    // Set before the first open(), since a link that fails at once can already lead to finish(),
    // which counts this down.
    pending = sessions.size();
    for (auto& session : sessions)
        for (auto& link : session->links)
            open(link);

    std::vector<epoll_event> events(512);
    while (pending > 0 && Clock::now() < deadline) {
        // Waits at most one tick, so timers run even without traffic. If the call fails, n is -1,
        // no event is handled and tick() still runs.
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), kTickMs);
        for (int k = 0; k < n; ++k) {
            Link& link = *static_cast<Link*>(events[k].data.ptr);
            // Re-opening happens only in tick(), after the whole round. An old event therefore
            // can't meet the new socket of its link.
            if (link.fd < 0)
                continue; // closed by an earlier event of this round
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                read(link);
            // Tested again because read() may just have closed the link.
            if (link.fd >= 0 && (events[k].events & EPOLLOUT))
                flush(link);
        }
        tick();
    }
    std::vector<SessionResult> results;
    for (auto& session : sessions) {
        // Only the detail is filled in for a session cut off by the deadline; its outcome is left
        // as it was at the start.
        if (!session->finished) {
            std::size_t up = 0;
            for (auto& link : session->links)
                up += link.fd >= 0;
            session->result.detail = "waiting for echo " + std::to_string(session->nextDown) +
                                     " with " + std::to_string(up) + " links open";
        }
        for (auto& link : session->links)
            closeLink(link);
        results.push_back(session->result);
    }
    return results;
}

// A new connection whose first bytes are the PROXY header (direct) and the
// open packet, then every packet the server has not acknowledged.
void Fleet::open(Link& link) {
    Session& session = *link.session;
    link.reopening = false;
    link.heard = false;
    // Leftovers of the old connection must go: half a frame in either buffer would shift the frame
    // boundaries on the new one.
    link.out.clear();
    link.outDone = 0;
    link.in.clear();
    const std::uint16_t port = options.ports[link.index % options.ports.size()];
    link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (link.fd < 0) {
        onClosed(link, std::string("socket: ") + std::strerror(errno));
        return;
    }
    const int on = 1;
    ::setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    // A non-blocking connect normally reports EINPROGRESS. The outcome then arrives as an event,
    // and a refusal surfaces in read().
    if (::connect(link.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        onClosed(link, std::string("connect: ") + std::strerror(errno));
        return;
    }
    epoll_event event{};
    // Asks for EPOLLOUT from the start: nothing is sent here, and the event for a connected socket
    // makes run() flush what is queued below.
    event.events = EPOLLIN | EPOLLOUT;
    event.data.ptr = &link;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, link.fd, &event);
    link.writing = true;
    if (options.direct)
        queue(link, wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, port));
    queue(link, wire::openFrame(session.id, options.localPort));
    // The map is sorted by id, so the packets are repeated in their original order, after the open
    // packet.
    for (const auto& entry : session.unacked)
        queue(link, frameFor(session, entry.first));
}

void Fleet::closeLink(Link& link) {
    if (link.fd < 0)
        return;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, link.fd, nullptr);
    ::close(link.fd);
    link.fd = -1;
    link.writing = false;
}

// The far side closed the link (or it could not be opened): re-opened after
// a pause, unless it has been refused too often in a row; once every link of
// the session has given up, the session is refused.
void Fleet::onClosed(Link& link, const std::string& why) {
    closeLink(link);
    Session& session = *link.session;
    if (session.finished)
        return;
    // With reopens at 2, a link that never hears a frame is tried again after failures 1 and 2 and
    // given up at the third. One frame in between starts the count anew.
    link.failures = link.heard ? 0 : link.failures + 1;
    if (link.failures <= options.reopens) {
        link.reopening = true;
        link.reopenAt = Clock::now() + options.reopenDelay;
        return;
    }
    // Another link that is open or waiting to re-open can still carry the session, so giving up is
    // left to the last one.
    for (const auto& other : session.links)
        if (other.fd >= 0 || other.reopening)
            return;
    finish(session, Outcome::Refused,
           "every link closed by the far side, the last one: " + why + ", after " +
               std::to_string(session.result.echoed) + " echoes");
}

void Fleet::watch(Link& link, bool write) {
    // Saves a system call when nothing changes, and makes the call harmless for a link closed in
    // the meantime.
    if (link.fd < 0 || link.writing == write)
        return;
    link.writing = write;
    epoll_event event{};
    event.events = EPOLLIN | (write ? EPOLLOUT : 0u);
    event.data.ptr = &link;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, link.fd, &event);
}

// Only appends; the caller flushes, or the first EPOLLOUT after open() does. The buffer is emptied
// only once all of it is sent, so a frame sent in part keeps its remainder.
void Fleet::queue(Link& link, const wire::Bytes& bytes) {
    if (link.outDone == link.out.size()) {
        link.out.clear();
        link.outDone = 0;
    }
    link.out.insert(link.out.end(), bytes.begin(), bytes.end());
    link.lastWrite = Clock::now();
}

void Fleet::flush(Link& link) {
    while (link.fd >= 0 && link.outDone < link.out.size()) {
        const ssize_t n = ::send(link.fd, link.out.data() + link.outDone,
                                 link.out.size() - link.outDone, MSG_NOSIGNAL);
        if (n > 0) {
            link.outDone += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket buffer is full: the rest waits in out until EPOLLOUT brings run() back
            // here.
            watch(link, true);
            return;
        }
        onClosed(link, std::string("send: ") + std::strerror(errno));
        return;
    }
    // With nothing left to send, EPOLLOUT must be switched off, or a writable socket would wake
    // each epoll_wait() at once.
    watch(link, false);
}

void Fleet::read(Link& link) {
    for (;;) {
        // scratch serves all links in turn, which works because everything runs in one thread and
        // the bytes are copied to link.in at once.
        const ssize_t n = ::recv(link.fd, scratch.data(), scratch.size(), 0);
        if (n > 0)
            link.in.insert(link.in.end(), scratch.begin(), scratch.begin() + n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            onClosed(link, n == 0 ? "end of stream" : std::strerror(errno));
            return;
        }
        std::size_t at = 0;
        while (link.in.size() - at >= wire::kLengthSize) {
            const std::size_t length = wire::readU16(link.in.data() + at);
            // A frame may arrive in pieces: a length of 100 needs the length field and 100 more
            // bytes. Until then it stays in link.in for the next recv().
            if (link.in.size() - at < wire::kLengthSize + length)
                break;
            if (!onFrame(link, link.in.data() + at + wire::kLengthSize, length) || link.fd < 0)
                return; // the session finished, or a write closed the link
            at += wire::kLengthSize + length;
        }
        // Removes all consumed frames in one go, leaving at most the start of an unfinished one.
        link.in.erase(link.in.begin(), link.in.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// One downstream frame. False when it finished the session.
bool Fleet::onFrame(Link& link, const std::uint8_t* packet, std::size_t length) {
    Session& session = *link.session;
    // Set before any check, so a ping alone is enough to show that the link works and to clear its
    // failures.
    link.heard = true;
    link.failures = 0;
    if (length < wire::kHeaderSize) {
        finish(session, Outcome::Failed, "frame of length " + std::to_string(length));
        return false;
    }
    const wire::PacketHeader h = wire::readPacketHeader(packet);
    if (h.sessionId == wire::kPingSession)
        return true;
    if (h.sessionId != session.id) {
        finish(session, Outcome::Failed,
               "a packet for session " + std::to_string(h.sessionId) + " on its link");
        return false;
    }
    if (h.packetId == wire::kSessionEndId) {
        // A done session still reads its links, and an end arriving then is no failure.
        if (session.finished)
            return true;
        finish(session, Outcome::Ended,
               "session end after " + std::to_string(session.result.echoed) + " echoes");
        return false;
    }
    const std::size_t size =
        length >= wire::kDataHeaderSize ? wire::readU16(packet + wire::kHeaderSize) : 0;
    if (h.packetId == 0 || length < wire::kDataHeaderSize ||
        size + wire::kDataHeaderSize != length) {
        finish(session, Outcome::Failed, "malformed packet " + std::to_string(h.packetId));
        return false;
    }
    // nextUp is the first id not yet used, so with packets 1 to 5 sent it is 6, and 5 is the
    // highest acknowledgement accepted.
    if (h.last >= session.nextUp) {
        finish(session, Outcome::Failed,
               "acknowledgement " + std::to_string(h.last) + " of a packet never sent");
        return false;
    }
    // Acknowledgements are cumulative: 5 removes packets 1 to 5, whichever link brought it.
    session.unacked.erase(session.unacked.begin(), session.unacked.upper_bound(h.last));
    if (h.packetId < session.nextDown || session.early.count(h.packetId))
        return true; // the copy of another link came first
    session.early.emplace(h.packetId, wire::Bytes(packet + wire::kDataHeaderSize, packet + length));
    // Releases echoes while there is no gap: with nextDown at 4 and echo 5 waiting in early, the
    // arrival of 4 passes both and leaves nextDown at 6.
    while (!session.early.empty() && session.early.begin()->first == session.nextDown) {
        const std::uint32_t index = session.nextDown - 1;
        if (index >= options.packets ||
            session.early.begin()->second != payload(session.id, index, options.size)) {
            finish(session, Outcome::Failed,
                   "echo " + std::to_string(session.nextDown) + " is not packet " +
                       std::to_string(session.nextDown) + " as sent");
            return false;
        }
        session.early.erase(session.early.begin());
        ++session.nextDown;
        ++session.result.echoed;
        ++echoCount;
    }
    if (session.result.echoed == options.packets && !session.finished) {
        finish(session, Outcome::Done, "");
        return true;
    }
    // The echoes just passed may have made room in the window, so the next packets go out now and
    // not at the next tick.
    pump(session);
    return true;
}

wire::Bytes Fleet::frameFor(const Session& session, std::uint32_t packetId) const {
    const wire::Bytes& body = session.unacked.at(packetId);
    // Built anew for each sending, so a repeated packet carries the current acknowledgement:
    // nextDown - 1, the last echo passed in order.
    return wire::dataFrame(session.id, packetId, session.nextDown - 1, body.data(), body.size());
}

// Sends the session's next packets on every open link, as far as the window
// and the pacing allow.
void Fleet::pump(Session& session) {
    const auto now = Clock::now();
    bool sent = false;
    // With a window of 4 and no echo yet, ids 1 to 4 go out, then 5 - 1 = 4 stops the loop. As now
    // is taken once, a non-zero interval lets only one packet through per call.
    while (!session.finished && session.nextUp <= options.packets &&
           session.nextUp - session.nextDown < options.window && now >= session.nextSendAt) {
        const std::uint32_t id = session.nextUp++;
        session.unacked.emplace(id, payload(session.id, id - 1, options.size));
        const wire::Bytes frame = frameFor(session, id);
        for (auto& link : session.links)
            if (link.fd >= 0)
                queue(link, frame);
        session.nextSendAt = now + options.interval;
        if (id == options.packets)
            session.result.lastSentAt = now;
        sent = true;
    }
    // Flushing waits until the whole batch is queued, so several packets can share one send(). A
    // flush may close links or even finish the session; the remaining calls then find closed
    // sockets and do nothing.
    if (sent)
        for (auto& link : session.links)
            flush(link);
}

// A done session keeps its links; any other outcome closes them.
void Fleet::finish(Session& session, Outcome outcome, const std::string& detail) {
    // The first outcome stands, and pending drops once per session; run() relies on this to know
    // when all are finished.
    if (session.finished)
        return;
    session.finished = true;
    session.result.outcome = outcome;
    session.result.detail = detail;
    session.result.finishedAt = std::chrono::steady_clock::now();
    --pending;
    if (outcome == Outcome::Done)
        return;
    for (auto& link : session.links) {
        closeLink(link);
        link.reopening = false;
    }
}

// Pacing, re-opens and pings.
void Fleet::tick() {
    const auto now = Clock::now();
    const wire::Bytes ping = wire::pingFrame();
    for (auto& session : sessions) {
        if (!session->finished)
            pump(*session);
        for (auto& link : session->links) {
            // The test for finished matters for a done session, as finish() leaves its waiting
            // links marked for re-opening.
            if (link.reopening && now >= link.reopenAt && !session->finished) {
                ++session->result.reopened;
                open(link); // written once connected
            } else if (link.fd >= 0 && now - link.lastWrite >= options.pingInterval) {
                // Done sessions get pings too, which keeps their open links from falling silent
                // while the others still run.
                queue(link, ping);
                flush(link);
            }
        }
    }
}

} // namespace tools
