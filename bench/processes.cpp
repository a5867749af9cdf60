// The child processes of a run: starting, watching and stopping them.
#include "processes.h"

#include "common.h"
#include "settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace bench {

// Starts the benchmark's child processes, waits until they are ready and ends them. spawn records
// each child here, and a deque keeps the references it returns valid as more are added. A positive
// pid marks a child that may still need stopping; it becomes -1 once the child has been reaped, so
// that a reused number is not signalled. The start functions mostly share one pattern: pick a
// port, spawn, then poll until the child is ready, exits or runs out of time. g_tmpDir must be set
// before spawn, because the logs live there.
std::deque<Child> g_children;
std::string g_tmpDir;

namespace {

std::string tail(const std::string& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Starts at the last bytes of the file, or at 0 when it is shorter: for a limit of 3000, a
    // 10000-byte log is read from 7000 and a 500-byte log whole.
    const std::streamoff from =
        size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
    in.seekg(from);
    std::string text(static_cast<std::size_t>(size - from), '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
}

// The child may go on writing: its descriptor shares the append mode set in spawn, so the next
// line lands at the new end and leaves no gap.
void truncateLog(const Child& child) {
    if (child.logFd >= 0 && ::ftruncate(child.logFd, 0) != 0)
        std::cerr << "could not truncate " << child.logPath << "\n";
}

// HAProxy on a configuration that listens on 127.0.0.1:port. False when it
// exited at once (probably lost the port to someone else).
bool launchHaproxy(const std::string& name, const std::string& configText, std::uint16_t port,
                   std::vector<pid_t>& pids) {
    const std::string config = g_tmpDir + "/" + name + ".cfg";
    std::ofstream(config) << configText;
    // -db keeps HAProxy in the foreground, so the pid recorded here is that of the process doing
    // the work, which the CPU and memory readings need.
    Child& child = spawn(name, {g_settings.haproxy, "-db", "-f", config});
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && alive(child)) {
        if (probePort(port)) {
            pids.push_back(child.pid);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running but not listening after five seconds is fatal; an exited process returns false
    // so that the caller can try another port.
    if (alive(child))
        die(name + " did not start listening");
    ::waitpid(child.pid, nullptr, WNOHANG);
    child.pid = -1;
    return false;
}

} // namespace

Child& spawn(const std::string& name, const std::vector<std::string>& args, int* stdoutPipe,
             int stdinFd) {
    Child child;
    child.name = name;
    child.logPath = g_tmpDir + "/" + name + ".log";
    child.logFd = ::open(child.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (child.logFd < 0)
        die("cannot create " + child.logPath);
    int pipeFds[2] = {-1, -1};
    if (stdoutPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        die("pipe");
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        ::dup2(stdoutPipe ? pipeFds[1] : child.logFd, 1);
        ::dup2(child.logFd, 2);
        if (stdinFd >= 0)
            ::dup2(stdinFd, 0);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    if (stdoutPipe) {
        ::close(pipeFds[1]);
        *stdoutPipe = pipeFds[0];
    }
    child.pid = pid;
    g_children.push_back(child);
    return g_children.back();
}

// Every child gets SIGTERM before any is waited for, so they shut down side by side. Each is then
// given up to 200 waits of 10 ms, about two seconds, before SIGKILL.
void stopChildren() {
    for (auto& child : g_children)
        if (child.pid > 0)
            ::kill(child.pid, SIGTERM);
    for (auto& child : g_children) {
        if (child.pid <= 0)
            continue;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
                child.pid = -1;
                break;
            }
            ::usleep(10000);
        }
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
            child.pid = -1;
        }
    }
}

// Kills outright because a handler should not wait for orderly exits. Status 130 follows the shell
// convention of 128 plus the number of SIGINT, 2.
void onSignal(int) {
    for (auto& child : g_children)
        if (child.pid > 0)
            ::kill(child.pid, SIGKILL);
    ::_exit(130);
}

// Clearing the name at the end makes a second call do nothing.
void removeTmpDir() {
    if (g_tmpDir.empty())
        return;
    for (auto& child : g_children)
        if (child.logFd >= 0)
            ::close(child.logFd);
    const std::string command = "rm -rf '" + g_tmpDir + "'";
    if (std::system(command.c_str()) != 0)
        std::cerr << "could not remove " << g_tmpDir << "\n";
    g_tmpDir.clear();
}

[[noreturn]] void die(const std::string& message) {
    std::cerr << "\nbraid-bench: FAILED: " << message << "\n";
    // Children restarted under one name share a log path; the set prints that log once.
    std::set<std::string> shown;
    for (auto& child : g_children) {
        if (child.pid > 0) {
            int status = 0;
            // Reaps a child that has already ended. The status is the raw wait value, so on Linux
            // an exit code of 1 is shown as 256.
            if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
                std::cerr << "(" << child.name << " exited with status " << status << ")\n";
                child.pid = -1;
            }
        }
        const std::string text = tail(child.logPath, 3000);
        if (!text.empty() && shown.insert(child.logPath).second)
            std::cerr << "--- last standard error of " << child.name << " ---\n" << text << "\n";
    }
    // The order matters: logs are read above while they exist, children stop next, and the
    // directory they write to goes last.
    stopChildren();
    removeTmpDir();
    std::exit(1);
}

