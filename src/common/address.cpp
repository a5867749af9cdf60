/*
 * Parses and prints HOST:PORT text, and checks command-line addresses by trying them out: hosts
 * are resolved, a bind address is bound to a short-lived socket. Each check returns an empty
 * string when it finds nothing wrong, else the message to show. The lookups block the caller until
 * the resolver answers.
 */
#include "address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tools {

bool parseHostPort(const std::string& text, HostPort& out) {
    // Splitting at the last colon keeps an IPv6 host whole: "[2001:db8::1]:443" gives
    // "[2001:db8::1]" and "443".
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
    // At most five digits keeps strtol far from overflow; the range check below then turns away 0
    // and 65536 to 99999.
    if (port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535)
        return false;
    // Written only once every check has passed, so a failed parse leaves out as it was. Printing
    // the number again drops leading zeros: "00080" becomes "80".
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

// Empty when host resolves (to the family given, if any); else why not.
std::string resolveProblem(const HostPort& address, const tcp* family = nullptr) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = family ? resolver.resolve(*family, address.host, address.port, error)
                                : resolver.resolve(address.host, address.port, error);
    if (error || results.empty())
        return "cannot resolve " + address.host + ": " +
               (error ? error.message() : std::string("no address"));
    return {};
}

} // namespace

std::string linkAddressProblem(const HostPort& link, const std::string& bind) {
    const std::string problem = resolveProblem(link);
    if (!problem.empty())
        return "--link " + toString(link) + ": " + problem;
    boost::system::error_code error;
    const auto local = boost::asio::ip::make_address(bind, error);
    if (bind.empty() || error)
        return {}; // the --bind's own check tells
    // A host that resolves may still lack an address of the bind address's family, such as an
    // IPv4-only name with an IPv6 --bind, so a second lookup asks for that family alone.
    const tcp family = local.is_v6() ? tcp::v6() : tcp::v4();
    if (!resolveProblem(link, &family).empty())
        return "--link " + toString(link) + " has no " + (local.is_v6() ? "IPv6" : "IPv4") +
               " address for --bind " + bind;
    return {};
}

std::string localAddressProblem(const std::string& address) {
    boost::system::error_code error;
    const auto local = boost::asio::ip::make_address(address, error);
    if (error)
        return "bad --bind address (an IPv4 or IPv6 address): " + address;
    // A socket bound there and closed at once: an address the machine does
    // not have cannot be bound.
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.open(local.is_v6() ? tcp::v6() : tcp::v4(), error);
    // Port 0 lets the system pick a free port, so a port in use cannot fail the check. A failed
    // open skips the bind and keeps its error for the tests below.
    if (!error)
        socket.bind(tcp::endpoint(local, 0), error);
    if (error.value() == EADDRNOTAVAIL)
        return "--bind " + address + " is not an address of this machine";
    if (error)
        return "--bind " + address + ": " + error.message();
    return {};
}

std::string backendAddressProblem(const HostPort& backend) {
    const std::string problem = resolveProblem(backend);
    if (!problem.empty())
        return "--to " + toString(backend) + ": " + problem;
    return {};
}

} // namespace tools
