// A netlink socket for socket diagnostics: the kernel's account of one IPv4
// TCP socket on this host, found by its addresses, so that it shows the
// state of a connection's other end as well as of our own. Free of Asio's
// headers: a caller that reads the kernel's tcp_info (with byte counts)
// cannot have the C library's beside it.
#pragma once

#include <cstddef>
#include <cstdint>

class DiagSocket {
  public:
    // An IPv4 address and port, both in network byte order (as in sockaddr_in).
    struct Address {
        std::uint32_t ip;
        std::uint16_t port;
    };

    struct Entry {
        int state = 0;            // TCP_ESTABLISHED, TCP_FIN_WAIT1, ...
        std::uint32_t unread = 0; // bytes received and not read yet
    };

    enum class Lookup { Found, Missing, Unknown };

    DiagSocket();
    ~DiagSocket();
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // The socket bound to `local` and connected to `remote`: Missing when
    // there is no such socket, Unknown when the kernel cannot be asked. With
    // `info`, the kernel's tcp_info for it too, copied there (at most
    // infoSize bytes, the rest zeroed); Unknown when the kernel gives none.
    Lookup find(Address local, Address remote, Entry& entry, void* info = nullptr,
                std::size_t infoSize = 0);

  private:
    const int fd;
};
