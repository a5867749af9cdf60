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
#include "app.h"
#include "common.h"
#include "peer.h"
#include "wire.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 70000; ++fd) {
        struct stat ignored;
        n += ::lstat((directory + std::to_string(fd)).c_str(), &ignored) == 0;
    }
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
    double reattachS = 0;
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
    unsigned plain = 0, preamble = 0;
    if (std::sscanf(text, "ports %u %u", &plain, &preamble) != 2)
        die("the echo application did not report its ports");
    const auto appPort = static_cast<std::uint16_t>(preamble);

    char logName[] = "/tmp/braid-handover-bench-XXXXXX";
    const int log = ::mkstemp(logName);
    const std::uint16_t port = bench::freePort();
    const pid_t braid = spawn({braidPath, std::to_string(port)},
                              {"BRAID_LOG=errors", "BRAID_LINKLESS_TIMEOUT=0"}, -1, log);
    if (!waitUntil([&] { return bench::probePort(port); }, 10s))
        die("braid did not listen");

    std::vector<int> links;
    for (std::size_t i = 0; i < idle; ++i)
        links.push_back(openIdle(port, static_cast<std::uint32_t>(i + 1), appPort));
    if (!waitUntil([&] { return descriptors(braid) >= static_cast<long>(2 * idle); }, 60s))
        die("braid did not open every idle session");

    std::atomic<bool> done{false};
    std::atomic<bool> handing{false};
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
                        } catch (const std::exception&) {
                        }
                    }
                }
                const auto now = Clock::now();
                if (handing)
                    gaps[k] = std::max(
                        gaps[k], std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
        });
    std::this_thread::sleep_for(500ms);
    row.oldRssKiB = bench::rssKiB(braid);
    row.oldFds = descriptors(braid);
    handing = true;
    std::this_thread::sleep_for(100ms);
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

    // Every idle session re-attaches to the new process.
    const auto reattach = Clock::now();
    for (std::size_t i = 0; i < idle; ++i) {
        ::close(links[i]);
        links[i] = openIdle(port, static_cast<std::uint32_t>(i + 1), appPort);
    }
    waitUntil([&] { return descriptors(next) >= static_cast<long>(2 * idle); }, 60s);
    row.reattachS = bench::seconds(Clock::now() - reattach);
    std::this_thread::sleep_for(500ms);
    row.newRssKiB = bench::rssKiB(next);
    row.newFds = descriptors(next);

    for (const int fd : links)
        ::close(fd);
    stop(next);
    stop(app);
    ::close(log);
    ::unlink(logName);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "app") == 0)
        return bench::runApp();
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
    // Each idle session takes a link and a local connection in braid, and
    // a descriptor here and in the application.
    const std::size_t most = *std::max_element(counts.begin(), counts.end());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t want = static_cast<rlim_t>(4 * most + 4096);
    if (limit.rlim_max < want) {
        rlimit raised{want, want};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            die("descriptor limit " + std::to_string(limit.rlim_max) + " below the " +
                std::to_string(want) + " needed (run as root, or with fewer --sessions)");
    } else {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string self = "/proc/self/exe";
    std::cout << "| idle sessions | taken over | pause, old process | pause until the new one "
                 "serves | longest wait for an echo | re-attach of the idle sessions | resident "
                 "memory old → new | descriptors old → new |\n|---|---|---|---|---|---|---|---|\n";
    for (const std::size_t count : counts) {
        const Row row = measure(self, braidPath, count);
        std::printf(
            "| %zu | %ld | %ld ms | %ld ms | %.0f ms | %.2f s | %.1f → %.1f MiB | %ld → %ld |\n",
            row.sessions, row.taken, row.oldPauseMs, row.newPauseMs, row.gapMs, row.reattachS,
            row.oldRssKiB / 1024.0, row.newRssKiB / 1024.0, row.oldFds, row.newFds);
        std::fflush(stdout);
    }
    return 0;
}
