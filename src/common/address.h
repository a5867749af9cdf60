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

// What makes an address of the command line useless from the start, checked
// once before anything runs; empty when nothing does. Names are resolved
// here (and again at every connection, as they may move).
// A --link: braid takes IPv4 clients only, so the host must be or resolve
// to an IPv4 address.
std::string linkAddressProblem(const HostPort& link);
// A --bind: an IPv4 address of this machine.
std::string localAddressProblem(const std::string& address);
// braid-forward's --to: a host that resolves (to IPv4 when ipv4Only).
std::string backendAddressProblem(const HostPort& backend, bool ipv4Only);

} // namespace tools
