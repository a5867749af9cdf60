#include "testkit.h"
#include "frames.h"
#include "proxy_header.h"
#include "tcp_state.h"

#include "net.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Throws with the errno of the call that has just failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Clamped at zero because poll() takes a negative timeout as waiting without end. Parts of a
// millisecond are dropped.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    // An empty pattern matches everywhere without moving on, so the loop below would not end.
    if (what.empty())
        return 0;
    std::size_t n = 0;
    // The search resumes after each match, so matches do not overlap: "aa" occurs twice in "aaaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Socket inodes of TCP sockets in LISTEN state on the port (any address).
std::set<std::string> listeningInodes(std::uint16_t port) {
    std::set<std::string> inodes;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(file);
        std::string line;
        std::getline(table, line); // column titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            // Columns are split at white space. The ones before the inode are read only to reach
            // it, and the inode stays text because listensOn() compares it with text.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.find(':');
            if (colon == std::string::npos || state != "0A")
                continue;
            // The address and port are hexadecimal: in 0100007F:1F90 the port is 0x1F90, which is
            // 8080.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

} // namespace

// One socket looked up by its addresses (sock_diag), not a scan of every
// socket in /proc/net/tcp: cheap however many connections other tests leave.
long unreadBytes(std::uint16_t localPort, std::uint16_t peerPort) {
    const auto loopback = boost::asio::ip::address_v4::loopback();
    tcpState::Entry entry;
    const auto found = tcpState::find(boost::asio::ip::tcp::endpoint(loopback, localPort),
                                      boost::asio::ip::tcp::endpoint(loopback, peerPort), entry);
    // An unread count of 0 means that the socket exists and is drained, while -1 means that the
    // lookup did not find it.
    return found == tcpState::Lookup::Found ? static_cast<long>(entry.unread) : -1;
}

