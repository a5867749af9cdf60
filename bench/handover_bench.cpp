// braid-handover-bench: the pause of a handover (SIGUSR2), with idle sessions
// held open and a few sessions echoing without a break, on 127.0.0.1.
//
// For each count of idle sessions: braid (BRAID_LOG=errors) and the echo
// application; the idle sessions, one link each, opened and left alone;
// eight busy sessions (tools::Peer) each sending a 1000-byte frame and
// waiting for its echo, over and over, and re-opening its link as soon as it
// closes. Then SIGUSR2, and the figures:
//   - the pause braid reports: the old process's, from its freeze to
//     "released", and the new one's, from that freeze until it serves;
//   - the longest time a busy session waited for an echo around the
//     handover (what a client sees: the pause, the link's close and re-open,
//     and the resent frame's round trip; a client with a back-off before it
//     re-opens adds that);
//   - the resident memory and descriptors of the old process before and of
//     the new one after, once every idle session has re-attached.
//
// With --held, for each size: sessions of 16 MiB each whose clients read
// every frame an endless source sends and acknowledge none, so that braid
// holds its limit in each; then SIGUSR2, and the pause and the peak resident
// memory of both processes (the old one's read until it exits).
// --braid twice measures two binaries row by row (a build from before a
// change beside the one after it).
#include "common.h"
#include "frames.h"
#include "peer.h"
#include "proxy_header.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using bench::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kBusy = 8;
// When SIGUSR2 went out; the epoch until then.
std::atomic<Clock::time_point> g_signalled{Clock::time_point::max()};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "braid-handover-bench: " << message << "\n";
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int out,
            int err) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        env.emplace_back(*entry);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        die("cannot start " + args[0] + ": " + std::strerror(failed));
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

long descriptors(pid_t pid) {
    long n = 0;
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return -1;
    while (const dirent* entry = ::readdir(fds))
        n += entry->d_name[0] != '.';
    ::closedir(fds);
    return n;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number behind `key` in the last line of log that has it; -1 if none.
long numberAfter(const std::string& log, const std::string& key) {
    const auto at = log.rfind(key);
    return at == std::string::npos ? -1 : std::strtol(log.c_str() + at + key.size(), nullptr, 10);
}

// The application: echoes every byte after the real-IP preamble, which
// echoes each frame. A few bytes per connection, so that ten thousand cost
// the machine nothing. Prints "port N", then serves until killed.
int runEcho() {
    std::uint16_t port = 0;
    const int listener = bench::listenLoopback(port);
    if (listener < 0)
        return 1;
    bench::setNonBlocking(listener);
    std::printf("port %u\n", port);
    std::fflush(stdout);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::vector<int> preambleLeft(1 << 20, 0); // by descriptor
    std::vector<std::uint8_t> buffer(1 << 16);
    std::vector<epoll_event> events(256);
    for (;;) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    bench::setNoDelay(c);
                    preambleLeft[static_cast<std::size_t>(c)] = 6;
                    epoll_event add{};
                    add.events = EPOLLIN;
                    add.data.fd = c;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &add);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) {
                if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    ::close(fd);
                continue;
            }
            std::size_t at = 0;
            int& skip = preambleLeft[static_cast<std::size_t>(fd)];
            while (skip > 0 && at < static_cast<std::size_t>(got)) {
                --skip;
                ++at;
            }
            while (at < static_cast<std::size_t>(got)) {
                const ssize_t sent = ::send(fd, buffer.data() + at, got - at, MSG_NOSIGNAL);
                if (sent > 0) {
                    at += static_cast<std::size_t>(sent);
                } else if (sent < 0 && errno == EAGAIN) {
                    pollfd wait{fd, POLLOUT, 0};
                    ::poll(&wait, 1, 1000);
                } else {
                    break;
                }
            }
        }
    }
}

