// The child processes of a run: the echo application, the HAProxy relays and
// the braid processes, each with its standard error in a log under the
// scratch directory; stopping them, and dying with their logs shown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Child {
    std::string name;
    pid_t pid = -1;
    std::string logPath; // standard error (and output) of the child
    int logFd = -1;
};

// The echo application's ports: frames at once, and frames after the real-IP
// preamble.
struct AppPorts {
    std::uint16_t plain = 0, preamble = 0;
};

// A deque: references to its entries stay valid as children are added.
extern std::deque<Child> g_children;
// Scratch directory of the run: logs and HAProxy configurations.
extern std::string g_tmpDir;

// Starts a child with standard output and error appended to a log file
// (O_APPEND, so the log can be truncated between tests while it runs).
// stdoutPipe, when given, receives the read end of a pipe that takes the
// child's standard output instead of the log. stdinFd, when not -1, becomes
// the child's standard input.
Child& spawn(const std::string& name, const std::vector<std::string>& args,
             int* stdoutPipe = nullptr, int stdinFd = -1);

// Stops every child: SIGTERM, up to two seconds each to exit, then SIGKILL.
void stopChildren();
// SIGINT and SIGTERM: kills every child and exits.
void onSignal(int);
// Closes the children's logs and removes the scratch directory.
void removeTmpDir();
// Prints message and the tail of every child's log, stops the children,
// removes the scratch directory and exits with status 1.
[[noreturn]] void die(const std::string& message);

// Braid logs a line per packet: its logs are emptied after each tunnel test.
void truncateBraidLogs();

// True while the child has not exited.
bool alive(const Child& child);

// Ends one child before the run is over (a fresh process for one figure).
void stopChild(pid_t pid);

// Starts the echo application (this program, run as "braid-bench app") and
// reads the ports it listens on.
AppPorts startApp();

// One HAProxy in tcp mode: one frontend on a free loopback port, one server.
// bindHost 0.0.0.0 takes the port on every address of the namespace.
std::uint16_t startHaproxy(const std::string& name, std::uint16_t target, bool sendProxy,
                           bool acceptProxy, std::vector<pid_t>& pids,
                           const std::string& bindHost = "127.0.0.1");

// HAProxy in front of several braid processes with the session-affine
// configuration that deploy/haproxy/haproxy-cluster.sh writes.
std::uint16_t startAffineHaproxy(const std::string& name, const std::vector<std::uint16_t>& braids,
                                 std::vector<pid_t>& pids);

// Starts braid on a free port; retries on another port if it cannot listen.
Child& startBraid(const std::string& name, std::uint16_t& port);

// Runs a shell command; its standard output, or empty when it failed.
std::string outputOf(const std::string& command);

// A program built, and installed, beside braid (braid-connect, braid-forward).
std::string besideBraid(const std::string& name);

// braid-forward (at path) on a free port, carrying each session to
// 127.0.0.1:to; returns its port, pid receives its process.
std::uint16_t startForward(const std::string& path, std::uint16_t to, pid_t& pid);

// True once the child's log holds text; false when the child exits first or
// five seconds pass.
bool awaitLog(const Child& child, const std::string& text);

// A child that listens on the port it is given and logs ready once it does
// (a program a probing connection would disturb: it would be a session of
// its own); started again on another port when it exits first (the port was
// taken). Returns the port; pid receives the child's.
std::uint16_t startListener(const std::string& name,
                            const std::function<std::vector<std::string>(std::uint16_t)>& args,
                            const std::string& ready, pid_t& pid);

} // namespace bench
