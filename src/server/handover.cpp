#include "handover.h"
#include "bounds.h"
#include "handler.h"
#include "linkless_index.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "stop_request.h"
#include "systemd_notify.h"
#include "tcp_state.h"

#include <boost/asio/read.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The listening socket handed over is IPv6 when the old process listened on
// an IPv6 address: whatever this process's settings say, it keeps that one.
boost::asio::ip::tcp listeningProtocol(int descriptor) {
    // Stays AF_INET when the query fails, so IPv4 is the fallback.
    int domain = AF_INET;
    socklen_t size = sizeof domain;
    ::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size);
    return domain == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
}

// The descriptor the new process finds the socket at.
constexpr int kChildDescriptor = 3;
// Marks a process as started for a handover. start replaces a value already in the environment,
// and inheritedDescriptor removes it once read.
constexpr const char* kDescriptorVariable = "BRAID_HANDOVER_FD";

using wire::ExchangeError;
using wire::ExchangeFault;

ExchangeError callFailed(const char* call) {
    return {ExchangeFault::CallFailed, call, errno};
}

// Waits until fd is ready for events; false at the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew each round, so that interrupted waits do not stretch the deadline. Less
        // than a full millisecond left counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // A hang-up or an error on the socket counts as ready too; the next send or recv then
        // tells which it was.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the call that follows reports it
    }
}

// Each None when done; else what went wrong.
ExchangeError writeAll(int fd, const std::uint8_t* bytes, std::size_t size,
                       Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready(fd, POLLOUT, deadline))
                return {ExchangeFault::TimedOut};
        } else {
            return n < 0 && (errno == EPIPE || errno == ECONNRESET)
                       ? ExchangeError{ExchangeFault::Closed}
                       : callFailed("send");
        }
    }
    return {};
}

// Closed when the other end closed first.
ExchangeError readExact(int fd, std::uint8_t* bytes, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, MSG_DONTWAIT);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return {ExchangeFault::Closed};
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!ready(fd, POLLIN, deadline))
                return {ExchangeFault::TimedOut};
        } else {
            return errno == ECONNRESET ? ExchangeError{ExchangeFault::Closed} : callFailed("recv");
        }
    }
    return {};
}

ExchangeError sendDescriptors(int fd, const std::vector<int>& descriptors,
                              Clock::time_point deadline) {
    for (std::size_t at = 0; at < descriptors.size(); at += wire::kDescriptorBatch) {
        const std::size_t count = std::min(wire::kDescriptorBatch, descriptors.size() - at);
        std::uint8_t tag = wire::kHandoverDescriptors;
        iovec part{&tag, 1};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(header), descriptors.data() + at, sizeof(int) * count);
        for (;;) {
            const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == 1)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!ready(fd, POLLOUT, deadline))
                    return {ExchangeFault::TimedOut};
                continue;
            }
            return n < 0 && (errno == EPIPE || errno == ECONNRESET)
                       ? ExchangeError{ExchangeFault::Closed}
                       : callFailed("sendmsg");
        }
    }
    return {};
}

// Appends count descriptors to received; they are the caller's to close on
// any path.
ExchangeError receiveDescriptors(int fd, std::size_t count, std::vector<int>& received,
                                 Clock::time_point deadline) {
    while (received.size() < count) {
        const std::size_t expected = std::min(wire::kDescriptorBatch, count - received.size());
        std::uint8_t tag = 0;
        iovec part{&tag, 1};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * wire::kDescriptorBatch));
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready(fd, POLLIN, deadline))
                return {ExchangeFault::TimedOut};
            continue;
        }
        if (n == 0)
            return {ExchangeFault::Closed};
        if (n < 0)
            return callFailed("recvmsg");
        std::size_t got = 0;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t here = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < here; ++i) {
                int descriptor;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                received.push_back(descriptor);
            }
            got += here;
        }
        if (tag != wire::kHandoverDescriptors || got != expected ||
            (message.msg_flags & MSG_CTRUNC))
            return {ExchangeFault::DescriptorsLost, "", 0, got, expected};
    }
    return {};
}

