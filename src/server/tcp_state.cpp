#include "tcp_state.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tcpState {

bool ended(boost::asio::ip::tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

namespace {

// A netlink socket for one socket-diagnostics query, closed on every path.
class DiagSocket {
  public:
    DiagSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel answers while handling the request; the timeout only
        // guards against a kernel that does not.
        const timeval timeout{0, 100000};
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~DiagSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    const int fd;
};

} // namespace

Lookup find(const boost::asio::ip::tcp::endpoint& local,
            const boost::asio::ip::tcp::endpoint& remote, Entry& entry) {
    if (!local.address().is_v4() || !remote.address().is_v4())
        return Lookup::Unknown;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.query.sdiag_family = AF_INET;
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    request.query.id.idiag_sport = htons(local.port());
    request.query.id.idiag_dport = htons(remote.port());
    request.query.id.idiag_src[0] = htonl(local.address().to_v4().to_uint());
    request.query.id.idiag_dst[0] = htonl(remote.address().to_v4().to_uint());
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    DiagSocket diag;
    if (diag.fd < 0)
        return Lookup::Unknown;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return Lookup::Unknown;

    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = ::recv(diag.fd, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return Lookup::Unknown;
    nlmsghdr reply;
    std::memcpy(&reply, answer, sizeof reply);
    if (reply.nlmsg_type == NLMSG_ERROR) {
        if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return Lookup::Unknown;
        nlmsgerr failure;
        std::memcpy(&failure, answer + NLMSG_HDRLEN, sizeof failure);
        return failure.error == -ENOENT ? Lookup::Missing : Lookup::Unknown;
    }
    if (reply.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Lookup::Unknown;
    inet_diag_msg found;
    std::memcpy(&found, answer + NLMSG_HDRLEN, sizeof found);
    entry.state = found.idiag_state;
    entry.unread = found.idiag_rqueue;
    return Lookup::Found;
}

bool peerClosed(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (error)
        return false;
    const auto remote = socket.remote_endpoint(error);
    if (error)
        return false;
    // The peer's socket: its source is our destination. Gone altogether
    // counts as closed.
    Entry peer;
    switch (find(remote, local, peer)) {
    case Lookup::Found:
        return peer.state != TCP_ESTABLISHED;
    case Lookup::Missing:
        return true;
    case Lookup::Unknown:
        return false;
    }
    return false;
}

} // namespace tcpState