namespace {

// The kernel's ephemeral range, which it draws from for bind(:0) and for the
// source port of every outgoing connection.
std::pair<unsigned, unsigned> ephemeralPorts() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

// True when 127.0.0.1:port could be bound now (nothing bound or listening
// there).
bool bindable(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in address = tools::loopback(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

// A port the kernel's ephemeral range can miss: a port from that range, once
// closed, may become the source port of any of the many connections tests
// and their servers open before the process it was meant for binds it. Below
// the range (or above it) only another test that draws the same port at the
// same moment can take it; each process starts at a random place and walks
// on. Falls back to bind(:0) where the range leaves no room.
std::uint16_t freePort() {
    constexpr unsigned kLowest = 10000; // above the fixed ports of the demo and examples
    const auto [low, high] = ephemeralPorts();
    unsigned first = 0, count = 0;
    if (low > kLowest + 1000) {
        first = kLowest;
        count = low - kLowest;
    } else if (high + 1000 < 65535) {
        first = high + 1;
        count = 65535 - high;
    }
    static std::mutex lock;
    static std::mt19937 draw{std::random_device{}()};
    static unsigned next = count ? draw() % count : 0;
    const std::lock_guard<std::mutex> held(lock);
    for (unsigned tries = 0; count && tries < 200; ++tries) {
        const auto port = static_cast<std::uint16_t>(first + next % count);
        next += 1 + draw() % 61;
        if (bindable(port))
            return port;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in address = tools::loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        fail("bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string braidBinary() {
    const char* configured = std::getenv("BRAID_BINARY");
    // The environment variable wins over the path compiled in, and an empty variable counts as
    // unset.
    return configured && *configured ? configured : BRAID_BINARY;
}

std::string haproxyBinary() {
    const char* configured = std::getenv("BRAID_HAPROXY");
    return configured && *configured ? configured : "/usr/sbin/haproxy";
}

std::string endOfFileMessage() {
    // Taken from the library so that tests compare with its own wording.
    return boost::asio::error::make_error_code(boost::asio::error::eof).message();
}

std::string hex(const wire::Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Spaces go between bytes only: the bytes 10 and 255 give "0a ff".
        if (i)
            text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

::testing::AssertionResult nextFrameIs(Link& link, const wire::Bytes& expected,
                                       std::chrono::milliseconds timeout) {
    // The frame is consumed even when it differs, so a later call looks at the one after it.
    const auto frame = link.readFrame(timeout);
    if (!frame)
        return ::testing::AssertionFailure() << "no frame; expected " << hex(expected);
    if (*frame != expected)
        return ::testing::AssertionFailure()
               << "frame " << hex(*frame) << "\n   expected " << hex(expected);
    return ::testing::AssertionSuccess();
}

// --- Process -----------------------------------------------------------------

Process::Process(std::vector<std::string> arguments, Environment env, long nofile)
    : argv(std::move(arguments)) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> variables;
    // Copies the parent's environment except for variables that env sets, which are added
    // afterwards. This way no name appears twice because of an override.
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        const auto replaced = std::find_if(env.begin(), env.end(), [&](const auto& e) {
            // The "=" is part of the comparison, so that overriding PATH does not also drop a
            // variable such as PATH_EXTRA.
            return variable.compare(0, e.first.size() + 1, e.first + "=") == 0;
        });
        if (replaced == env.end())
            variables.push_back(variable);
    }
    for (const auto& [name, value] : env)
        variables.push_back(name + "=" + value);
    // These pointers refer to the strings in variables, which must not change from here until
    // exec.
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Sets the soft and hard limits alike. It is applied only when nofile is positive.
    const rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};

    // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a
    // pipe open and delay its end of stream. The copies that dup2() makes in the child do not
    // carry the flag.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        fail("pipe");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        fail("pipe");
    }
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Taken before fork so that the child can tell whether its parent is still the same.
    const pid_t parent = ::getpid();

    // The death signal set in the child is tied to the thread that forks here, not to the whole
    // test process. A thread that creates a Process must therefore outlive it.
    child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, in which case no signal would come.
        if (::getppid() != parent)
            ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        // Standard input is at its end from the start, so the child cannot wait for the terminal.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0)
            ::_exit(127);
        // Done after the redirection, so that the message reaches the parent through err().
        if (nofile > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            static const char message[] = "setrlimit RLIMIT_NOFILE failed\n";
            (void)!::write(2, message, sizeof message - 1);
            ::_exit(127);
        }
        ::execve(args[0], args.data(), envp.data());
        // Reached only if execve() fails. The parent's constructor has no direct word of it: it
        // shows as this text and exit code 127.
        static const char message[] = "exec failed\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    // The parent's copies of the write ends are closed above, as the reader would otherwise not
    // see an end of stream. From here on the thread owns both read ends and closes them.
    reader = std::thread([this, out = outPipe[0], err = errPipe[0]] { readLoop(out, err); });
}

Process::~Process() {
    // The child is killed first, which also sets stopping, so that the reader can finish. The join
    // must come before the members go, because the thread uses the texts, the mutex and the
    // condition variable.
    kill();
    if (reader.joinable())
        reader.join();
}

void Process::holdErrors(bool held) {
    // Takes effect when readLoop() next sets up its poll. While errors are held nobody empties
    // that pipe, so a child that keeps writing to it blocks once it is full.
    errorsHeld = held;
}

void Process::readLoop(int outFd, int errFd) {
    // streams keeps the real descriptors, -1 once closed, while fds holds what the current round
    // polls. A held stream is thus -1 in fds only and can be taken up again.
    int streams[2] = {outFd, errFd};
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&outText, &errText};
    int open = 2;
    char chunk[16384];
    while (open > 0) {
        // A held stream is left out of the poll (a negative descriptor), so
        // that its end of stream does not make the poll return at once.
        fds[1].fd = streams[1] >= 0 && errorsHeld ? -1 : streams[1];
        // The 100 ms timeout bounds how long a change of errorsHeld or stopping goes unnoticed
        // while nothing arrives.
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR)
            break;
        bool idle = ready <= 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Reads until the pipe is empty. The descriptors are non-blocking, so the last read
            // returns EAGAIN instead of waiting.
            for (;;) {
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    // Held for one append only, so that out(), err() and the waits get their turn
                    // between chunks.
                    std::lock_guard<std::mutex> guard(lock);
                    sinks[i]->append(chunk, static_cast<std::size_t>(n));
                    changed.notify_all();
                    continue;
                }
                // Not an end of stream: the next poll reports whatever is still to come.
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                ::close(fds[i].fd); // end of stream or error
                fds[i].fd = -1;
                streams[i] = -1;
                --open;
                break;
            }
        }
        // A grandchild could keep a pipe open after the process is gone: stop
        // once it has been killed and nothing more is arriving.
        if (idle && stopping)
            break;
    }
    // Closes what the loop left open, such as a held stream or a pipe kept by a grandchild.
    for (const int fd : streams)
        if (fd >= 0)
            ::close(fd);
    // Wakes the waiters a last time: no more text will come, so waitIn() need not sit out its
    // timeout.
    std::lock_guard<std::mutex> guard(lock);
    streamsEnded = true;
    changed.notify_all();
}

