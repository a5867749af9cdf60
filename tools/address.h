// Command-line addresses of braid-connect and braid-forward.
#pragma once

#include <string>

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

} // namespace tools