// An idle session's link: PROXY header, open packet, nothing more.
int openIdle(std::uint16_t port, std::uint32_t session, std::uint16_t appPort) {
    const int fd = bench::connectLoopback(port);
    if (fd < 0)
        return -1;
    auto bytes = wire::proxyHeaderV4({127, 0, 0, 1}, {127, 0, 0, 1}, 40000, port);
    const auto open = wire::openFrame(session, appPort);
    bytes.insert(bytes.end(), open.begin(), open.end());
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Row {
    std::size_t sessions = 0;
    long taken = -1;
    long oldPauseMs = -1, newPauseMs = -1;
    double gapMs = 0;
    long oldRssKiB = 0, newRssKiB = 0;
    long oldFds = 0, newFds = 0;
};

// The application of `mode` ("app", "source"), and the port it reports.
pid_t startApplication(const std::string& self, const std::string& mode, std::uint16_t& appPort) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        die("pipe");
    const pid_t app = spawn({self, mode}, {}, pipe[1], -1);
    ::close(pipe[1]);
    char text[128] = {};
    std::size_t have = 0;
    while (have < sizeof text - 1 && !std::strchr(text, '\n')) {
        const ssize_t n = ::read(pipe[0], text + have, sizeof text - 1 - have);
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(pipe[0]);
    unsigned echoPort = 0;
    if (std::sscanf(text, "port %u", &echoPort) != 1)
        die("the application did not report its port");
    appPort = static_cast<std::uint16_t>(echoPort);
    return app;
}

// braid (BRAID_LOG=errors and env) on a free port, its standard error into
// log; once it listens.
pid_t startBraid(const std::string& braidPath, std::vector<std::string> env, int log,
                 std::uint16_t& port) {
    port = bench::freePort();
    env.push_back("BRAID_LOG=errors");
    const int quiet = ::open("/dev/null", O_WRONLY);
    const pid_t braid = spawn({braidPath, std::to_string(port)}, env, quiet, log);
    ::close(quiet);
    if (!waitUntil([&] { return bench::probePort(port); }, 10s))
        die("braid did not listen");
    return braid;
}

// What the two processes' log lines say of a handover.
struct Outcome {
    pid_t next = -1;
    long taken = -1;
    long oldPauseMs = -1, newPauseMs = -1;
    long stateBytes = -1;
};

// Waits for the handover's outcome in the log; dies when it failed.
Outcome outcomeOf(const char* logName) {
    std::string text;
    const bool ended = waitUntil(
        [&] {
            text = slurp(logName);
            return text.find("took over") != std::string::npos ||
                   text.find("handover failed") != std::string::npos;
        },
        120s);
    Outcome outcome;
    outcome.next = static_cast<pid_t>(numberAfter(text, "moved to process "));
    if (!ended || outcome.next <= 0 || text.find("took over") == std::string::npos) {
        std::cerr << text;
        die("the handover did not happen");
    }
    outcome.taken = numberAfter(text, "took over ");
    const std::string moved = text.substr(text.find("moved to process "));
    outcome.oldPauseMs = numberAfter(moved, ", pause ");
    outcome.stateBytes = numberAfter(moved, " ms (");
    outcome.newPauseMs = numberAfter(text.substr(text.find("took over ")), ", pause ");
    return outcome;
}

Row measure(const std::string& self, const std::string& braidPath, std::size_t idle) {
    Row row;
    row.sessions = idle;
    std::uint16_t appPort = 0;
    const pid_t app = startApplication(self, "app", appPort);

    char logName[] = "/tmp/braid-handover-bench-XXXXXX";
    const int log = ::mkstemp(logName);
    std::uint16_t port = 0;
    const pid_t braid = startBraid(braidPath, {"BRAID_LINKLESS_TIMEOUT=0"}, log, port);

    // Idle sessions are opened a thousand at a time and left without a link
    // (BRAID_LINKLESS_TIMEOUT=0 keeps them): braid holds their local
    // connections and stores, and no descriptor of a link.
    for (std::size_t first = 0; first < idle; first += 1000) {
        std::vector<int> links;
        for (std::size_t i = first; i < std::min(idle, first + 1000); ++i)
            links.push_back(openIdle(port, static_cast<std::uint32_t>(i + 1), appPort));
        const long want = static_cast<long>(first + 2 * links.size());
        if (!waitUntil([&] { return descriptors(braid) >= want; }, 60s))
            die("braid did not open every idle session");
        for (const int fd : links)
            ::close(fd);
    }
    if (!waitUntil([&] { return descriptors(braid) < static_cast<long>(idle) + 64; }, 60s))
        die("braid did not close the idle sessions' links");

    std::atomic<bool> done{false};
    std::vector<double> gaps(kBusy, 0);
    std::vector<std::thread> busy;
    for (std::size_t k = 0; k < kBusy; ++k)
        busy.emplace_back([&, k] {
            tools::PeerOptions o;
            o.port = port;
            o.direct = true;
            o.sessionId = static_cast<std::uint32_t>(1000000 + k);
            o.localPort = appPort;
            o.links = 1;
            tools::Peer peer(o);
            peer.open();
            auto last = Clock::now();
            bool reopened = false;
            std::uint32_t index = 0;
            while (!done) {
                peer.send(bench::Bytes(1000, static_cast<std::uint8_t>(index++)));
                for (;;) {
                    if (peer.receive(2ms))
                        break;
                    if (done)
                        return;
                    if (peer.liveLinks() == 0) {
                        try {
                            peer.reopenLink(0);
                            reopened = true;
                        } catch (const std::exception&) {
                        }
                    }
                }
                // The first echo from the new process: the wait since the
                // last echo from the old one (or the signal, if later).
                const auto now = Clock::now();
                if (reopened && gaps[k] == 0)
                    gaps[k] = std::chrono::duration<double, std::milli>(
                                  now - std::max(last, g_signalled.load()))
                                  .count();
                last = now;
            }
        });
    std::this_thread::sleep_for(500ms);
    row.oldRssKiB = bench::rssKiB(braid);
    row.oldFds = descriptors(braid);
    g_signalled = Clock::now();
    ::kill(braid, SIGUSR2);
    const Outcome outcome = outcomeOf(logName);
    const pid_t next = outcome.next;
    std::this_thread::sleep_for(1s);
    done = true;
    for (auto& t : busy)
        t.join();
    ::waitpid(braid, nullptr, 0);
    row.taken = outcome.taken;
    row.oldPauseMs = outcome.oldPauseMs;
    row.newPauseMs = outcome.newPauseMs;
    for (double gap : gaps)
        row.gapMs = std::max(row.gapMs, gap);

    std::this_thread::sleep_for(500ms);
    row.newRssKiB = bench::rssKiB(next);
    row.newFds = descriptors(next);

    stop(next);
    stop(app);
    ::close(log);
    ::unlink(logName);
    return row;
}

// The endless source: after the real-IP preamble, frames of kSourcePayload
// bytes, written until the connection closes; a thread per connection.
constexpr std::size_t kSourcePayload = 60000;

int runSource() {
    std::uint16_t port = 0;
    const int listener = bench::listenLoopback(port);
    if (listener < 0)
        return 1;
    std::printf("port %u\n", port);
    std::fflush(stdout);
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        std::thread([c] {
            std::uint8_t preamble[6];
            for (std::size_t got = 0; got < sizeof preamble;) {
                const ssize_t n = ::recv(c, preamble + got, sizeof preamble - got, 0);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            bench::Bytes frame(wire::kLengthSize + kSourcePayload, 0x5A);
            wire::writeU16(frame.data(), static_cast<std::uint16_t>(kSourcePayload));
            while (::send(c, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(c);
        }).detach();
    return 0;
}

struct HeldRow {
    long heldMiB = 0;
    std::size_t sessions = 0;
    Outcome outcome;
    long beforeKiB = 0;                  // the old process, holding, before the signal
    long oldPeakKiB = 0, newPeakKiB = 0; // VmHWM
};

// Sessions of 16 MiB each until `heldMiB` is held, their clients reading
// and acknowledging nothing; then the handover.
HeldRow measureHeld(const std::string& self, const std::string& braidPath, long heldMiB) {
    constexpr long kSessionMiB = 16;
    HeldRow row;
    row.heldMiB = heldMiB;
    row.sessions = static_cast<std::size_t>(std::max(1L, heldMiB / kSessionMiB));
    std::uint16_t appPort = 0;
    const pid_t app = startApplication(self, "source", appPort);
    char logName[] = "/tmp/braid-handover-bench-XXXXXX";
    const int log = ::mkstemp(logName);
    std::uint16_t port = 0;
    const pid_t braid = startBraid(braidPath, {}, log, port);

    std::atomic<std::uint64_t> received{0};
    std::vector<std::unique_ptr<tools::Peer>> clients;
    for (std::size_t s = 0; s < row.sessions; ++s) {
        tools::PeerOptions o;
        o.port = port;
        o.direct = true;
        o.sessionId = static_cast<std::uint32_t>(s + 1);
        o.localPort = appPort;
        o.links = 1;
        o.pingInterval = 0ms;
        clients.push_back(std::make_unique<tools::Peer>(o));
        clients.back()->setAcknowledge(false);
        clients.back()->onDelivery([&](tools::Delivery&& d) { received += d.payload.size(); });
        clients.back()->open();
    }
    // Full once nothing more arrives for half a second.
    std::uint64_t seen = 0;
    auto changed = Clock::now();
    if (!waitUntil(
            [&] {
                const std::uint64_t now = received;
                if (now != seen || now == 0) {
                    seen = now;
                    changed = Clock::now();
                    return false;
                }
                return Clock::now() - changed > 500ms;
            },
            120s))
        die("the sessions never stopped");
    row.beforeKiB = bench::rssKiB(braid);

    std::atomic<bool> sampling{true};
    long peak = 0;
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak, bench::peakRssKiB(braid));
            std::this_thread::sleep_for(1ms);
        }
    });
    ::kill(braid, SIGUSR2);
    row.outcome = outcomeOf(logName);
    ::waitpid(braid, nullptr, 0);
    sampling = false;
    sampler.join();
    row.oldPeakKiB = peak;
    row.newPeakKiB = bench::peakRssKiB(row.outcome.next);

    clients.clear();
    stop(row.outcome.next);
    stop(app);
    ::close(log);
    ::unlink(logName);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "app") == 0)
        return runEcho();
    if (argc >= 2 && std::strcmp(argv[1], "source") == 0)
        return runSource();
    std::vector<std::size_t> counts = {0, 1000, 10000};
    std::vector<long> held;
    std::vector<std::string> braidPaths;
    const auto listOf = [](const char* text) {
        std::vector<long> items;
        std::stringstream list(text);
        for (std::string item; std::getline(list, item, ',');)
            items.push_back(std::stol(item));
        return items;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sessions" && i + 1 < argc) {
            counts.clear();
            for (const long count : listOf(argv[++i]))
                counts.push_back(static_cast<std::size_t>(count));
        } else if (arg == "--held" && i + 1 < argc) {
            held = listOf(argv[++i]);
        } else if (arg == "--braid" && i + 1 < argc) {
            braidPaths.push_back(argv[++i]);
        } else {
            std::cout << "usage: braid-handover-bench [--sessions 0,1000,10000] "
                         "[--held MIB,...] [--braid PATH [--braid PATH]]\n";
            return arg == "--help" ? 0 : 2;
        }
    }
    if (braidPaths.empty())
        braidPaths.push_back(BRAID_PATH);
    ::signal(SIGPIPE, SIG_IGN);
    // The new braid outlives its parent: it is ours to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Each session takes a local connection in braid and in the
    // application; braid takes half its descriptor limit for them.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t fits = limit.rlim_max / 2 - kBusy;
    const std::string self = "/proc/self/exe";
    if (!held.empty()) {
        std::cout << "| held | binary | sessions | state | pause, old process | pause until the "
                     "new one serves | old process before | peak, old | peak, new | peaks "
                     "together ÷ held |\n|---|---|---|---|---|---|---|---|---|---|\n";
        for (const long mib : held)
            for (const auto& path : braidPaths) {
                const HeldRow row = measureHeld(self, path, mib);
                std::printf(
                    "| %ld MiB | %s | %zu | %.0f MiB | %ld ms | %ld ms | %.0f MiB | %.0f MiB "
                    "| %.0f MiB | %.2f |\n",
                    row.heldMiB, path.c_str(), row.sessions, row.outcome.stateBytes / 1048576.0,
                    row.outcome.oldPauseMs, row.outcome.newPauseMs, row.beforeKiB / 1024.0,
                    row.oldPeakKiB / 1024.0, row.newPeakKiB / 1024.0,
                    (row.oldPeakKiB + row.newPeakKiB) * 1024.0 /
                        std::max(1L, row.outcome.stateBytes));
                std::fflush(stdout);
            }
        return 0;
    }
    std::cout << "| sessions (8 busy) | taken over | pause, old process | pause until the new "
                 "one serves | longest wait for an echo | resident memory old → new | "
                 "descriptors old → new |\n|---|---|---|---|---|---|---|\n";
    for (const std::size_t count : counts) {
        // The busy sessions count among the sessions.
        const std::size_t idle = std::min(count > kBusy ? count - kBusy : 0, fits);
        Row row = measure(self, braidPaths.front(), idle);
        row.sessions = idle + kBusy;
        std::printf("| %zu | %ld | %ld ms | %ld ms | %.0f ms | %.1f → %.1f MiB | %ld → %ld |\n",
                    row.sessions, row.taken, row.oldPauseMs, row.newPauseMs, row.gapMs,
                    row.oldRssKiB / 1024.0, row.newRssKiB / 1024.0, row.oldFds, row.newFds);
        std::fflush(stdout);
    }
    return 0;
}