// The steady clock counts from the same point in every process of one boot on Linux, so the new
// process can compare this value with its own clock.
std::uint64_t monotonicNs(Clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

Handover::Handover(Context& context, boost::asio::io_context& ioContext, Strand& strand,
                   AcceptLoop& listener)
    : context(context), ioContext(ioContext), strand(strand), listener(listener),
      acceptor(listener.acceptor()), control(ioContext), timer(ioContext), reaper(ioContext) {}

void Handover::recordCommandLine(Context& context, int argc, char* argv[]) {
    context.arguments.assign(argv, argv + argc);
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    context.executable =
        n > 0 ? std::string(path, static_cast<std::size_t>(n)) : context.arguments.at(0);
}

// -1 means an ordinary start, -2 a value that is no descriptor number, such as "3x" or an empty
// one. The variable is removed in both of the cases where it was set, so that processes started
// later do not take themselves for a handover's child.
int Handover::inheritedDescriptor() {
    const char* value = std::getenv(kDescriptorVariable);
    if (!value)
        return -1;
    char* end = nullptr;
    const long descriptor = std::strtol(value, &end, 10);
    ::unsetenv(kDescriptorVariable);
    if (end == value || *end != '\0' || descriptor < 0 || descriptor > INT_MAX)
        return -2;
    return static_cast<int>(descriptor);
}

// --- the old process -------------------------------------------------------------

// While the new process starts and reads the header, this one serves as
// usual: the freeze begins only once the new process has said it reads the
// version.
void Handover::start(const char* signal) {
    if (child > 0) {
        logs::line("[Server] ", signal, ": a handover is under way already");
        return;
    }
    if (context.stopping.load()) {
        logs::line("[Server] ", signal, ": stopping, no handover");
        return;
    }
    // Open only while listening: Server::open closes it after a failed bind.
    if (!acceptor.is_open()) {
        logs::line("[Server] ", signal, ": not listening yet, no handover");
        return;
    }
    logs::line("[Server] handover on ", signal, ": starting ", context.executable);
    systemdNotify::send("RELOADING=1");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        fail(callFailed("socketpair").text());
        return;
    }
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);

    // The same arguments and environment, and the socket at a known number;
    // every other descriptor of this process (links, local connections) is
    // closed in the child, so that none outlives this process there.
    std::vector<std::string> environment;
    const std::string prefix = std::string(kDescriptorVariable) + "=";
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.emplace_back(*entry);
    environment.push_back(prefix + std::to_string(kChildDescriptor));
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : context.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kChildDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildDescriptor + 1);
    const int spawned = ::posix_spawn(&child, context.executable.c_str(), &actions, nullptr,
                                      argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (spawned != 0) {
        child = -1;
        ::close(pair[0]);
        fail("cannot start " + context.executable + ": " + std::strerror(spawned));
        return;
    }
    control.assign(boost::asio::local::stream_protocol(), pair[0]);
    const auto header = wire::stateHeader(context.limits.stateVersion);
    if (writeAll(pair[0], header.data(), header.size(),
                 Clock::now() + context.limits.handoverLimit)) {
        awaitChildEnd("");
        return;
    }
    timer.expires_after(context.limits.handoverLimit);
    timer.async_wait(viaStrand(strand, [this](const ErrorCode& error) { onTimeout(error); }));
    boost::asio::async_read(
        control, boost::asio::buffer(&reply, 1),
        viaStrand(strand, [this](const ErrorCode& error, std::size_t) { onReply(error); }));
}

void Handover::onTimeout(const ErrorCode& error) {
    if (error || child <= 0 || frozen || !control.is_open())
        return;
    fail("the new process did not answer within " +
         std::to_string(context.limits.handoverLimit.count()) + " ms");
}

void Handover::onReply(const ErrorCode& error) {
    if (child <= 0 || frozen || !control.is_open())
        return; // failed meanwhile (timed out, or a stop)
    timer.cancel();
    if (error) {
        awaitChildEnd("");
        return;
    }
    if (reply == wire::kHandoverRefused) {
        fail("the new process refused: " +
             refusal(control.native_handle(), Clock::now() + std::chrono::seconds(1)));
        return;
    }
    if (reply != wire::kHandoverGo) {
        fail("the new process answered " + std::to_string(reply));
        return;
    }
    transfer();
}

