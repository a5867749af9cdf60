#include "harness.h"
#include "handover_state.h"
#include "preamble.h"

#include "bounds.h"
#include "budget.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// The server's log, captured (logs::captureInto): the current input's
// lines, which the targets read and which a failure prints.
namespace {
std::string g_log;
} // namespace

namespace fuzz {

namespace {

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A socket listening on 127.0.0.1 at a port the system picks.
int listenLoopback(std::uint16_t& port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("fuzz harness: listen on 127.0.0.1");
        std::abort();
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Listeners are made once and serve every input.
struct Listeners {
    Listeners() {
        std::signal(SIGPIPE, SIG_IGN);
        links = listenLoopback(linkPort, 0);
        // A small receive buffer, fixed (no autotuning), so that an
        // application that stops reading soon pushes back on the session.
        app = listenLoopback(appPort, 16 << 10);
        setNonBlocking(app);
    }
    int links, app;
    std::uint16_t linkPort = 0, appPort = 0;
};

Listeners& listeners() {
    static Listeners instance;
    return instance;
}

// Writes what the socket takes from out; true when anything was written.
bool writeSome(int fd, Bytes& out) {
    bool moved = false;
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            out.clear(); // the peer is gone: nothing queued can reach it
            return true;
        }
        if (n <= 0)
            break;
        out.erase(out.begin(), out.begin() + n);
        moved = true;
    }
    return moved;
}

// Reads everything available into in. Returns whether anything moved; sets
// ended at the end of the stream or an error.
bool readAll(int fd, Bytes& in, bool& ended) {
    bool moved = false;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.insert(in.end(), buffer, buffer + n);
            moved = true;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended = true;
            moved = true;
        }
        return moved;
    }
}

void closeWithReset(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

} // namespace

void fail(const std::string& what) {
    // The end of the log: what the server did just before.
    std::size_t from = g_log.size();
    for (int lines = 0; lines < 60 && from >= 2; ++lines) {
        const std::size_t end = g_log.rfind('\n', from - 2);
        from = end == std::string::npos ? 0 : end + 1;
    }
    std::fprintf(stderr, "\n==== fuzz check failed: %s\n---- server log (last lines):\n%s----\n",
                 what.c_str(), g_log.c_str() + std::min(from, g_log.size()));
    std::fflush(stderr);
    std::abort();
}

const std::string& logText() {
    return g_log;
}

std::size_t logCount(const std::string& text) {
    std::size_t n = 0;
    for (auto at = g_log.find(text); at != std::string::npos; at = g_log.find(text, at + 1))
        ++n;
    return n;
}

std::vector<Bytes> split(const Bytes& bytes, std::vector<std::size_t> cuts) {
    for (auto& cut : cuts)
        cut = bytes.empty() ? 0 : cut % bytes.size();
    cuts.push_back(0);
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Bytes> parts;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        parts.emplace_back(bytes.begin() + cuts[i], bytes.begin() + cuts[i + 1]);
    return parts;
}

wire::PacketHeader headerOf(const Bytes& frame) {
    if (frame.size() < wire::kLengthSize + wire::kHeaderSize)
        return {0, 0, 0};
    return wire::readPacketHeader(frame.data() + wire::kLengthSize);
}

// --- clients -------------------------------------------------------------------------

Client::Client(Context& context, boost::asio::io_context& io, Strand& strand) {
    Listeners& l = listeners();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(l.linkPort);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("fuzz harness: connect a link");
        std::abort();
    }
    const int accepted = ::accept4(l.links, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        std::perror("fuzz harness: accept a link");
        std::abort();
    }
    // Both ends without Nagle's delay, as the server's listener sets it.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setNonBlocking(fd);
    tcp::socket socket(io);
    socket.assign(tcp::v4(), accepted);
    auto server = std::make_shared<Proxy>(context, std::move(socket), io, strand);
    link = server;
    server->start();
}

Client::~Client() {
    if (fd >= 0)
        ::close(fd);
}

void Client::send(const Bytes& bytes) {
    if (fd < 0)
        return;
    out.insert(out.end(), bytes.begin(), bytes.end());
    pump();
}

void Client::shutdownWrite() {
    shutdownPending = true;
    pump();
}

void Client::reset() {
    if (fd < 0)
        return;
    closeWithReset(fd);
    fd = -1;
    out.clear();
}

