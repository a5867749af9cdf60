// Test kit: run the real braid (and HAProxy) as child processes on free
// loopback ports, capture what they print, and talk to them over blocking
// sockets. Every wait takes a deadline; nothing here blocks without one.
#pragma once

#include "bytes.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing is bound to, outside the kernel's
// ephemeral range where it can (so that no outgoing connection takes it
// before the server it is meant for binds it).
std::uint16_t freePort();

// Path of the braid executable: BRAID_BINARY in the environment (to run a
// test against another build), else the one built alongside the tests.
std::string braidBinary();

// Path of the HAProxy executable (BRAID_HAPROXY in the environment, else
// Debian's /usr/sbin/haproxy).
std::string haproxyBinary();

// Bytes that the kernel holds received but not yet read on the TCP socket
// 127.0.0.1:localPort connected to 127.0.0.1:peerPort, whoever owns it; -1
// when there is no such socket.
long unreadBytes(std::uint16_t localPort, std::uint16_t peerPort);

// The message text the I/O library gives for the end of a stream, as the
// server writes it in its error lines.
std::string endOfFileMessage();

// A "Name:  N kB" field of /proc/<pid>/status, and the entries of
// /proc/<pid>/fd, of any process; -1 if unavailable.
long statusKiB(pid_t pid, const std::string& field);
long openDescriptors(pid_t pid);

// A child process with standard output and standard error captured by a
// reader thread. Standard input is /dev/null. The child is also killed when
// the thread that started it ends (PR_SET_PDEATHSIG), so a test runner that
// kills a hung test does not leave servers behind on its ports.
class Process {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;
    // env: variables set (or replaced) on top of the test's own environment.
    // nofile > 0: the child's descriptor limit, soft and hard (setrlimit
    // RLIMIT_NOFILE before exec).
    explicit Process(std::vector<std::string> argv, Environment env = {}, long nofile = 0);
    virtual ~Process(); // SIGKILL by pid and reap, if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;
    std::string out() const; // captured standard output so far
    std::string err() const; // captured standard error so far

    // Waits until text appears in standard error (waitFor) or standard output
    // (waitForOut). False at the deadline or once the stream has ended
    // without it.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits until text occurs at least n times in standard error.
    bool waitForCount(const std::string& text, std::size_t n,
                      std::chrono::milliseconds timeout) const;
    std::size_t count(const std::string& text) const; // occurrences in standard error
    // While held, standard error is not read: once its pipe is full, the
    // child's writes to it block (a log reader that stalled). Released, it
    // is read again at once.
    void holdErrors(bool held);

    bool running() const; // not exited yet (reaps it if it has)
    // Waits for the process to exit: its exit status, -1 when a signal ended
    // it, nothing at the deadline.
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) const;
    // Waits until the process has exited and all it wrote has been read:
    // its exit status (128 + the signal when a signal ended it), or -1 at
    // the deadline.
    int waitExit(std::chrono::milliseconds timeout) const;
    void kill();             // SIGKILL and reap; harmless if already gone
    long rssKiB() const;     // VmRSS from /proc/<pid>/status, -1 if unavailable
    long peakRssKiB() const; // VmHWM, the peak resident memory so far; -1 likewise
    // A "Name:  N kB" field of /proc/<pid>/status, -1 if unavailable.
    long statusKiB(const std::string& field) const;
    // Entries of /proc/<pid>/fd, -1 if unavailable.
    long openDescriptors() const;

    // "argv[0] ...: stdout/stderr" dump for failure messages.
    std::string describe() const;

  protected:
    // True when the process holds a TCP socket listening on the port.
    bool listensOn(std::uint16_t port) const;

  private:
    bool waitIn(const std::string& stream, const std::string& text, std::size_t n,
                std::chrono::milliseconds timeout) const;
    void readLoop(int outFd, int errFd);

    std::vector<std::string> argv;
    pid_t child = -1;
    mutable bool reaped = false;
    mutable int status = 0;    // waitpid's, once reaped
    mutable int exitCode = -1; // its exit status, or 128 + the signal that ended it
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::string outText;
    std::string errText;
    bool streamsEnded = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> errorsHeld{false};
    std::thread reader;
};

// How to start braid beyond its port.
struct BraidOptions {
    Process::Environment env; // e.g. {{"BRAID_MEMORY_BUDGET", "64M"}}
    long nofile = 0;          // descriptor limit, soft and hard; 0: inherited
};

// braid <port>. The constructor waits (deadline 10 s) until the process
// listens on the port, without connecting to it; it throws if it does not.
class Braid : public Process {
  public:
    explicit Braid(std::uint16_t port = freePort());
    explicit Braid(BraidOptions options);
    Braid(std::uint16_t port, BraidOptions options);
    // A test build of braid instead of braidBinary().
    Braid(const std::string& binary, BraidOptions options);
    // Fails the running test if the server reported a sanitizer finding
    // (sanitizer builds) on its standard error.
    ~Braid();
    std::uint16_t port() const { return listenPort; }

  private:
    Braid(const std::string& binary, std::uint16_t port, BraidOptions options);

