/*
 * Opens TCP sockets for the benchmark, generates the payload bytes that both ends of a comparison
 * agree on, and reads process figures from /proc. The functions that open sockets return -1 on
 * failure and close what they had opened, so a caller owns a descriptor only when it is not
 * negative. The one thing kept between calls is the payload pattern, built on first use and only
 * read afterwards.
 */
#include "common.h"

#include "net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace bench {

// Binds to port 0 so that the kernel picks a port, which getsockname can report only after the
// bind. port is left untouched on failure.
int listenLoopback(std::uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = tools::loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Returns 0 when no listening socket could be opened.
std::uint16_t freePort() {
    std::uint16_t port = 0;
    int fd = listenLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

int connectLoopback(std::uint16_t port, const std::string& source, int protocol,
                    const std::string& destination) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    // The source must be bound before connecting. Its port stays 0, so the kernel still picks
    // that.
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address = tools::loopback(port);
    if (!destination.empty() && ::inet_pton(AF_INET, destination.c_str(), &address.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

// stop is looked at before each slice, so it is noticed within about 50 ms. A failed or
// interrupted poll counts as not ready and is retried. poll also reports errors and hang-ups
// unasked, so true does not promise that the requested event occurred.
bool readyUnlessStopped(int socket, short events, const std::atomic<bool>& stop) {
    pollfd p{socket, events, 0};
    while (!stop)
        if (::poll(&p, 1, 50) > 0)
            return true;
    return false;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Without this a small frame could be held back until earlier data is acknowledged, which would
// show up in the round trips.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Makes a real connection and drops it, so the server behind the port sees a client that leaves at
// once.
bool probePort(std::uint16_t port) {
    int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The pointer leads into static storage and must not be freed. kMaxPayload bytes are readable from
// any offset: the largest offset is 65535 and the pattern is 65536 + kMaxPayload long.
const std::uint8_t* payloadFor(std::uint64_t stream, std::uint64_t seq) {
    static const Bytes pattern = [] {
        Bytes bytes(65536 + kMaxPayload);
        // The fixed seed gives the same bytes in each process and each run.
        std::mt19937 random(20240611);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    // For stream 1, payload 0 starts at offset 40503 and payload 1 at 6120. The first multiplier
    // is odd, so within a stream an offset returns only after 65536 payloads.
    const std::uint64_t offset = (seq * 2654435761u + stream * 40503u) % 65536;
    return pattern.data() + offset;
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Sums the threads alive at the time of the reading. found separates a total of zero from a kernel
// without schedstat, and only the latter takes the fallback.
std::uint64_t cpuNanos(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    std::uint64_t total = 0;
    bool found = false;
    if (DIR* dir = ::opendir(taskDir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(taskDir + "/" + entry->d_name + "/schedstat");
            unsigned long long onCpu = 0;
            // A thread may end between the listing and this read; it is then left out.
            if (in >> onCpu) {
                total += onCpu;
                found = true;
            }
        }
        ::closedir(dir);
    }
    if (found)
        return total;
    // No schedstat: utime + stime in clock ticks (fields 14 and 15).
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name in field 2 may itself contain spaces and parentheses, so the last one marks
    // its end. Field 3 begins two characters later, which is why the loop counts from 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Multiplying first keeps fractions of a second: 250 ticks at 100 per second give 2500000000
    // ns.
    return (utime + stime) * 1000000000ull /
           static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
}

namespace {

// A "<field>: <n> kB" line of /proc/<pid>/status; -1 when missing.
long statusKiB(pid_t pid, const std::string& field) {
    // Finding the prefix at position 0 matches whole field names only, thanks to the colon. stol
    // skips the blanks and stops before the unit. A process that has gone gives -1 as well.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace

long rssKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS");
}

long peakRssKiB(pid_t pid) {
    return statusKiB(pid, "VmHWM");
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace bench
