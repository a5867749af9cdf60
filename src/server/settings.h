// What the operator sets: the listening port on the command line, the rest
// in BRAID_* environment variables. Read once at start, before any thread
// exists, and never changed after; a malformed value stops braid at start.
#pragma once

#include "log.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a local application is told of its client first (BRAID_CLIENT_ADDRESS).
enum class ClientAddressForm {
    Ipv4,    // the 6-byte preamble: four bytes of IPv4 address
    ProxyV2, // a PROXY v2 header: the client's address and port, IPv6 too
};

class Settings {
  public:
    // The value of every setting that the environment gives, the others at
    // their defaults. Empty when all are well formed; else the line that says
    // which one is not.
    std::string readEnvironment();

    // Ports an open packet may name.
    bool allowsPort(std::uint16_t port) const { return localPorts.test(port); }

    // The parsers, each false when the text is malformed.
    // A decimal number of at most max, digits only.
    static bool parseNumber(std::string_view text, unsigned long long max,
                            unsigned long long& value);
    static bool parseLogLevel(const std::string& text, LogLevel& level);
    static bool parseFlag(const std::string& text, bool& flag);
    static bool parsePorts(const std::string& text, std::bitset<65536>& ports);
    static bool parseSeconds(const std::string& text, std::chrono::seconds& seconds);
    // An IPv4 or IPv6 address; "::" listens on both families.
    static bool parseListenAddress(const std::string& text, boost::asio::ip::address& address);
    static bool parseClientAddressForm(const std::string& text, ClientAddressForm& form);

    LogLevel logLevel = LogLevel::Packets;
    bool logTimestamps = false;
    boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any();
    ClientAddressForm clientAddressForm = ClientAddressForm::Ipv4;
    // BRAID_LOCAL_PORTS, every port unless set.
    std::bitset<65536> localPorts = std::bitset<65536>().set();
    bool localPortsSet = false;
    // A session without a live link this long ends; zero: never.
    std::chrono::seconds linklessTimeout{600};
    // BRAID_MEMORY_BUDGET, else a share of the memory available.
    std::size_t memoryBudget = static_cast<std::size_t>(-1);
    bool memoryBudgetSet = false;
    // BRAID_ADMIN_ADDRESS: where operators read /metrics, /sessions and
    // /healthz. No admin listener unless set.
    boost::asio::ip::tcp::endpoint adminAddress;
    bool adminAddressSet = false;
};