bool Client::pump() {
    if (fd < 0)
        return false;
    bool moved = writeSome(fd, out);
    if (shutdownPending && out.empty()) {
        ::shutdown(fd, SHUT_WR);
        shutdownPending = false;
        moved = true;
    }
    if (reading && !ended) {
        moved |= readAll(fd, in, ended);
        std::size_t at = 0;
        while (in.size() - at >= wire::kLengthSize) {
            const std::size_t length = wire::kLengthSize + wire::readU16(in.data() + at);
            if (in.size() - at < length)
                break;
            frames.emplace_back(in.begin() + at, in.begin() + at + length);
            at += length;
        }
        in.erase(in.begin(), in.begin() + at);
    }
    return moved;
}

// --- the local application -------------------------------------------------------------

App::App() {
    listeners();
}

App::~App() {
    for (auto& c : connections)
        if (c.fd >= 0)
            ::close(c.fd);
}

std::uint16_t App::port() {
    return listeners().appPort;
}

void App::drainBacklog() {
    for (int fd; (fd = ::accept4(listeners().app, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(fd);
}

void App::send(std::size_t connection, const Bytes& bytes) {
    Connection& c = connections.at(connection);
    if (c.fd < 0)
        return;
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    writeSome(c.fd, c.out);
}

void App::close(std::size_t connection, bool reset) {
    Connection& c = connections.at(connection);
    if (c.fd < 0)
        return;
    if (reset) {
        closeWithReset(c.fd);
        c.fd = -1;
        c.out.clear();
    } else {
        c.finPending = true;
    }
    pump();
}

bool App::pump() {
    bool moved = false;
    for (int fd; (fd = ::accept4(listeners().app, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setNonBlocking(fd);
        connections.emplace_back();
        connections.back().fd = fd;
        moved = true;
    }
    for (auto& c : connections) {
        if (c.fd < 0)
            continue;
        moved |= writeSome(c.fd, c.out);
        if (c.finPending && c.out.empty()) {
            ::shutdown(c.fd, SHUT_WR);
            c.finPending = false;
            moved = true;
        }
        if (paused || c.ended)
            continue;
        moved |= readAll(c.fd, c.in, c.ended);
        std::size_t at = 0;
        if (c.preamble.size() < wire::kPreambleSize) {
            at = std::min(wire::kPreambleSize - c.preamble.size(), c.in.size());
            c.preamble.insert(c.preamble.end(), c.in.begin(), c.in.begin() + at);
        }
        while (c.preamble.size() == wire::kPreambleSize && c.in.size() - at >= wire::kLengthSize) {
            const std::size_t size = wire::readU16(c.in.data() + at);
            if (c.in.size() - at < wire::kLengthSize + size)
                break;
            c.frames.emplace_back(c.in.begin() + at + wire::kLengthSize,
                                  c.in.begin() + at + wire::kLengthSize + size);
            at += wire::kLengthSize + size;
            if (echo && size >= 1 && size <= wire::kMaxLocalPayload) {
                const Bytes& payload = c.frames.back();
                const Bytes frame = wire::localFrame(payload.data(), payload.size());
                c.out.insert(c.out.end(), frame.begin(), frame.end());
            }
        }
        c.in.erase(c.in.begin(), c.in.begin() + at);
        if (!c.out.empty())
            moved |= writeSome(c.fd, c.out);
    }
    return moved;
}

// --- the world -----------------------------------------------------------------------------

World::World()
    : serverContext(std::make_unique<Context>()), io(std::make_unique<boost::asio::io_context>(1)),
      strand(std::make_unique<Strand>(*io)) {
    g_log.clear();
    logs::captureInto(&g_log);
    serverContext->limits.session.setStoreBytes(kStoreBytes);
    // Whatever port a session names.
    serverContext->localAddress = [](std::uint16_t) { return Context::loopback(App::port()); };
}

World::~World() {
    tearDown();
}

Client& World::connect() {
    clients.push_back(std::make_unique<Client>(*serverContext, *io, *strand));
    return *clients.back();
}

// Settled: a round in which nothing moved and no byte is on its way, twice.
void World::settle() {
    const std::clock_t deadline = std::clock() + 10 * CLOCKS_PER_SEC;
    for (int quiet = 0; quiet < 2;) {
        if (io->stopped())
            io->restart();
        bool moved = io->poll() > 0;
        for (auto& client : clients)
            moved |= client->pump();
        moved |= app.pump();
        if (!moved) {
            for (auto& client : clients)
                moved = moved || travelling(client->descriptor(), client->reading);
            for (auto& c : app.connections)
                moved = moved || travelling(c.fd, !app.paused && !c.ended);
            if (moved)
                std::this_thread::yield();
        }
        quiet = moved ? 0 : quiet + 1;
        if (std::clock() >= deadline) {
            // After a link's timeout (the machine stood still for seconds)
            // the targets check nothing more: a world that has not settled by
            // then is not the server's fault.
            if (stalled())
                return;
            fail("the server did not settle within 10 s of CPU time");
        }
    }
}

bool World::stalled() const {
    return logCount("] timeout\n") > 0;
}

std::shared_ptr<Session> World::session(std::uint32_t id) const {
    // The harness's links carry no identity.
    return serverContext->sessions.find(id, {}).session;
}

void World::checkStores(std::size_t forced) const {
    // A stored entry at its largest: the longest frame and its bookkeeping.
    constexpr std::size_t kLargest = wire::kLengthSize + wire::kMaxFrame + bounds::kEntryCost;
    // Upstream: to the hard cap, one packet past it, and the packet the
    // application waits for; downstream: to the limit and one frame past it.
    const Limits& limits = serverContext->limits;
    const std::size_t kSessionMost = limits.session.hardBytes + limits.session.storeBytes + 3 * kLargest;
    const std::vector<std::shared_ptr<Session>> sessions = serverContext->sessions.live();
    for (const auto& session : sessions)
        check(session->heldBytes() <= kSessionMost + forced, "session ", session->sessionId(),
              " holds ", session->heldBytes(), " bytes, more than its stores may");
    std::vector<std::shared_ptr<Proxy>> links;
    for (const auto& client : clients)
        if (auto link = client->link.lock())
            links.push_back(std::move(link));
    // Its own queue, and what it read behind a held packet (a read buffer);
    // beside them the frames it owes for sessions that ended, which each
    // session's store bounded.
    for (const auto& link : links)
        check(link->heldBytes() - link->owedBytes() <=
                  bounds::kLinkQueueBytes + 2 * kLargest + forced,
              "a link holds ", link->heldBytes() - link->owedBytes(),
              " bytes of its own, more than its queue may");
}

void World::tearDown() {
    if (!io)
        return;
    clients.clear();
    for (auto& c : app.connections)
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
    App::drainBacklog();
    // The objects live in the handlers that wait on the context: destroying
    // it destroys them.
    io.reset();
    strand.reset();
}

std::vector<std::weak_ptr<Proxy>> World::serverLinks() const {
    std::vector<std::weak_ptr<Proxy>> links;
    for (const auto& client : clients)
        links.push_back(client->link);
    return links;
}

void World::checkReleased(const std::vector<std::weak_ptr<Proxy>>& links) const {
    const Context& server = *serverContext;
    check(server.budget.held() == 0, "the budget still counts ", server.budget.held(),
          " bytes once every link and session is gone");
    check(server.localConnections.load() == 0, "the descriptor count still counts ",
          server.localConnections.load(), " local connections once every session is gone");
    check(server.sessions.size() == 0, server.sessions.size(),
          " sessions still registered once all are gone");
    const auto alive =
        std::count_if(links.begin(), links.end(),
                      [](const std::weak_ptr<Proxy>& link) { return !link.expired(); });
    check(alive == 0, alive, " links still alive once all are gone");
}

void World::handover() {
    // The listener's place: the harness's links come from its own.
    std::vector<int> descriptors{-1};
    wire::HandoverState state =
        Handover::takeState(*serverContext, std::chrono::steady_clock::now(), descriptors);
    for (std::size_t i = 1; i < descriptors.size(); ++i) {
        descriptors[i] = ::fcntl(descriptors[i], F_DUPFD_CLOEXEC, 0);
        check(descriptors[i] >= 0,
              "cannot copy a local connection's descriptor: ", std::strerror(errno));
    }
    Bytes body;
    wire::writeState(body, state);
    const std::size_t count = state.sessions.size();
    state = wire::HandoverState();

    // The old process exits: its objects act no more, and its descriptors
    // close (the local connections live on in the copies). They are gone
    // with the I/O context, having given back all they counted.
    io.reset();
    strand.reset();
    checkReleased(serverLinks());
    io = std::make_unique<boost::asio::io_context>(1);
    strand = std::make_unique<Strand>(*io);

    const wire::StateError error =
        wire::readState(body.data(), body.size(), wire::kStateVersion, state);
    check(!error, "the handover state does not read back: ", error.text());
    check(state.sessions.size() == count, "the handover state reads back ", state.sessions.size(),
          " of ", count, " sessions");
    Bytes again;
    wire::writeState(again, state);
    check(again == body, "the handover state reads back other than it was written");
    std::vector<std::shared_ptr<Session>> sessions;
    const std::string problem =
        Handover::restoreSessions(*serverContext, *io, *strand, state, descriptors, sessions);
    check(problem.empty(), "the handover did not restore ", problem);
    Handover::serveSessions(sessions, state, std::chrono::steady_clock::now());
}

void World::finish() {
    const auto gone = serverLinks();
    tearDown();
    checkReleased(gone);
}

} // namespace fuzz
