// A client's address as braid learns it, and the command-line addresses of
// braid-connect and braid-forward.
#pragma once

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

// An IPv4 or IPv6 address and a port, in network order, as a PROXY header or
// a socket gives them. Small and copied freely: every link holds two.
struct IpEndpoint {
    std::array<std::uint8_t, 16> bytes{}; // IPv4: the first four
    std::uint16_t port = 0;
    bool v6 = false;

    static IpEndpoint fromV4(const std::uint8_t* address, std::uint16_t port) {
        IpEndpoint e;
        std::copy(address, address + 4, e.bytes.begin());
        e.port = port;
        return e;
    }
    static IpEndpoint fromV6(const std::uint8_t* address, std::uint16_t port) {
        IpEndpoint e;
        std::copy(address, address + 16, e.bytes.begin());
        e.port = port;
        e.v6 = true;
        return e;
    }
    // A socket's end; an IPv4-mapped one (a dual-stack listener's IPv4 peer)
    // as the IPv4 address it is.
    static IpEndpoint from(const boost::asio::ip::tcp::endpoint& endpoint) {
        const auto address = endpoint.address();
        if (address.is_v4())
            return fromV4(address.to_v4().to_bytes().data(), endpoint.port());
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return fromV4(v6.to_bytes().data() + 12, endpoint.port());
        return fromV6(v6.to_bytes().data(), endpoint.port());
    }

    // ::ffff:a.b.c.d, an IPv4 client in IPv6 form.
    bool mappedV4() const {
        static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return v6 && std::equal(kPrefix, kPrefix + 12, bytes.begin());
    }
    // An address IPv4 cannot express.
    bool nativeV6() const { return v6 && !mappedV4(); }
    // The four bytes a.b.c.d that stand for the client where only IPv4 fits:
    // an IPv4 or IPv4-mapped address; 0.0.0.0 ("unknown") for any other IPv6.
    std::array<std::uint8_t, 4> ipv4() const {
        std::array<std::uint8_t, 4> four{};
        if (!v6)
            std::copy(bytes.begin(), bytes.begin() + 4, four.begin());
        else if (mappedV4())
            std::copy(bytes.begin() + 12, bytes.end(), four.begin());
        return four;
    }
    // The IPv6 form: an IPv4 address mapped (::ffff:a.b.c.d).
    std::array<std::uint8_t, 16> ipv6() const {
        if (v6)
            return bytes;
        std::array<std::uint8_t, 16> mapped{};
        mapped[10] = mapped[11] = 0xFF;
        std::copy(bytes.begin(), bytes.begin() + 4, mapped.begin() + 12);
        return mapped;
    }
    // Whose budget the client's bytes count in: an IPv4 (or mapped) address
    // whole, an IPv6 one by its /64, since one IPv6 client commonly holds a
    // whole /64 and could spread over it to escape its share.
    std::array<std::uint8_t, 16> budgetKey() const {
        std::array<std::uint8_t, 16> key = ipv6();
        if (nativeV6())
            std::fill(key.begin() + 8, key.end(), 0);
        return key;
    }
    // "192.0.2.1", "2001:db8::1".
    std::string addressText() const {
        const auto four = ipv4();
        if (!v6)
            return std::to_string(four[0]) + "." + std::to_string(four[1]) + "." +
                   std::to_string(four[2]) + "." + std::to_string(four[3]);
        return boost::asio::ip::address_v6(bytes).to_string();
    }
    // "192.0.2.1:5000", "[2001:db8::1]:5000".
    std::string toString() const {
        return (v6 ? "[" + addressText() + "]" : addressText()) + ":" + std::to_string(port);
    }
};

namespace tools {

struct HostPort {
    std::string host; // a name or an address; IPv6 without its brackets
    std::string port; // digits
};

// "HOST:PORT" or "[IPv6]:PORT" with a port from 1 to 65535; false when text
// is not one.
bool parseHostPort(const std::string& text, HostPort& out);

// "HOST:PORT" again, with brackets around an IPv6 address.
std::string toString(const HostPort& address);

// What makes an address of the command line useless from the start, checked
// once before anything runs; empty when nothing does. Names are resolved
// here (and again at every connection, as they may move).
// A --link: a host that resolves (to an address of the --bind address's
// family, when one is given).
std::string linkAddressProblem(const HostPort& link, const std::string& bind);
// A --bind: an IPv4 or IPv6 address of this machine; a link-local IPv6 one
// names its interface (fe80::1%eth0).
std::string localAddressProblem(const std::string& address);
// braid-forward's --to: a host that resolves.
std::string backendAddressProblem(const HostPort& backend);

} // namespace tools
