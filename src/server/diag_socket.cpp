/*
 * Asks the kernel over netlink about a single IPv4 TCP socket, one request and one answer per
 * lookup. The constructor's descriptor is kept for the object's life; if it could not be opened,
 * find answers Unknown. Found and Missing are reported only on a clear answer from the kernel, so
 * a timeout, a short message or an unexpected type also ends as Unknown.
 */
#include "diag_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

DiagSocket::DiagSocket() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    // The kernel answers while handling the request; the timeout only guards
    // against a kernel that does not.
    const timeval timeout{0, 100000};
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

DiagSocket::~DiagSocket() {
    if (fd >= 0)
        ::close(fd);
}

DiagSocket::Lookup DiagSocket::find(Address local, Address remote, Entry& entry, void* info,
                                    std::size_t infoSize) {
    if (fd < 0)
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
    // All state bits set, so that a closing socket matches as well as an established one.
    request.query.idiag_states = ~0u;
    // Extensions are numbered from 1 but their bits from 0: INET_DIAG_INFO is 2, so bit 1 is set.
    if (info)
        request.query.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    request.query.id.idiag_sport = local.port;
    request.query.id.idiag_dport = remote.port;
    request.query.id.idiag_src[0] = local.ip;
    request.query.id.idiag_dst[0] = remote.ip;
    // No cookie in either half: the addresses alone pick the socket.
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return Lookup::Unknown;

    alignas(nlmsghdr) char answer[4096];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return Lookup::Unknown;
    nlmsghdr reply;
    std::memcpy(&reply, answer, sizeof reply);
    if (reply.nlmsg_type == NLMSG_ERROR) {
        if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return Lookup::Unknown;
        nlmsgerr failure;
        std::memcpy(&failure, answer + NLMSG_HDRLEN, sizeof failure);
        // ENOENT is the kernel's word that no such socket exists; another error says nothing about
        // the socket.
        return failure.error == -ENOENT ? Lookup::Missing : Lookup::Unknown;
    }
    // The claimed length must lie within what was received, since the attribute walk below is
    // bounded by it.
    if (reply.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
        reply.nlmsg_len > static_cast<std::size_t>(n))
        return Lookup::Unknown;
    inet_diag_msg found;
    std::memcpy(&found, answer + NLMSG_HDRLEN, sizeof found);
    entry.state = found.idiag_state;
    entry.unread = found.idiag_rqueue;
    if (!info)
        return Lookup::Found;
    // The attributes behind the message.
    int left = static_cast<int>(reply.nlmsg_len - NLMSG_LENGTH(sizeof found));
    for (auto* attribute = reinterpret_cast<const rtattr*>(answer + NLMSG_LENGTH(sizeof found));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == INET_DIAG_INFO) {
            // The kernel's structure may be shorter or longer than the caller's: zeroed first,
            // then the smaller size copied.
            std::memset(info, 0, infoSize);
            std::memcpy(info, RTA_DATA(attribute),
                        std::min<std::size_t>(RTA_PAYLOAD(attribute), infoSize));
            return Lookup::Found;
        }
    }
    return Lookup::Unknown;
}