pid_t Process::pid() const {
    return child;
}

std::string Process::out() const {
    std::lock_guard<std::mutex> guard(lock);
    return outText;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> guard(lock);
    return errText;
}

bool Process::waitIn(const std::string& stream, const std::string& text, std::size_t n,
                     std::chrono::milliseconds timeout) const {
    // Any name other than "out" selects the error text. Only the reference is bound here; the text
    // is read under the lock.
    const std::string& source = stream == "out" ? outText : errText;
    std::unique_lock<std::mutex> guard(lock);
    // Counts over the whole text collected so far, so text that arrived before the call counts as
    // well.
    changed.wait_for(guard, timeout,
                     [&] { return occurrences(source, text) >= n || streamsEnded; });
    // Counted again because the wait may have ended through a timeout or the end of the streams.
    return occurrences(source, text) >= n;
}

bool Process::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitIn("err", text, 1, timeout);
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitIn("out", text, 1, timeout);
}

bool Process::waitForCount(const std::string& text, std::size_t n,
                           std::chrono::milliseconds timeout) const {
    return waitIn("err", text, n, timeout);
}

std::size_t Process::count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock);
    return occurrences(errText, text);
}

bool Process::running() const {
    // Once reaped, the pid no longer belongs to this child and must not be waited for again.
    if (reaped)
        return false;
    // WNOHANG makes this a check without waiting, but the call that finds the child ended also
    // reaps it and stores its status for the other methods.
    if (::waitpid(child, &status, WNOHANG) == child) {
        reaped = true;
        // A signal is reported as shells do it: SIGKILL, number 9, gives 137.
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !reaped;
}

// Looks only at the process and not at its pipes, so the last output may not be collected yet when
// this returns; waitExit() waits for that too.
std::optional<int> Process::exitStatus(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // Here -1 means ended by a signal, whereas nullopt above means still running.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Process::waitExit(std::chrono::milliseconds timeout) const {
    // One deadline covers both the exit and the end of the output.
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
    // What it wrote last may still be in the pipes.
    std::unique_lock<std::mutex> guard(lock);
    // A grandchild that holds a pipe open can use up the deadline here, and the result is then -1
    // although the process has ended.
    if (!changed.wait_until(guard, deadline, [&] { return streamsEnded; }))
        return -1;
    return exitCode;
}

void Process::kill() {
    // After reaping, the kernel may give the pid to another process, so no signal is sent then.
    // This also makes a second call harmless, as when ~Haproxy() and then ~Process() call it.
    if (!reaped && child > 0) {
        ::kill(child, SIGKILL);
        // Waits for the real end, so that the child's ports and files are released on return. A
        // signal that interrupts the wait only restarts it.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    // Set after the child is dead, so that the reader does not leave during a quiet moment of a
    // live process.
    stopping = true;
}

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

long openDescriptors(pid_t pid) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    // Fails when the process is gone or its directory may not be read, which gives -1 rather than
    // a count of zero.
    DIR* fds = ::opendir(directory.c_str());
    if (!fds)
        return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(fds))
        n += entry->d_name[0] != '.';
    ::closedir(fds);
    return n;
}

long Process::statusKiB(const std::string& field) const {
    // Qualified because the plain name would find this member again.
    return testkit::statusKiB(child, field);
}

long Process::rssKiB() const {
    return statusKiB("VmRSS");
}

long Process::peakRssKiB() const {
    // The highest resident size the process has had so far, which does not fall when memory is
    // given back.
    return statusKiB("VmHWM");
}

long Process::openDescriptors() const {
    return testkit::openDescriptors(child);
}

