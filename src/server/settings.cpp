#include "settings.h"

#include "budget.h"
#include "http_listener.h"

#include <boost/system/error_code.hpp>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace {

std::string invalid(const char* name, const std::string& value, const char* form) {
    return std::string("Invalid ") + name + ": \"" + value + "\" (" + form + ")";
}

} // namespace

// On failure value may hold zero or the digits read so far, so callers pass a local and copy it on
// success. max must be at least 9, since max - digit is unsigned.
bool Settings::parseNumber(std::string_view text, unsigned long long max,
                           unsigned long long& value) {
    // Twenty digits are enough for the largest 64-bit number; leading zeros count towards them.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const char c : text) {
        // isdigit() is undefined for a negative char, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so that value can neither pass max nor wrap. With max 65535
        // and value 6553, digit 5 gives a bound of 6553 and passes; digit 6 gives 6552 and fails.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool Settings::parseLogLevel(const std::string& text, LogLevel& level) {
    if (text == "packets")
        level = LogLevel::Packets;
    else if (text == "sessions")
        level = LogLevel::Sessions;
    else if (text == "errors")
        level = LogLevel::Errors;
    else
        return false;
    return true;
}

bool Settings::parseFlag(const std::string& text, bool& flag) {
    // A variable set to nothing counts as off, not as malformed.
    if (text == "1")
        flag = true;
    else if (text == "0" || text.empty())
        flag = false;
    else
        return false;
    return true;
}

// "9000,9100-9199": ports and inclusive ranges, comma separated.
bool Settings::parsePorts(const std::string& text, std::bitset<65536>& ports) {
    std::bitset<65536> allowed;
    std::size_t at = 0;
    // at may equal the size once: an empty text or a trailing comma then yields an empty item,
    // which parseNumber() refuses. After the last item of "9000", at is 5, past the size of 4, and
    // the loop ends.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(at, comma - at);
        const std::size_t dash = item.find('-');
        unsigned long long first = 0, last = 0;
        // Without a dash, substr(0, npos) is the whole item, and the range is that single port.
        if (!parseNumber(item.substr(0, dash), 65535, first))
            return false;
        last = first;
        if (dash != std::string::npos && !parseNumber(item.substr(dash + 1), 65535, last))
            return false;
        if (first == 0 || last < first)
            return false;
        // The counter is wider than a port: 16 bits would wrap from 65535 to 0 and never end.
        // Overlapping ranges just set a bit twice.
        for (unsigned long long port = first; port <= last; ++port)
            allowed.set(port);
        at = comma + 1;
    }
    ports = allowed;
    return true;
}

bool Settings::parseSeconds(const std::string& text, std::chrono::seconds& seconds) {
    unsigned long long value = 0;
    // Ten years: beyond it a timer's arithmetic could overflow.
    if (!parseNumber(text, 10ull * 366 * 24 * 3600, value))
        return false;
    seconds = std::chrono::seconds(value);
    return true;
}

bool Settings::parseListenAddress(const std::string& text, boost::asio::ip::address& address) {
    boost::system::error_code error;
    // The overload with an error code reports a bad address without throwing.
    const auto parsed = boost::asio::ip::make_address(text, error);
    // A scoped address (fe80::1%eth0) would bind one interface's link-local
    // address only: not a listener HAProxy is meant to reach.
    if (error || (parsed.is_v6() && parsed.to_v6().scope_id() != 0))
        return false;
    address = parsed;
    return true;
}

bool Settings::parseClientAddressForm(const std::string& text, ClientAddressForm& form) {
    if (text == "ipv4")
        form = ClientAddressForm::Ipv4;
    else if (text == "proxy-v2")
        form = ClientAddressForm::ProxyV2;
    else
        return false;
    return true;
}

std::string Settings::readEnvironment() {
    if (const char* value = std::getenv("BRAID_LOG"); value && !parseLogLevel(value, logLevel))
        return invalid("BRAID_LOG", value, "packets, sessions or errors");
    if (const char* value = std::getenv("BRAID_LOG_TIMESTAMPS");
        value && !parseFlag(value, logTimestamps))
        return invalid("BRAID_LOG_TIMESTAMPS", value, "1 or 0");
    if (const char* value = std::getenv("BRAID_LISTEN_ADDRESS");
        value && !parseListenAddress(value, listenAddress))
        return invalid("BRAID_LISTEN_ADDRESS", value,
                       "an IPv4 or IPv6 address such as 127.0.0.1, or :: for both families");
    if (const char* value = std::getenv("BRAID_CLIENT_ADDRESS");
        value && !parseClientAddressForm(value, clientAddressForm))
        return invalid("BRAID_CLIENT_ADDRESS", value, "ipv4 or proxy-v2");
    if (const char* value = std::getenv("BRAID_LOCAL_PORTS")) {
        if (!parsePorts(value, localPorts))
            return invalid("BRAID_LOCAL_PORTS", value,
                           "ports and ranges from 1 to 65535, such as 9000,9100-9199");
        // Tells a list the operator gave from the default, which allows every port.
        localPortsSet = true;
    }
    if (const char* value = std::getenv("BRAID_LINKLESS_TIMEOUT");
        value && !parseSeconds(value, linklessTimeout))
        return invalid("BRAID_LINKLESS_TIMEOUT", value, "seconds, 0 for never");
    if (const char* value = std::getenv("BRAID_MEMORY_BUDGET")) {
        if (!Budget::parseBytes(value, memoryBudget))
            return invalid("BRAID_MEMORY_BUDGET", value,
                           "bytes, with an optional K, M or G suffix");
        memoryBudgetSet = true;
    }
    if (const char* value = std::getenv("BRAID_ADMIN_ADDRESS")) {
        if (!HttpListener::parseAddress(value, adminAddress))
            return invalid("BRAID_ADMIN_ADDRESS", value,
                           "an IPv4 address and a port, such as 127.0.0.1:9162");
        adminAddressSet = true;
    }
    // Empty means success; invalid() never returns an empty line.
    return std::string();
}