// One handler, from the freeze to the exit: nothing else of this process
// runs meanwhile, so no session moves on here once its state is taken, and
// once "released" is sent no handler of this process ever runs again.
// Local connections are read and written only on the strand (see
// FrameReader::readSomeHere, sendGathered): the I/O threads' waits move no
// byte. Links may be read by those threads meanwhile; they are not handed
// over, and their clients send again what braid did not acknowledge.
void Handover::transfer() {
    if (stopCame())
        return;
    const auto frozenAt = Clock::now();
    const auto progress = [this] { return Clock::now() + context.limits.handoverProgress; };
    frozen = true;
    context.stopping = true;
    listener.cancel();

    std::vector<int> descriptors{acceptor.native_handle()};
    wire::HandoverState state = takeState(context, frozenAt, descriptors);
    // After the sessions' descriptors: the one that no session names.
    if (adminListener >= 0)
        descriptors.push_back(adminListener);
    const std::size_t moved = state.sessions.size();
    const std::uint64_t size = wire::stateSize(state, context.limits.stateVersion);

    const int fd = control.native_handle();
    const auto count = wire::descriptorCount(static_cast<std::uint32_t>(descriptors.size()));
    ExchangeError error = writeAll(fd, count.data(), count.size(), progress());
    if (!error)
        error = sendDescriptors(fd, descriptors, progress());
    const auto length = wire::bodyLength(size);
    if (!error)
        error = writeAll(fd, length.data(), length.size(), progress());
    // Straight from the sessions' stores: no copy of the state is made.
    if (!error) {
        wire::StateWriter writer(
            [&](const std::uint8_t* bytes, std::size_t n) {
                error = writeAll(fd, bytes, n, progress());
                return !error;
            },
            bounds::kStateChunk);
        wire::writeState(writer, state, context.limits.stateVersion);
        writer.finish();
    }
    state.sessions.clear();
    std::uint8_t answer = 0;
    // A new process that refuses while the state comes reads no more: its
    // reason waits in the socket.
    if (!error || error.fault == ExchangeFault::Closed)
        error = readExact(fd, &answer, 1, progress());
    if (error.fault == ExchangeFault::Closed) {
        awaitChildEnd(" while taking the state");
        return;
    }
    if (error) {
        fail("the new process " + error.text() + " while taking the state");
        return;
    }
    if (answer != wire::kHandoverTaken) {
        fail(answer == wire::kHandoverRefused
                 ? "the new process refused: " + refusal(fd, progress())
                 : "the new process answered " + std::to_string(answer));
        return;
    }

    // A stop that came during the freeze ends the handover: this process
    // still has every link, so its graceful stop gives each session its
    // end. One that comes from here on goes to the new process as well,
    // which serves from the release on (this one never handles it).
    stopRequest::passTo(child);
    if (stopCame())
        return;
    // Taken: the new process is the service from here on.
    systemdNotify::send("MAINPID=" + std::to_string(child));
    const std::uint8_t released = wire::kHandoverReleased;
    error = writeAll(fd, &released, 1, progress());
    if (error) {
        systemdNotify::send("MAINPID=" + std::to_string(::getpid()));
        if (error.fault == ExchangeFault::Closed)
            awaitChildEnd(" before it was released");
        else
            fail("the new process " + error.text() + " before it was released");
        return;
    }
    logs::line("[Server] handover: ", moved, " sessions moved to process ", child, ", pause ",
               millisecondsSince(frozenAt), " ms (", size, " bytes of state, ", descriptors.size(),
               " descriptors)");
    logs::line("[Server] exiting: process ", child, " serves on");
    logs::stopWriter();
    ::close(fd);
    std::_Exit(0);
}