std::string Process::describe() const {
    std::string name;
    for (const auto& a : argv)
        name += (name.empty() ? "" : " ") + a;
    // out() and err() each take the mutex, so the caller must not hold it.
    return "--- " + name + " (pid " + std::to_string(child) + ") standard output:\n" + out() +
           "--- standard error:\n" + err() + "---";
}

bool Process::listensOn(std::uint16_t port) const {
    // Finds the sockets that listen on the port first and then looks for one of them among the
    // child's descriptors. A listener of another process on the same port is thus not mistaken for
    // the child.
    const auto inodes = listeningInodes(port);
    if (inodes.empty())
        return false;
    const std::string directory = "/proc/" + std::to_string(child) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (!fds)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string path = directory + "/" + entry->d_name;
        // readlink() adds no terminating zero, so one byte is kept back for it. Entries that are
        // not links, such as "." and "..", fail here and are skipped.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const std::string link(target);
        // From "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters after the 8
        // of the prefix: the inode 12345.
        if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// --- Braid -------------------------------------------------------------------

Braid::Braid(std::uint16_t port) : Braid(port, BraidOptions{}) {}

// The variants without a port take one from freePort(); all of them end in the constructor with
// binary, port and options.
Braid::Braid(BraidOptions options) : Braid(freePort(), std::move(options)) {}

Braid::Braid(std::uint16_t port, BraidOptions options)
    : Braid(braidBinary(), port, std::move(options)) {}

Braid::Braid(const std::string& binary, BraidOptions options)
    : Braid(binary, freePort(), std::move(options)) {}

// The port is the only command line argument; other settings reach the child through its
// environment.
Braid::Braid(const std::string& binary, std::uint16_t port, BraidOptions options)
    : Process({binary, std::to_string(port)}, std::move(options.env), options.nofile),
      listenPort(port) {
    const auto deadline = Clock::now() + 10s;
    while (!listensOn(port)) {
        // Asking running() makes a child that exits at startup fail at once instead of after 10 s.
        // The throw ends construction, so ~Braid() does not run, but ~Process() still kills the
        // child and joins the reader.
        if (!running() || Clock::now() > deadline)
            throw std::runtime_error("braid did not listen on port " + std::to_string(port) +
                                     " within 10 s\n" + describe());
        std::this_thread::sleep_for(10ms);
    }
}

Braid::~Braid() {
    // Runs before ~Process(), while the collected text still exists. Only what the reader has
    // gathered by now is searched.
    const std::string text = err();
    for (const char* finding : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                "ERROR: LeakSanitizer", "runtime error:"})
        if (text.find(finding) != std::string::npos)
            ADD_FAILURE() << "braid reported \"" << finding << "\":\n" << describe();
}

// --- Haproxy -----------------------------------------------------------------

Haproxy::Config Haproxy::configure(std::uint16_t backendPort, const std::string& serverOptions,
                                   const std::string& extraBackendLines) {
    // The frontend gets a port of its own, which is also handed on in the Config so that the
    // constructor knows what to wait for.
    const std::uint16_t port = freePort();
    std::ostringstream cfg;
    cfg << "global\n"
           "    maxconn 256\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 60s\n"
           "    timeout server 60s\n"
           "frontend tunnel\n"
           "    bind 127.0.0.1:"
        << port << "\n";
    // The format line is added only when the server options mention the unique id.
    if (serverOptions.find("unique-id") != std::string::npos)
        cfg << "    unique-id-format %{+X}o\\ %ci:%cp_%fi:%fp_%Ts_%rt:%pid\n";
    cfg << "    default_backend braid\n"
           "backend braid\n"
           "    server braid 127.0.0.1:"
        << backendPort << " " << serverOptions << "\n"
        << extraBackendLines << "\n";
    // The text becomes a file in a fresh directory, and the result holds the command line to run
    // it.
    return writeConfig(cfg.str(), {port});
}

// Returns only the text. The caller chooses the binds and must pass their ports to the constructor
// that takes a configuration.
std::string Haproxy::configFor(std::uint16_t backendPort, const std::vector<std::string>& binds) {
    std::string cfg = "defaults\n"
                      "    mode tcp\n"
                      "    timeout connect 5s\n"
                      "    timeout client 60s\n"
                      "    timeout server 60s\n"
                      "frontend tunnel\n";
    for (const std::string& bind : binds)
        cfg += "    bind " + bind + "\n";
    return cfg +
           "    default_backend braid\n"
           "backend braid\n"
           "    server braid 127.0.0.1:" +
           std::to_string(backendPort) + " send-proxy-v2\n";
}

