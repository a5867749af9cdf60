// The local application stand-in: an echo server for local-server frames
// (u16 little-endian length, then payload). It listens on two loopback ports:
// on one every connection starts with the 6-byte real-IP preamble (FE FF and
// the client's IPv4 address), as the tunnel server sends it; on the other the
// frames start at once, as a plain relay delivers them. Whole frames are
// echoed in order; a one-byte frame 'Q' closes the connection after the
// echoes before it have left. Single-threaded, epoll, level-triggered.
#include "app.h"
#include "common.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace bench {

namespace {

constexpr std::size_t kInCapacity = 4 * 65536;
constexpr std::size_t kOutHigh = 4u << 20; // stop reading while this much is unsent

// The preamble a client on the loopback produces: FE FF, then 127 and three
// bytes the check leaves alone (the network-namespace tests single links out
// by their source address, 127.0.0.5 and the like). The delay test's clients
// come from its own network, 10.77.0.0/16.
constexpr std::uint8_t kPreamble[6] = {0xFE, 0xFF, 127, 0, 0, 1};
constexpr std::size_t kPreambleChecked = 3;
constexpr std::uint8_t kDelayNetworkFirst = 10;

struct Connection {
    int fd = -1;
    std::size_t preambleLeft = 0;
    Bytes in = Bytes(kInCapacity);
    std::size_t inStart = 0, inEnd = 0;
    Bytes out;
    std::size_t outStart = 0;
    bool quitting = false;
    std::uint32_t events = 0;
};

class App {
  public:
    int run(int plainFd, int preambleFd);

  private:
    void onAccept(int listenFd, bool preamble);
    // False when the connection is to be closed.
    bool onReadable(Connection& c);
    bool flush(Connection& c);
    bool parse(Connection& c);
    void watch(Connection& c);
    void drop(Connection& c);

    int epoll = -1;
    int plain = -1, withPreamble = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
};

int App::run(int plainFd, int preambleFd) {
    plain = plainFd;
    withPreamble = preambleFd;
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {plain, withPreamble}) {
        setNonBlocking(fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<epoll_event> events(1024);
    for (;;) {
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("app: epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == plain || fd == withPreamble) {
                onAccept(fd, fd == withPreamble);
                continue;
            }
            auto found = connections.find(fd);
            if (found == connections.end())
                continue;
            Connection& c = *found->second;
            bool ok = true;
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                ok = onReadable(c);
            if (ok && (events[i].events & EPOLLOUT))
                ok = flush(c);
            if (ok && c.quitting && c.outStart == c.out.size())
                ok = false;
            if (ok)
                watch(c);
            else
                drop(c);
        }
    }
}

void App::onAccept(int listenFd, bool preamble) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                std::perror("app: accept");
            return;
        }
        setNoDelay(fd);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->preambleLeft = preamble ? sizeof kPreamble : 0;
        c->events = EPOLLIN;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        connections.emplace(fd, std::move(c));
    }
}

bool App::onReadable(Connection& c) {
    if (c.quitting || c.out.size() - c.outStart > kOutHigh)
        return true;
    if (c.inEnd == c.in.size()) {
        std::memmove(c.in.data(), c.in.data() + c.inStart, c.inEnd - c.inStart);
        c.inEnd -= c.inStart;
        c.inStart = 0;
    }
    ssize_t n = ::recv(c.fd, c.in.data() + c.inEnd, c.in.size() - c.inEnd, 0);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.inEnd += static_cast<std::size_t>(n);
    return parse(c) && flush(c);
}

bool App::parse(Connection& c) {
    while (c.preambleLeft > 0 && c.inStart < c.inEnd) {
        const std::size_t at = sizeof kPreamble - c.preambleLeft;
        const std::uint8_t byte = c.in[c.inStart];
        const bool fromDelayNetwork = at == 2 && byte == kDelayNetworkFirst;
        if (at < kPreambleChecked && byte != kPreamble[at] && !fromDelayNetwork) {
            std::fprintf(stderr, "app: bad real-IP preamble byte %zu: 0x%02x\n", at, byte);
            return false;
        }
        ++c.inStart;
        --c.preambleLeft;
    }
    // Whole frames from inStart on are echoed as one block.
    std::size_t end = c.inStart;
    while (c.inEnd - end >= 2) {
        const std::size_t size = c.in[end] | (c.in[end + 1] << 8);
        if (size == 0 || size > kMaxPayload) {
            std::fprintf(stderr, "app: bad frame length %zu\n", size);
            return false;
        }
        if (c.inEnd - end < 2 + size)
            break;
        if (size == 1 && c.in[end + 2] == kQuitByte) {
            c.quitting = true;
            break;
        }
        end += 2 + size;
    }
    if (end > c.inStart) {
        std::size_t sent = 0;
        if (c.outStart == c.out.size()) {
            ssize_t n = ::send(c.fd, c.in.data() + c.inStart, end - c.inStart, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        c.out.insert(c.out.end(), c.in.begin() + static_cast<std::ptrdiff_t>(c.inStart + sent),
                     c.in.begin() + static_cast<std::ptrdiff_t>(end));
        c.inStart = end;
    }
    if (c.inStart == c.inEnd)
        c.inStart = c.inEnd = 0;
    return true;
}

bool App::flush(Connection& c) {
    while (c.outStart < c.out.size()) {
        ssize_t n =
            ::send(c.fd, c.out.data() + c.outStart, c.out.size() - c.outStart, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.outStart += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outStart = 0;
    return true;
}

void App::watch(Connection& c) {
    std::uint32_t wanted = 0;
    if (!c.quitting && c.out.size() - c.outStart <= kOutHigh)
        wanted |= EPOLLIN;
    if (c.outStart < c.out.size())
        wanted |= EPOLLOUT;
    if (wanted == c.events)
        return;
    c.events = wanted;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = c.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
}

void App::drop(Connection& c) {
    const int fd = c.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
}

} // namespace

int runApp() {
    raiseFileLimit();
    std::uint16_t plainPort = 0, preamblePort = 0;
    int plain = listenLoopback(plainPort);
    int preamble = listenLoopback(preamblePort);
    if (plain < 0 || preamble < 0) {
        std::perror("app: listen");
        return 1;
    }
    std::printf("ports %u %u\n", plainPort, preamblePort);
    std::fflush(stdout);
    App app;
    return app.run(plain, preamble);
}

} // namespace bench