wire::HandoverState Handover::takeState(const Context& context, Clock::time_point frozenAt,
                                        std::vector<int>& descriptors) {
    std::vector<std::shared_ptr<Session>> live = context.sessions.live();
    live.erase(
        std::remove_if(live.begin(), live.end(),
                       [](const std::shared_ptr<Session>& session) { return session->ended(); }),
        live.end());
    wire::HandoverState state;
    state.pid = static_cast<std::uint32_t>(::getpid());
    state.frozenAtNs = monotonicNs(frozenAt);
    state.sessions.reserve(live.size());
    descriptors.reserve(descriptors.size() + live.size());
    for (const auto& session : live) {
        state.sessions.push_back(session->handoverState());
        if (const int descriptor = session->localDescriptor(); descriptor >= 0) {
            state.sessions.back().descriptor = static_cast<std::uint32_t>(descriptors.size());
            descriptors.push_back(descriptor);
        }
    }
    return state;
}

// The reason a refusing new process gives: u16 length, text.
std::string Handover::refusal(int descriptor, Clock::time_point deadline) {
    std::uint8_t size[wire::kRefusalLengthSize];
    if (readExact(descriptor, size, sizeof size, deadline))
        return "(no reason given)";
    std::string text(wire::parseRefusalLength(size), '\0');
    if (readExact(descriptor, reinterpret_cast<std::uint8_t*>(text.data()), text.size(), deadline))
        return "(reason cut short)";
    return text;
}

// How the new process ended; empty while it runs. Never waits.
std::string Handover::childEnd() {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    while (done < 0 && errno == EINTR)
        done = ::waitpid(child, &status, WNOHANG);
    if (done == 0)
        return {};
    child = -1;
    if (done < 0)
        return "ended";
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status));
    return "ended";
}

// The new process closed its socket: this one serves on at once, and the
// line says how the new process ended once it has, or that it did not
// within a second (then it is killed). A stop meanwhile abandons it.
void Handover::awaitChildEnd(const std::string& when) {
    timer.cancel();
    ErrorCode ignored;
    control.close(ignored);
    stopRequest::passTo(-1);
    thaw();
    checkChildEnd(when, bounds::kChildEndChecks);
}

void Handover::checkChildEnd(const std::string& when, int checksLeft) {
    if (const std::string how = childEnd(); !how.empty() || checksLeft <= 0) {
        fail("the new process " + (how.empty() ? "closed its socket" : how) + when);
        return;
    }
    timer.expires_after(bounds::kChildEndInterval);
    timer.async_wait(
        viaStrand(strand, [this, when, checksLeft, pid = child](const ErrorCode& error) {
            if (!error && child == pid)
                checkChildEnd(when, checksLeft - 1);
        }));
}

// The new process, if still there, is killed before this one acts again: it
// never got "released", so it never acted, and once killed it never will.
// It is reaped later, off the strand's way.
void Handover::fail(const std::string& why) {
    end(why, false);
}

bool Handover::stopCame() {
    if (!stopRequest::pending())
        return false;
    end("stopping", true);
    return true;
}

void Handover::end(const std::string& why, bool abandoned) {
    timer.cancel();
    stopRequest::passTo(-1);
    if (child > 0) {
        ::kill(child, SIGKILL);
        bury(child);
        child = -1;
    }
    ErrorCode ignored;
    control.close(ignored);
    const std::size_t sessions = context.sessions.liveCount();
    if (abandoned)
        logs::line("[Server] handover abandoned: ", why);
    else
        logs::line("[Server] handover failed: ", why, "; this process serves on (", sessions,
                   " sessions)");
    // A stop that abandoned a frozen handover runs next (its handler waits
    // on the strand): this process serves until then, as it stops.
    thaw();
    if (!abandoned)
        systemdNotify::send("READY=1");
}

// The end of a freeze that did not hand over: this process serves on.
void Handover::thaw() {
    if (!frozen)
        return;
    frozen = false;
    context.stopping = false;
    listener.resume();
}

void Handover::bury(pid_t pid) {
    dying.push_back(pid);
    if (dying.size() == 1)
        onReapTick(ErrorCode());
}

