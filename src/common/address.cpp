#include "address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tools {

bool parseHostPort(const std::string& text, HostPort& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false; // an IPv6 address needs its brackets
    }
    if (port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535)
        return false;
    out.host = host;
    out.port = std::to_string(number);
    return true;
}

std::string toString(const HostPort& address) {
    if (address.host.find(':') != std::string::npos)
        return "[" + address.host + "]:" + address.port;
    return address.host + ":" + address.port;
}

namespace {

using tcp = boost::asio::ip::tcp;

bool isIpv6Literal(const std::string& host) {
    boost::system::error_code error;
    return boost::asio::ip::make_address_v6(host, error), !error;
}

// Empty when host resolves (to IPv4 when ipv4Only); else why not.
std::string resolveProblem(const HostPort& address, bool ipv4Only) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = ipv4Only ? resolver.resolve(tcp::v4(), address.host, address.port, error)
                                  : resolver.resolve(address.host, address.port, error);
    if (error || results.empty())
        return "cannot resolve " + address.host + ": " +
               (error ? error.message() : std::string("no address"));
    return {};
}

} // namespace

std::string linkAddressProblem(const HostPort& link) {
    if (isIpv6Literal(link.host))
        return "--link " + toString(link) + " is IPv6: braid takes IPv4 clients only";
    if (resolveProblem(link, true).empty())
        return {};
    const std::string problem = resolveProblem(link, false);
    if (!problem.empty())
        return "--link " + toString(link) + ": " + problem;
    return "--link " + toString(link) + " has no IPv4 address: braid takes IPv4 clients only";
}

std::string localAddressProblem(const std::string& address) {
    boost::system::error_code error;
    if (isIpv6Literal(address))
        return "--bind " + address + " is IPv6: braid takes IPv4 clients only";
    const auto local = boost::asio::ip::make_address_v4(address, error);
    if (error)
        return "bad --bind address (an IPv4 address): " + address;
    // A socket bound there and closed at once: an address the machine does
    // not have cannot be bound.
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4(), error);
    if (!error)
        socket.bind(tcp::endpoint(local, 0), error);
    if (error.value() == EADDRNOTAVAIL)
        return "--bind " + address + " is not an address of this machine";
    if (error)
        return "--bind " + address + ": " + error.message();
    return {};
}

std::string backendAddressProblem(const HostPort& backend, bool ipv4Only) {
    if (ipv4Only && isIpv6Literal(backend.host))
        return "--to " + toString(backend) +
               " is IPv6: --send-proxy-v2 announces IPv4 clients to an IPv4 backend";
    const std::string problem = resolveProblem(backend, ipv4Only);
    if (!problem.empty())
        return "--to " + toString(backend) + ": " + problem;
    return {};
}

} // namespace tools
