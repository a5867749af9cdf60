#include "budget.h"
#include "server.h"

#include <boost/asio/post.hpp>

#include <cctype>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <unistd.h>

Budget g_budget;

bool Budget::parseBytes(const std::string& text, std::size_t& bytes) {
    std::size_t i = 0, value = 0;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const std::size_t digit = static_cast<std::size_t>(text[i] - '0');
        if (value > (kMax - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (i == 0)
        return false;
    unsigned shift = 0;
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            return false;
        }
        if (++i != text.size())
            return false;
    }
    if (value == 0 || value > (kMax >> shift))
        return false;
    bytes = value << shift;
    return true;
}

namespace {

// The first number in a file, 0 when there is none ("max" in a cgroup's
// memory.max means no limit).
std::size_t readNumber(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value))
        return 0;
    return static_cast<std::size_t>(value);
}

// The memory limit of the cgroup this process is in, 0 when it has none.
std::size_t cgroupLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        // "0::/path" for cgroup v2, "N:memory:/path" for v1's memory controller.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::size_t limit = 0;
        if (controllers.empty())
            limit = readNumber("/sys/fs/cgroup" + path + "/memory.max");
        else if (controllers.find("memory") != std::string::npos)
            limit = readNumber("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
        // v1 reports "no limit" as a number near 2^63.
        if (limit > 0 && limit < (std::size_t(1) << 62))
            return limit;
    }
    return 0;
}

} // namespace

std::size_t Budget::availableMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * pageSize : 0;
    const std::size_t limit = cgroupLimit();
    if (limit > 0 && (physical == 0 || limit < physical))
        return limit;
    return physical;
}

void Budget::attach(boost::asio::io_context::strand& strand) {
    this->strand = &strand;
}

void Budget::add(std::size_t bytes) {
    if (total.fetch_add(bytes, std::memory_order_relaxed) + bytes > cap && !enforcing && strand) {
        enforcing = true;
        boost::asio::post(*strand, [this] { enforce(); });
    }
}

namespace {

struct Candidate {
    std::shared_ptr<Session> session;
    std::shared_ptr<Proxy> link;
    std::size_t bytes = 0;
};

// The holder to end next: the session without a live link that holds the
// most, else whichever session or link holds the most; nothing when no one
// holds anything.
Candidate nextToEnd() {
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Proxy>> links;
    {
        std::lock_guard<std::mutex> lock(g_sessionsLock);
        for (const auto& entry : g_sessions)
            if (auto session = entry.second.lock())
                sessions.push_back(std::move(session));
    }
    {
        std::lock_guard<std::mutex> lock(g_proxiesLock);
        for (const auto& entry : g_proxies)
            if (auto link = entry.second.lock())
                links.push_back(std::move(link));
    }

    Candidate orphan, largest;
    for (auto& session : sessions) {
        if (session->ended() || session->heldBytes() == 0)
            continue;
        const std::size_t bytes = session->heldBytes();
        if (bytes > orphan.bytes && !session->hasLiveLink())
            orphan = Candidate{session, nullptr, bytes};
        if (bytes > largest.bytes)
            largest = Candidate{session, nullptr, bytes};
    }
    if (orphan.session)
        return orphan;
    for (auto& link : links)
        if (link->isOpen() && link->heldBytes() > largest.bytes)
            largest = Candidate{nullptr, link, link->heldBytes()};
    return largest;
}

} // namespace

// Runs on the strand, so no holder changes while it chooses.
void Budget::enforce() {
    while (held() > cap) {
        const Candidate next = nextToEnd();
        if (next.session)
            next.session->evict();
        else if (next.link)
            next.link->evict();
        else
            break;
    }
    enforcing = false;
}