// Braid logs a line per packet: its logs are emptied after each tunnel test.
void truncateBraidLogs() {
    // rfind with position 0 is a prefix test, so braid-memory-links and braid-forward both match.
    for (const auto& child : g_children)
        if (child.pid > 0 && child.name.rfind("braid", 0) == 0)
            truncateLog(child);
}

// waitpid returns 0 while the child runs. Once it has ended, the first call reaps it and discards
// its status, and later calls fail, which also counts as not alive. The pid is left unchanged, so
// callers reset it themselves.
bool alive(const Child& child) {
    return child.pid > 0 && ::waitpid(child.pid, nullptr, WNOHANG) == 0;
}

// Ends one child before the run is over (a fresh process for one figure).
void stopChild(pid_t pid) {
    // The wait has no time limit: the child is expected to end on SIGTERM. Reaping it here lets
    // the next figure start with this process gone.
    for (auto& child : g_children)
        if (child.pid == pid && pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            child.pid = -1;
        }
}

AppPorts startApp() {
    int out = -1;
    // Runs this same executable again with the argument app, its standard output going to the
    // pipe.
    Child& app = spawn("app", {"/proc/self/exe", "app"}, &out);
    const std::string name = app.name;
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // A read may bring only part of the line, so text is gathered until a newline, the end of the
    // pipe or the deadline. The 100 ms poll lets the deadline be checked while the child is
    // silent.
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[128];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out);
    AppPorts ports;
    unsigned plain = 0, preamble = 0;
    // Both numbers must be present: "ports 5000 5001" gives plain 5000 and preamble 5001.
    if (std::sscanf(text.c_str(), "ports %u %u", &plain, &preamble) != 2)
        die("the application stand-in did not report its ports");
    ports.plain = static_cast<std::uint16_t>(plain);
    ports.preamble = static_cast<std::uint16_t>(preamble);
    return ports;
}

// One HAProxy in tcp mode: one frontend on a free loopback port, one server.
std::uint16_t startHaproxy(const std::string& name, std::uint16_t target, bool sendProxy,
                           bool acceptProxy, std::vector<pid_t>& pids,
                           const std::string& bindHost) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freePort();
        std::ostringstream cfg;
        cfg << "global\n"
            << "    maxconn 4000\n";
        if (g_settings.haproxyThreads > 0)
            cfg << "    nbthread " << g_settings.haproxyThreads << "\n";
        cfg << "defaults\n"
            << "    mode tcp\n"
            << "    timeout connect 5s\n"
            << "    timeout client 120s\n"
            << "    timeout server 120s\n"
            << "frontend in\n"
            << "    bind " << bindHost << ":" << port << (acceptProxy ? " accept-proxy" : "")
            << "\n"
            << "    default_backend out\n"
            << "backend out\n"
            << "    server s1 127.0.0.1:" << target << (sendProxy ? " send-proxy-v2" : "") << "\n";
        if (launchHaproxy(name, cfg.str(), port, pids))
            return port;
    }
    die(name + " failed to start three times");
}