Haproxy::Config Haproxy::writeConfig(const std::string& text, std::vector<std::uint16_t> ports) {
    // mkdtemp() replaces the X characters in place, so this must be a writable array, and it holds
    // the real path afterwards.
    char pattern[] = "/tmp/braid-haproxy-XXXXXX";
    if (!::mkdtemp(pattern))
        fail("mkdtemp");
    Config config{std::move(ports), pattern, {}};
    const std::string file = config.directory + "/haproxy.cfg";
    std::ofstream cfg(file);
    cfg << text;
    // Closing flushes the text, so the check below also sees write errors that appear only then.
    cfg.close();
    if (!cfg)
        throw std::runtime_error("cannot write " + file);
    // -db keeps haproxy in the foreground, so the forked child stays the process that listens and
    // can be killed.
    config.argv = {haproxyBinary(), "-db", "-f", file};
    return config;
}

Haproxy::Haproxy(std::uint16_t backendPort, std::string serverOptions,
                 std::string extraBackendLines)
    : Haproxy(configure(backendPort, serverOptions, extraBackendLines)) {}

Haproxy::Haproxy(const std::string& config, std::vector<std::uint16_t> frontendPorts)
    : Haproxy(writeConfig(config, std::move(frontendPorts))) {}

Haproxy::Haproxy(Config config)
    : Process(config.argv), frontendPorts(config.ports), directory(config.directory) {
    // One deadline is shared by all ports, however many there are.
    const auto deadline = Clock::now() + 10s;
    for (const std::uint16_t port : frontendPorts) {
        while (!listensOn(port)) {
            if (running() && Clock::now() <= deadline) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const std::string text = "haproxy did not listen on port " + std::to_string(port) +
                                     " within 10 s\n" + describe();
            // ~Haproxy() does not run when this constructor throws, so the process and its files
            // are cleared away here.
            kill();
            ::unlink((directory + "/haproxy.cfg").c_str());
            ::rmdir(directory.c_str());
            throw std::runtime_error(text);
        }
    }
}

Haproxy::~Haproxy() {
    // The process ends before its configuration is removed; the later call in ~Process() finds it
    // reaped.
    kill();
    ::unlink((directory + "/haproxy.cfg").c_str());
    ::rmdir(directory.c_str());
}

// --- Link --------------------------------------------------------------------

Link::Link(std::uint16_t port) : serverPort(port) {
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        fail("socket");
    // Without this, small writes could be held back and merged, which would defeat
    // sendByteByByte().
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Bounds every blocking write: a peer that stops reading cannot hang a test.
    const timeval sendTimeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const sockaddr_in address = tools::loopback(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, so the reason connect() failed is kept for fail(). The
        // socket is closed here because a constructor that throws gets no destructor call.
        const int error = errno;
        ::close(socket);
        errno = error;
        fail("connect 127.0.0.1:" + std::to_string(port));
    }
}

// Takes over the accepted socket, which the destructor closes. serverPort is here the port of the
// listener that accepted it.
Link::Link(Accepted accepted) : socket(accepted.socket), serverPort(accepted.port) {
    const timeval sendTimeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
}

Link::~Link() {
    // The socket is -1 after reset(), which has already closed it.
    if (socket >= 0)
        ::close(socket);
}

std::uint16_t Link::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

long Link::unsentBytes() const {
    int n = 0;
    return ::ioctl(socket, SIOCOUTQ, &n) == 0 ? n : -1;
}

void Link::sendProxyHeader(std::array<std::uint8_t, 4> source) {
    // The header names the given source address together with the real local port of this socket.
    // It has to be sent before any other data, as the receiver expects it at the start of the
    // connection.
    send(wire::proxyHeaderV4(source, {127, 0, 0, 1}, localPort(), serverPort));
}

