// Whether bytes are still on their way between a socket of the harness and
// the server's end of it. Its own file: the kernel's tcp_info (with byte
// counts) and the C library's (which Asio brings in) do not mix.
#include "diag_socket.h"

#include <cstdint>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace fuzz {

namespace {

constexpr int kClosed = 7; // TCP_CLOSE

// Opened before any input runs and kept: a target that compares the
// descriptors open before and after an input sees it in both.
DiagSocket g_diag;

// The kernel's tcp_info of the socket bound to `local` and connected to
// `remote`, and the bytes it has not read; false when there is no such
// socket.
bool socketInfo(const sockaddr_in& local, const sockaddr_in& remote, tcp_info& info,
                std::uint32_t& unread) {
    DiagSocket::Entry entry;
    if (g_diag.find({local.sin_addr.s_addr, local.sin_port},
                    {remote.sin_addr.s_addr, remote.sin_port}, entry, &info,
                    sizeof info) != DiagSocket::Lookup::Found)
        return false;
    unread = entry.unread;
    return true;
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
    // Behind a zero window with the receiver's queue full, bytes it dropped
    // wait for it to read: not on their way while it does not.
    int myUnread = 0;
    ::ioctl(fd, SIOCINQ, &myUnread);
    const bool shutToThem = mine.tcpi_snd_wnd == 0 && theirUnread > 0;
    const bool shutToMe = theirs.tcpi_snd_wnd == 0 && myUnread > 0;
    return (!shutToThem &&
            theirs.tcpi_bytes_received < mine.tcpi_bytes_sent - mine.tcpi_bytes_retrans) ||
           (!shutToMe &&
            mine.tcpi_bytes_received < theirs.tcpi_bytes_sent - theirs.tcpi_bytes_retrans) ||
           (mine.tcpi_notsent_bytes > 0 && theirUnread == 0) ||
           (reading && theirs.tcpi_notsent_bytes > 0);
}

} // namespace fuzz
