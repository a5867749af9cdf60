#include "tcp_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tcpState {

bool ended(boost::asio::ip::tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

Lookup find(const boost::asio::ip::tcp::endpoint& local,
            const boost::asio::ip::tcp::endpoint& remote, Entry& entry) {
    // An IPv6 endpoint, IPv4-mapped ones included, gives Unknown, which peerClosed() reports as
    // not closed.
    if (!local.address().is_v4() || !remote.address().is_v4())
        return Lookup::Unknown;
    DiagSocket diag;
    // to_uint() and port() are in host order; the lookup is given network order.
    return diag.find({htonl(local.address().to_v4().to_uint()), htons(local.port())},
                     {htonl(remote.address().to_v4().to_uint()), htons(remote.port())}, entry);
}

bool listening(int descriptor) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
           accepting != 0;
}

bool peerClosed(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    // A socket without endpoints, such as a closed one, leaves nothing to look up.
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
