/*
 * Opens, reads, writes and closes TCP sockets on the loopback interface, with the waiting done in
 * poll rather than in the socket calls. The two open functions hand back a non-blocking descriptor
 * that the caller owns until it is passed to closeSocket. The transfer loops try the socket first
 * and wait through pollSlice only when no bytes moved, looking at the stop flag again after each
 * wait. No state is kept between calls.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

namespace {

// Waits for events on fd for at most one slice, never past the deadline.
// Returns poll()'s result (0 when the slice ran out).
int pollSlice(int fd, short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cap comes before the cast to int below, so even a deadline of time_point::max() gives
    // poll a 50 ms wait.
    if (left > kPollSlice)
        left = kPollSlice;
    // A negative timeout would make poll wait without end, so a deadline already past becomes an
    // immediate check.
    if (left.count() < 0)
        left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    return r < 0 && errno == EINTR ? 0 : r;
}

} // namespace

const char* toString(IoResult result) {
    switch (result) {
    case IoResult::Ok:
        return "ok";
    case IoResult::Closed:
        return "closed by peer";
    case IoResult::Error:
        return "socket error";
    case IoResult::Timeout:
        return "timed out";
    case IoResult::Stopped:
        return "stopped";
    }
    return "?";
}

int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout, std::string& error,
                    bool v6) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in address = loopback(port);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address6.sin6_addr = in6addr_loopback;
    const bool refused =
        v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) != 0
           : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    // On a non-blocking socket EINPROGRESS only means the handshake is still running; its outcome
    // is collected below.
    if (refused && errno != EINPROGRESS) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    int soError = 0;
    socklen_t length = sizeof soError;
    // poll also reports a failed connection attempt as ready, so SO_ERROR decides. It is read only
    // when poll returned an event, and a nonzero value there takes precedence over errno in the
    // message.
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError) {
        error = r == 0 ? "connect: timed out"
                       : std::string("connect: ") + std::strerror(soError ? soError : errno);
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int listenLoopback(std::uint16_t port, std::uint16_t& boundPort, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // The chain stops at the first failing call. getsockname overwrites address, which is how a
    // request for port 0 learns the port the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("listen on 127.0.0.1:") + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(address.sin_port);
    return fd;
}

// The deadline is looked at only after a send that moved nothing, so bytes the socket accepts at
// once still go out late. After any result but Ok, part of the data may already be sent.
IoResult writeAll(int fd, const void* data, std::size_t n, Clock::time_point deadline,
                  const std::atomic<bool>& stop) {
    auto p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        if (stop)
            return IoResult::Stopped;
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return IoResult::Error;
        if (Clock::now() >= deadline)
            return IoResult::Timeout;
        pollSlice(fd, POLLOUT, deadline);
    }
    return IoResult::Ok;
}

IoResult readExact(int fd, void* data, std::size_t n, Clock::time_point deadline,
                   const std::atomic<bool>& stop) {
    auto p = static_cast<std::uint8_t*>(data);
    std::size_t got = 0;
    while (got < n) {
        if (stop)
            return IoResult::Stopped;
        ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0)
            return got == 0 ? IoResult::Closed : IoResult::Error;
        // A reset is judged like an end of stream: with n = 2 it is Closed at got = 0 and Error at
        // got = 1.
        if (errno == ECONNRESET)
            return got == 0 ? IoResult::Closed : IoResult::Error;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return IoResult::Error;
        if (Clock::now() >= deadline)
            return IoResult::Timeout;
        pollSlice(fd, POLLIN, deadline);
    }
    return IoResult::Ok;
}

void closeSocket(int fd, bool reset) {
    if (fd < 0)
        return;
    if (reset) {
        // Lingering on with a time of zero makes close drop unsent data and send the RST.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
}

// Each byte is mixed in before the multiplication, so order matters. Passing one call's result as
// the next call's hash gives the same value as one call over the joined bytes, wherever the stream
// was split.
std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace tools
