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
#include "common.h"
#include "peer.h"
#include "wire.h"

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

Row measure(const std::string& self, const std::string& braidPath, std::size_t idle) {
    Row row;
    row.sessions = idle;
    int pipe[2];
    if (::pipe(pipe) != 0)
        die("pipe");
    const pid_t app = spawn({self, "app"}, {}, pipe[1], -1);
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
        die("the echo application did not report its port");
    const auto appPort = static_cast<std::uint16_t>(echoPort);

    char logName[] = "/tmp/braid-handover-bench-XXXXXX";
    const int log = ::mkstemp(logName);
    const std::uint16_t port = bench::freePort();
    const int quiet = ::open("/dev/null", O_WRONLY);
    const pid_t braid = spawn({braidPath, std::to_string(port)},
                              {"BRAID_LOG=errors", "BRAID_LINKLESS_TIMEOUT=0"}, quiet, log);
    ::close(quiet);
    if (!waitUntil([&] { return bench::probePort(port); }, 10s))
        die("braid did not listen");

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
    std::string text2;
    const bool taken = waitUntil(
        [&] {
            text2 = slurp(logName);
            return text2.find("took over") != std::string::npos ||
                   text2.find("handover failed") != std::string::npos;
        },
        30s);
    const pid_t next = static_cast<pid_t>(numberAfter(text2, "moved to process "));
    std::this_thread::sleep_for(1s);
    done = true;
    for (auto& t : busy)
        t.join();
    ::waitpid(braid, nullptr, 0);
    if (!taken || next <= 0) {
        std::cerr << text2;
        die("the handover did not happen");
    }
    row.taken = numberAfter(text2, "took over ");
    {
        const auto at = text2.find("moved to process ");
        row.oldPauseMs = numberAfter(text2.substr(at), ", pause ");
        row.newPauseMs = numberAfter(text2.substr(text2.find("took over ")), ", pause ");
    }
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

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "app") == 0)
        return runEcho();
    std::vector<std::size_t> counts = {0, 1000, 10000};
    std::string braidPath = BRAID_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sessions" && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(std::stoul(item));
        } else if (arg == "--braid" && i + 1 < argc) {
            braidPath = argv[++i];
        } else {
            std::cout << "usage: braid-handover-bench [--sessions 0,1000,10000] [--braid PATH]\n";
            return arg == "--help" ? 0 : 2;
        }
    }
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
    std::cout << "| sessions (8 busy) | taken over | pause, old process | pause until the new "
                 "one serves | longest wait for an echo | resident memory old → new | "
                 "descriptors old → new |\n|---|---|---|---|---|---|---|\n";
    for (const std::size_t count : counts) {
        // The busy sessions count among the sessions.
        const std::size_t idle = std::min(count > kBusy ? count - kBusy : 0, fits);
        Row row = measure(self, braidPath, idle);
        row.sessions = idle + kBusy;
        std::printf("| %zu | %ld | %ld ms | %ld ms | %.0f ms | %.1f → %.1f MiB | %ld → %ld |\n",
                    row.sessions, row.taken, row.oldPauseMs, row.newPauseMs, row.gapMs,
                    row.oldRssKiB / 1024.0, row.newRssKiB / 1024.0, row.oldFds, row.newFds);
        std::fflush(stdout);
    }
    return 0;
}