void Handover::onReapTick(const ErrorCode& error) {
    if (error)
        return;
    dying.erase(std::remove_if(dying.begin(), dying.end(),
                               [](pid_t pid) {
                                   int status = 0;
                                   pid_t done;
                                   do
                                       done = ::waitpid(pid, &status, WNOHANG);
                                   while (done < 0 && errno == EINTR);
                                   return done != 0;
                               }),
                dying.end());
    if (dying.empty())
        return;
    reaper.expires_after(bounds::kReapInterval);
    reaper.async_wait(viaStrand(strand, [this](const ErrorCode& error) { onReapTick(error); }));
}

void Handover::abandon() {
    if (child > 0 && !frozen)
        end("stopping", true);
}

// --- the new process -------------------------------------------------------------

// Tells the old process why, and says it here as well.
bool Handover::refuse(int descriptor, const std::string& why) {
    logs::line("[Server] handover refused: ", why, "; the old process serves on");
    const wire::Bytes message = wire::refusal(why);
    writeAll(descriptor, message.data(), message.size(), Clock::now() + std::chrono::seconds(1));
    return false;
}

bool Handover::receive(int descriptor) {
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    auto deadline = Clock::now() + context.limits.handoverLimit;
    std::uint8_t header[wire::kStateHeaderSize];
    if (const ExchangeError error = readExact(descriptor, header, sizeof header, deadline))
        return refuse(descriptor, "no state header (" + error.text() + ")");
    std::uint32_t version = 0;
    if (const wire::StateError error = wire::parseStateHeader(header, version))
        return refuse(descriptor, error.text());
    if (version > context.limits.stateVersion || version < wire::kOldestStateVersion)
        return refuse(descriptor, "state version " + std::to_string(version) +
                                      " is not one this binary reads (" +
                                      std::to_string(wire::kOldestStateVersion) + " to " +
                                      std::to_string(context.limits.stateVersion) + ")");
    const std::uint8_t go = wire::kHandoverGo;
    if (writeAll(descriptor, &go, 1, deadline))
        return refuse(descriptor, "the old process went away");

    // The old process is frozen from here on: the state comes as long as it
    // keeps coming, each frame straight into a packet of its own.
    const auto progress = [this] { return Clock::now() + context.limits.handoverProgress; };
    std::uint8_t count[wire::kDescriptorCountSize];
    ExchangeError error = readExact(descriptor, count, sizeof count, progress());
    std::vector<int> descriptors;
    if (!error)
        error = receiveDescriptors(descriptor, wire::parseDescriptorCount(count), descriptors,
                                   progress());
    std::uint8_t length[wire::kBodyLengthSize];
    if (!error)
        error = readExact(descriptor, length, sizeof length, progress());
    // The refusal's reason; empty while all is well.
    std::string problem = error.text();
    wire::HandoverState state;
    if (!error) {
        wire::StateReader reader(
            [&](std::uint8_t* bytes, std::size_t n) {
                error = readExact(descriptor, bytes, n, progress());
                return !error;
            },
            wire::parseBodyLength(length), bounds::kStateChunk);
        problem = wire::readState(reader, version, state, context.limits.stateVersion).text();
        if (error)
            problem = error.text();
    }
    if (problem.empty() && descriptors.empty())
        problem = "no listening socket";
    // Each descriptor but the listener's belongs to one session.
    std::vector<bool> named(descriptors.size(), false);
    for (const auto& session : state.sessions) {
        if (!problem.empty())
            break;
        if (session.descriptor == wire::kNoDescriptor)
            continue;
        if (session.descriptor == 0 || session.descriptor >= descriptors.size() ||
            named[session.descriptor])
            problem = "session " + std::to_string(session.id) + " names descriptor " +
                      std::to_string(session.descriptor) + " wrongly";
        else
            named[session.descriptor] = true;
    }
    if (problem.empty())
        keepAdminListener(descriptors, named, problem);
    if (problem.empty()) {
        ErrorCode assignError;
        acceptor.assign(listeningProtocol(descriptors[0]), descriptors[0], assignError);
        if (assignError)
            problem = "the listening socket: " + assignError.message();
    }
    std::vector<std::shared_ptr<Session>> sessions;
    if (problem.empty())
        problem = restoreSessions(context, ioContext, strand, state, descriptors, sessions);
    if (!problem.empty()) {
        // Nothing was acted on: the copies go, the old process keeps its own.
        refuse(descriptor, problem);
        return false;
    }

    const std::uint8_t taken = wire::kHandoverTaken;
    error = writeAll(descriptor, &taken, 1, progress());
    std::uint8_t answer = 0;
    if (!error)
        error = readExact(descriptor, &answer, 1, progress());
    if (error || answer != wire::kHandoverReleased) {
        logs::line("[Server] handover: the old process did not release the sessions (",
                   error ? error.text() : "answered " + std::to_string(answer), "); exiting");
        return false;
    }
    // The old process writes its last lines, then closes its end.
    std::uint8_t ignoredByte;
    readExact(descriptor, &ignoredByte, 1, Clock::now() + bounds::kReleaseWait);
    ::close(descriptor);

    const auto now = Clock::now();
    const auto frozenAt = Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(state.frozenAtNs)));
    logs::line(
        "[Server] took over ", sessions.size(), " sessions from process ", state.pid, ", pause ",
        std::chrono::duration_cast<std::chrono::milliseconds>(now - frozenAt).count(), " ms");
    systemdNotify::send("READY=1");
    serveSessions(sessions, state, now);
    return true;
}