bool Link::trySend(const wire::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The send timeout set in the constructors also ends here, as EAGAIN. It applies to each
        // call of send(), and part of the bytes may already have gone out when this returns false.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Link::trySend(const wire::Bytes& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_DONTWAIT keeps the socket's own 10 s send timeout out of play, so that the caller's
        // timeout decides.
        const ssize_t n =
            ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full buffer or an interruption is worth another try; other errors are final.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Checked only after an attempt, so a zero timeout still sends what fits into the buffer.
        if (Clock::now() >= deadline)
            return false;
        pollfd p{socket, POLLOUT, 0};
        ::poll(&p, 1, std::min(remainingMs(deadline), 100));
    }
    return true;
}

void Link::shutdownWrite() {
    ::shutdown(socket, SHUT_WR);
}

void Link::reset() {
    tools::closeSocket(socket, true);
    // Keeps the destructor from closing the descriptor again, and closed makes later reads give up
    // without polling. Bytes already in pending can still be read.
    socket = -1;
    closed = true;
}

void Link::send(const wire::Bytes& bytes) {
    if (!trySend(bytes))
        fail("send of " + std::to_string(bytes.size()) + " bytes to port " +
             std::to_string(serverPort));
}

bool Link::sendByteByByte(const wire::Bytes& bytes) {
    for (auto b : bytes) {
        if (!trySend(wire::Bytes{b}))
            return false;
        // The pause gives the receiver time to read each byte separately, so its parser sees
        // incomplete input at every step.
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool Link::fill(Clock::time_point deadline) {
    // The one place that reads from the socket. It returns false when nothing happened by the
    // deadline and true otherwise, even if no bytes came, so callers look at pending and closed
    // instead of the result.
    if (closed)
        return false;
    pollfd p{socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0)
        return false;
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        pending.insert(pending.end(), chunk, chunk + n);
        return true;
    }
    // A wakeup without data is not an end; the caller loops and polls again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    closed = true; // end of stream, reset or other error
    // Tells a reset from an orderly end of stream, which recv() reports as 0.
    resetByPeer = n < 0 && errno == ECONNRESET;
    return true;
}

std::optional<wire::Bytes> Link::readExact(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // On a timeout the bytes received so far stay in pending, so a later call continues where this
    // one stopped.
    while (pending.size() < n) {
        if (closed || Clock::now() >= deadline)
            return std::nullopt;
        fill(deadline);
    }
    wire::Bytes bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    return bytes;
}

std::optional<wire::Bytes> Link::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Asks for the length prefix alone until it has arrived, then for the whole frame: a prefix of
    // 12 makes need kLengthSize + 12.
    std::size_t need = wire::kLengthSize;
    for (;;) {
        if (pending.size() >= wire::kLengthSize)
            need = wire::kLengthSize + wire::readU16(pending.data());
        // Tested before closed, so that complete frames received ahead of the end of stream are
        // still returned.
        if (pending.size() >= need)
            break;
        if (closed || Clock::now() >= deadline)
            return std::nullopt;
        fill(deadline);
    }
    // The bytes are already buffered, so a zero timeout is enough. The returned frame includes its
    // length prefix.
    return readExact(need, 0ms);
}

bool Link::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Data that arrives meanwhile is kept in pending and can be read afterwards.
    while (!closed && Clock::now() < deadline)
        fill(deadline);
    return closed;
}

std::optional<wire::Bytes> Link::readToClose(std::chrono::milliseconds timeout) {
    if (!waitClosed(timeout))
        return std::nullopt;
    wire::Bytes all;
    // Hands over everything not yet read and leaves pending empty. The result is empty, but not
    // nullopt, when the peer closed without sending more.
    all.swap(pending);
    return all;
}

// --- Listener ----------------------------------------------------------------

Listener::Listener() {
    std::string error;
    socket = tools::listenLoopback(0, listenPort, error);
    if (socket < 0)
        throw std::runtime_error("cannot listen: " + error);
}

Listener::~Listener() {
    ::close(socket);
}

std::unique_ptr<Link> Listener::accept(std::chrono::milliseconds timeout) {
    pollfd p{socket, POLLIN, 0};
    // A timeout and a failure both give nullptr, and the listener can be asked again.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return nullptr;
    // Close-on-exec keeps the connection out of children started later, which could otherwise hold
    // it open after the Link is gone.
    const int accepted = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
        return nullptr;
    return std::make_unique<Link>(Link::Accepted{accepted, listenPort});
}

} // namespace testkit
