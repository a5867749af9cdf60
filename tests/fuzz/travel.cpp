// Whether bytes are still on their way between a socket of the harness and
// the server's end of it. Its own file: the kernel's tcp_info (with byte
// counts) and the C library's (which Asio brings in) do not mix.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

namespace {

constexpr int kClosed = 7; // TCP_CLOSE

// Opened before any input runs and kept: a target that compares the
// descriptors open before and after an input sees it in both.
const int g_diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);

// The TCP state of the socket bound to `local` and connected to `remote`
// (IPv4), by socket diagnostics; false when there is no such socket.
bool socketInfo(const sockaddr_in& local, const sockaddr_in& remote, tcp_info& info,
                std::uint32_t& unread) {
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
    request.query.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    request.query.id.idiag_sport = local.sin_port;
    request.query.id.idiag_dport = remote.sin_port;
    request.query.id.idiag_src[0] = local.sin_addr.s_addr;
    request.query.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(g_diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return false;
    alignas(nlmsghdr) char answer[4096];
    const ssize_t n = ::recv(g_diag, answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
        reply->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return false;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    unread = message->idiag_rqueue;
    int left = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_INFO) {
            info = tcp_info{};
            std::memcpy(&info, RTA_DATA(attribute),
                        std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof info));
            return true;
        }
    }
    return false;
}

} // namespace

// Bytes still on their way between one of the harness's sockets and the
// server's end of it, either way. Loopback usually delivers within the write
// call, but a loaded machine leaves the delivery, and the window update that
// lets a queue move on, to a kernel thread; an acknowledgement may come later
// still. So the two ends' counts are compared, and bytes queued behind a
// window count as on their way while the receiver has read all it was sent
// (the harness side reads everything while `reading`).
bool travelling(int fd, bool reading) {
    if (fd < 0)
        return false;
    tcp_info mine{};
    socklen_t size = sizeof mine;
    sockaddr_in local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &mine, &size) != 0 || mine.tcpi_state == kClosed ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0)
        return false;
    tcp_info theirs{};
    std::uint32_t theirUnread = 0;
    if (!socketInfo(remote, local, theirs, theirUnread))
        return false;
    return theirs.tcpi_bytes_received < mine.tcpi_bytes_sent - mine.tcpi_bytes_retrans ||
           mine.tcpi_bytes_received < theirs.tcpi_bytes_sent - theirs.tcpi_bytes_retrans ||
           (mine.tcpi_notsent_bytes > 0 && theirUnread == 0) ||
           (reading && theirs.tcpi_notsent_bytes > 0);
}

} // namespace fuzz