// The one descriptor beyond the listener's that no session names is the old
// process's admin listener. One listening elsewhere than this process's
// admin address (which the same environment gives both) is closed: this
// process listens afresh.
void Handover::keepAdminListener(const std::vector<int>& descriptors,
                                 const std::vector<bool>& named, std::string& problem) {
    for (std::size_t i = 1; i < descriptors.size(); ++i) {
        if (named[i])
            continue;
        if (adminListener >= 0) {
            problem = "descriptor " + std::to_string(i) + " belongs to no session";
            return;
        }
        adminListener = descriptors[i];
    }
    if (adminListener < 0)
        return;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const auto& wanted = context.settings.adminAddress;
    const bool same =
        context.settings.adminAddressSet &&
        ::getsockname(adminListener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET && tcpState::listening(adminListener) &&
        ntohs(address.sin_port) == wanted.port() &&
        ntohl(address.sin_addr.s_addr) == wanted.address().to_v4().to_uint();
    if (!same) {
        ::close(adminListener);
        adminListener = -1;
    }
}

int Handover::takeAdminListener() {
    const int descriptor = adminListener;
    adminListener = -1;
    return descriptor;
}

std::string Handover::restoreSessions(Context& context, boost::asio::io_context& ioContext,
                                      Strand& strand, wire::HandoverState& state,
                                      const std::vector<int>& descriptors,
                                      std::vector<std::shared_ptr<Session>>& sessions) {
    sessions.reserve(state.sessions.size());
    for (auto& session : state.sessions) {
        const int local =
            session.descriptor == wire::kNoDescriptor ? -1 : descriptors[session.descriptor];
        auto restored = Session::restore(context, ioContext, strand, session, local);
        if (!restored)
            return "session " + std::to_string(session.id) + ": its local connection";
        sessions.push_back(std::move(restored));
    }
    return {};
}

// Into the linkless index in the order they lost their last link (the links
// stayed with the old process): the oldest first.
void Handover::serveSessions(const std::vector<std::shared_ptr<Session>>& sessions,
                             const wire::HandoverState& state, Clock::time_point now) {
    // Positions are sorted, not the sessions, because sessions[i] and state.sessions[i] have to
    // stay paired.
    std::vector<std::size_t> order(sessions.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto since = [&](std::size_t i) {
        // Turns a length of time into a point in time: 5000 becomes five seconds before now. A
        // session that was not linkless counts from now, as its links did not come along.
        const std::uint64_t ms = state.sessions[i].linklessMs;
        return ms == wire::kNotLinkless ? now : now - std::chrono::milliseconds(ms);
    };
    // For 2000 ms, not linkless and 5000 ms the order is 2, 0, 1. Being stable, the sort keeps
    // sessions with equal times in the order they were sent.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return since(a) < since(b); });
    for (const std::size_t i : order)
        sessions[i]->serveHandedOver(state.sessions[i], since(i));
}
