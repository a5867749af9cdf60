// The multipath echo server.
#include "mptcp_echo.h"

#include "common.h"
#include "processes.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

bool MptcpEcho::start(std::uint32_t host) {
    // A kernel without multipath TCP refuses the socket here, and the caller gets false rather
    // than an ended run.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0)
        return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    // The port was left at zero, so bind picks a free one and getsockname reads back which.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        // Marks the socket as gone, so the destructor does not close the same number a second
        // time.
        fd = -1;
        return false;
    }
    port = ntohs(address.sin_port);
    // Started last, when fd and port are final, because serve uses fd from the new thread.
    thread = std::thread([this] { serve(); });
    return true;
}

// The order matters: raise stop, wait for the thread, then close the socket it was polling. After
// a failed start there is no thread to join.
MptcpEcho::~MptcpEcho() {
    stop = true;
    if (thread.joinable())
        thread.join();
    if (fd >= 0)
        ::close(fd);
}

bool MptcpEcho::ready(int socket, short events) {
    return readyUnlessStopped(socket, events, stop);
}

void MptcpEcho::serve() {
    std::vector<char> buffer(1 << 16);
    while (ready(fd, POLLIN)) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        setNoDelay(connection);
        while (ready(connection, POLLIN)) {
            const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            ssize_t done = 0;
            // send may take only part of the data: of 65536 bytes it might accept 40000, and the
            // next round sends the other 25536.
            while (done < n && ready(connection, POLLOUT)) {
                const ssize_t m = ::send(connection, buffer.data() + done,
                                         static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (m <= 0)
                    break;
                done += m;
            }
            // Bytes left over mean a failed send or a stop, so the connection is dropped.
            if (done < n)
                break;
        }
        ::close(connection);
    }
}

// Established TCP connections (subflows) to port.
int subflowsTo(std::uint16_t port) {
    // -H leaves out the heading, so each line is one connection. Filtering on the destination port
    // picks the client's end only, so a subflow with both ends in this namespace counts once.
    const std::string listing = outputOf(
        "ss -Htn state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null");
    return static_cast<int>(std::count(listing.begin(), listing.end(), '\n'));
}

} // namespace bench