// HAProxy in front of several braid processes with the session-affine
// configuration that deploy/haproxy/haproxy-cluster.sh writes.
std::uint16_t startAffineHaproxy(const std::string& name, const std::vector<std::uint16_t>& braids,
                                 std::vector<pid_t>& pids) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freePort();
        std::string command = "/bin/sh '" BRAID_BENCH_DIR
                              "/../deploy/haproxy/haproxy-cluster.sh' --bind "
                              "127.0.0.1:" +
                              std::to_string(port) + " --maxconn 4000";
        for (std::uint16_t braid : braids)
            command += " 127.0.0.1:" + std::to_string(braid);
        // The script prints the configuration on standard output. outputOf returns nothing when it
        // fails, so an empty text is treated as an error and not retried.
        const std::string config = outputOf(command);
        if (config.empty())
            die("could not run " + command);
        if (launchHaproxy(name, config, port, pids))
            return port;
    }
    die(name + " failed to start three times");
}

// Starts braid on a free port; retries on another port if it cannot listen.
Child& startBraid(const std::string& name, std::uint16_t& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        Child& child = spawn(name, {g_settings.braid, std::to_string(port)});
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && alive(child)) {
            if (probePort(port)) {
                // The probe became a link that is refused at once; let it go.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return child;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A braid that exited ends the run. One that is still running but never listened is killed
        // and reaped, and the loop tries another port.
        if (!alive(child))
            die(name + " exited during start-up");
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    die(name + " did not start listening on a free port");
}

// True once the child's log holds text; false when the child exits first or
// five seconds pass.
bool awaitLog(const Child& child, const std::string& text) {
    // The log is read from the start on each pass, so text that was written in two pieces is still
    // found.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && alive(child)) {
        std::ifstream in(child.logPath);
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        if (log.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child that listens on the port it is given and logs ready once it does;
// started again on another port when it exits first (the port was taken).
std::uint16_t startListener(const std::string& name,
                            const std::function<std::vector<std::string>(std::uint16_t)>& args,
                            const std::string& ready, pid_t& pid) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = freePort();
        // args is called on each attempt because the command line contains the port.
        Child& child = spawn(name, args(port));
        if (awaitLog(child, ready)) {
            pid = child.pid;
            return port;
        }
        if (alive(child))
            die(name + " did not start listening");
        ::waitpid(child.pid, nullptr, WNOHANG);
        child.pid = -1;
    }
    die(name + " failed to start three times");
}

// A non-zero exit status discards whatever was printed, so callers cannot mistake partial output
// for a result.
std::string outputOf(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        if (::pclose(pipe) != 0)
            text.clear();
    }
    return text;
}

std::string besideBraid(const std::string& name) {
    // Keeps the slash: build/braid with the name tool gives build/tool. A path without a slash
    // gives the bare name.
    const auto slash = g_settings.braid.rfind('/');
    return (slash == std::string::npos ? std::string() : g_settings.braid.substr(0, slash + 1)) +
           name;
}

std::uint16_t startForward(const std::string& path, std::uint16_t to, pid_t& pid) {
    // The ready text stops before the port number, so the same prefix serves every attempt. The
    // lambda captures by reference, which holds because startListener calls it only before
    // returning.
    return startListener(
        "braid-forward",
        [&](std::uint16_t port) {
            return std::vector<std::string>{path, "--port", std::to_string(port), "--to",
                                            "127.0.0.1:" + std::to_string(to)};
        },
        "braid-forward: 127.0.0.1:", pid);
}

} // namespace bench