    std::uint16_t listenPort;
};

// haproxy -db -f <generated configuration>: tcp mode, one frontend on a free
// loopback port, one backend server 127.0.0.1:backendPort with serverOptions
// on its line (e.g. "send-proxy-v2 check check-send-proxy inter 200"). When
// serverOptions mention unique-id, the frontend gets a unique-id-format.
// extraBackendLines are appended to the backend section verbatim.
class Haproxy : public Process {
  public:
    // A configuration for the constructor below: tcp mode, one frontend
    // bound at each of binds ("127.0.0.1:7443", "[::1]:7443"), one backend
    // server 127.0.0.1:backendPort with send-proxy-v2.
    static std::string configFor(std::uint16_t backendPort, const std::vector<std::string>& binds);
    Haproxy(std::uint16_t backendPort, std::string serverOptions = "send-proxy-v2",
            std::string extraBackendLines = "");
    // haproxy -db -f with the configuration as given, which binds the
    // frontends on these ports (in order).
    Haproxy(const std::string& config, std::vector<std::uint16_t> frontendPorts);
    ~Haproxy() override;
    // Frontend n's port, listening once constructed.
    std::uint16_t port(std::size_t n = 0) const { return frontendPorts.at(n); }

  private:
    struct Config {
        std::vector<std::uint16_t> ports;
        std::string directory;
        std::vector<std::string> argv;
    };
    static Config configure(std::uint16_t backendPort, const std::string& serverOptions,
                            const std::string& extraBackendLines);
    static Config writeConfig(const std::string& text, std::vector<std::uint16_t> ports);
    explicit Haproxy(Config config);

    std::vector<std::uint16_t> frontendPorts;
    std::string directory;
};

// A blocking TCP client to 127.0.0.1:port, or the server's side of a
// connection a Listener accepted. Every read takes a deadline.
class Link {
  public:
    explicit Link(std::uint16_t port); // throws when the connection fails
    struct Accepted {
        int socket;
        std::uint16_t port; // the Listener's
    };
    explicit Link(Accepted accepted); // takes the socket over
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The 28-byte PROXY v2 header HAProxy sends for TCP over IPv4.
    void sendProxyHeader(std::array<std::uint8_t, 4> source = {192, 168, 1, 20});
    // Writes all bytes; throws std::system_error when the peer is gone.
    void send(const wire::Bytes& bytes);
    // The same, reporting failure instead of throwing (for peers expected to
    // close the link while it is being written).
    bool trySend(const wire::Bytes& bytes);
    // The same with a deadline of its own instead of the 10 s a blocked
    // write is given: for a peer that may hold the link back for long.
    // False at the deadline (part of the bytes may have gone) or on error.
    bool trySend(const wire::Bytes& bytes, std::chrono::milliseconds timeout);
    // Sends one byte per write, with a short pause between them so that
    // each goes out in a segment of its own.
    bool sendByteByByte(const wire::Bytes& bytes);

    // Exactly n bytes, or nothing when the deadline passes or the peer
    // closes first.
    std::optional<wire::Bytes> readExact(std::size_t n, std::chrono::milliseconds timeout);
    // One frame including its 2-byte length, or nothing (deadline, close).
    std::optional<wire::Bytes> readFrame(std::chrono::milliseconds timeout);
    // True when the peer closed (end of stream or reset) before the deadline.
    // Bytes that arrive meanwhile are kept and returned by the next reads.
    bool waitClosed(std::chrono::milliseconds timeout);
    // The peer's close, once seen, was a reset rather than an end of stream.
    bool wasReset() const { return resetByPeer; }
    // Everything the peer sends until it closes; nothing if it has not
    // closed by the deadline.
    std::optional<wire::Bytes> readToClose(std::chrono::milliseconds timeout);

    // Half-close: the peer reads to the end of what was sent, then sees the
    // end of the stream; this side can still read.
    void shutdownWrite();
    // Closes the link with a RST instead of an orderly close.
    void reset();

    int fd() const { return socket; }
    std::uint16_t localPort() const; // the client side's port
    // Bytes written but not yet taken by the peer's kernel (SIOCOUTQ).
    long unsentBytes() const;

  private:
    // Reads what is available into pending; false at the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int socket = -1;
    std::uint16_t serverPort;
    wire::Bytes pending;
    bool closed = false;
    bool resetByPeer = false;
};

// A socket listening on a free port of 127.0.0.1, standing in for a server
// (braid, for braid-connect's direct links).
class Listener {
  public:
    Listener(); // throws when it cannot listen
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return listenPort; }
    // The next connection; nothing at the deadline.
    std::unique_ptr<Link> accept(std::chrono::milliseconds timeout);

  private:
    int socket = -1;
    std::uint16_t listenPort = 0;
};

// Bytes as "0c 00 05 ..." for readable assertion messages.
std::string hex(const wire::Bytes& bytes);

// The link's next frame, read within the timeout, is exactly `expected`;
// else what came instead, in hex.
::testing::AssertionResult nextFrameIs(Link& link, const wire::Bytes& expected,
                                       std::chrono::milliseconds timeout = 5s);

} // namespace testkit
