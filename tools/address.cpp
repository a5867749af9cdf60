/*
 * Splits an address given as text into host and port and joins the two again. Brackets around an
 * IPv6 address are dropped on the way in and put back for any host that contains a colon.
 */
#include "address.h"

#include <cctype>
#include <cstdlib>

namespace tools {

bool parseHostPort(const std::string& text, HostPort& out) {
    // The last colon separates the port: "::1:80" leaves the host "::1", which is refused below
    // for its missing brackets.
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
    // Five digits are enough for 65535 and keep strtol() far from overflow.
    if (port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535)
        return false;
    // Written only on success; the port loses leading zeros, "00080" becoming "80".
    out.host = host;
    out.port = std::to_string(number);
    return true;
}

std::string toString(const HostPort& address) {
    if (address.host.find(':') != std::string::npos)
        return "[" + address.host + "]:" + address.port;
    return address.host + ":" + address.port;
}

} // namespace tools
