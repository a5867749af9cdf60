// Ending braid without ending sessions: the graceful stop (SIGTERM), and the
// handover (SIGUSR2) of every session to a new process started from the
// binary on disk, with new binaries that fail in every way the old process
// must survive. Real processes: braid, HAProxy, braid-connect and
// braid-forward, the fleet of client sessions and the echoing application.
#include "admin.h"
#include "fleet.h"
#include "forwarding.h"
#include "frames.h"
#include "handover_state.h"
#include "local_server.h"
#include "peer.h"
#include "stream.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::Link;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

// The frames of a stream of them, each with its length field.
std::vector<Bytes> framesOf(const Bytes& stream) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at + 2 <= stream.size();) {
        const std::size_t size = 2 + wire::readU16(stream.data() + at);
        if (at + size > stream.size())
            break;
        frames.emplace_back(stream.begin() + at, stream.begin() + at + size);
        at += size;
    }
    return frames;
}

// The processes a handover starts are children of the braid that started
// them, and ours once it has exited: the test reaps them, and kills the one
// serving when it ends.
class Lineage {
  public:
    explicit Lineage(const testkit::Process& first) : first(first) {
        static const bool reaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        EXPECT_TRUE(reaper);
    }
    ~Lineage() {
        const pid_t now = serving();
        if (now != first.pid()) {
            ::kill(now, SIGKILL);
            reap(now, 5s);
        }
    }

    // The process serving now: the one the last handover named.
    pid_t serving() const {
        const auto lines = testkit::linesWith(first.err(), "sessions moved to process ");
        if (lines.empty())
            return first.pid();
        const auto at = lines.back().find("process ") + 8;
        return static_cast<pid_t>(std::stol(lines.back().substr(at)));
    }

    // Sends SIGUSR2 to the serving process and waits for the handover's
    // outcome: the new process's line, or the old one's failure.
    bool handOver() {
        const std::size_t taken = first.count("[Server] took over ");
        const std::size_t failed = first.count("[Server] handover failed: ");
        const pid_t old = serving();
        ::kill(old, SIGUSR2);
        const bool done = testkit::eventually(
            [&] {
                return first.count("[Server] took over ") > taken ||
                       first.count("[Server] handover failed: ") > failed;
            },
            kWait, 5ms);
        if (!done || first.count("[Server] took over ") == taken)
            return false;
        // The old process has exited, with status 0.
        return old == first.pid() ? first.exitStatus(kWait) == 0 : reap(old, kWait) == 0;
    }

    long descriptors() const { return testkit::openDescriptors(serving()); }
    long rssKiB() const { return testkit::statusKiB(serving(), "VmRSS"); }

    // Its exit status; -1 when it did not exit in time or died of a signal.
    static int reap(pid_t pid, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (done < 0 && errno != EINTR)
                return -1;
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

  private:
    const testkit::Process& first;
};

// --- the graceful stop -----------------------------------------------------------

// SIGTERM with sessions open through HAProxy, and a link that carries none:
// every link gets the end of each of its sessions, then the end of its stream
// (not a reset), and braid exits with status 0 once the clients have closed,
// well within the stop limit. The application sees its connections close.
TEST(Stop, EveryLinkGetsItsSessionsEndsBeforeItCloses) {
    LocalServer local(LocalMode::Echo);
    Braid braid;
    testkit::Haproxy haproxy(braid.port());
    constexpr std::uint32_t kSessions = 4;
    std::vector<std::unique_ptr<Link>> links;
    for (std::uint32_t session = 1; session <= kSessions; ++session)
        for (int i = 0; i < 2; ++i) {
            links.push_back(std::make_unique<Link>(haproxy.port()));
            links.back()->send(wire::openFrame(session, local.port()));
        }
    for (std::uint32_t session = 1; session <= kSessions; ++session) {
        const Bytes hello = testkit::text("hello " + std::to_string(session));
        links[2 * (session - 1)]->send(wire::dataFrame(session, 1, 0, hello.data(), hello.size()));
        for (int i = 0; i < 2; ++i) {
            const auto echo = links[2 * (session - 1) + i]->readFrame(kWait);
            ASSERT_TRUE(echo) << testkit::describeShort(braid);
            EXPECT_EQ(testkit::checkData(*echo, session, 1, hello), "");
        }
    }
    auto bare = std::make_unique<Link>(haproxy.port());
    bare->send(wire::pingFrame());
    ASSERT_TRUE(testkit::nextFrameIs(*bare, wire::pingReply()));

    const auto start = Clock::now();
    ::kill(braid.pid(), SIGTERM);
    for (std::size_t i = 0; i < links.size(); ++i) {
        const std::uint32_t session = static_cast<std::uint32_t>(i / 2 + 1);
        SCOPED_TRACE("link " + std::to_string(i) + " of session " + std::to_string(session));
        const auto rest = links[i]->readToClose(kWait);
        ASSERT_TRUE(rest) << testkit::describeShort(braid);
        EXPECT_FALSE(links[i]->wasReset());
        const auto frames = framesOf(*rest);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), wire::sessionEnd(session)) << testkit::hex(frames.back());
    }
    const auto rest = bare->readToClose(kWait);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty()) << testkit::hex(*rest);
    EXPECT_FALSE(bare->wasReset());
    for (std::uint32_t i = 0; i < kSessions; ++i)
        EXPECT_TRUE(local.waitClosedByPeer(i, kWait));

    links.clear();
    bare.reset();
    EXPECT_EQ(braid.exitStatus(kWait), 0) << testkit::describeShort(braid);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(braid.count("[Server] stopping on SIGTERM: 4 sessions, 9 links\n"), 1u)
        << testkit::describeShort(braid);
    EXPECT_EQ(braid.count("[Server] stopped: every link closed\n"), 1u);
}

// --- the handover ------------------------------------------------------------------

// A session that keeps its links through handovers that fail leaves them
// untouched; through one that succeeds, its links are closed and it
// re-attaches. Either way every payload is echoed once and in order, and the
// application keeps its one connection. The client acknowledges none of the
// first echoes, so the state is larger than the socket's buffer: a new
// process that stops reading it stops the old one's writing.
struct BinaryCase {
    const char* name;
    // The binary the old process runs (empty: braid), and what replaces it
    // on disk before the handover: a program, or a script's text.
    std::string oldBinary;
    std::string newBinary;
    std::string newScript;
    // The line the handover ends with.
    std::string outcome;
};

// A client of one session straight to braid's port (its own PROXY header).
tools::PeerOptions directClient(const Braid& braid, std::uint32_t session, std::uint16_t localPort,
                                std::size_t links = 1) {
    tools::PeerOptions options;
    options.port = braid.port();
    options.direct = true;
    options.sessionId = session;
    options.localPort = localPort;
    options.links = links;
    return options;
}

std::string braidPath() {
    return testkit::braidBinary();
}

void PrintTo(const BinaryCase& c, std::ostream* out) {
    *out << c.name;
}

// A directory holding the binary a braid runs, for a handover to find a
// new one there.
class BinaryOnDisk : public testing::Test {
  protected:
    BinaryOnDisk() {
        char pattern[] = "/tmp/braid-handover-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        directory = pattern;
    }
    ~BinaryOnDisk() override {
        std::remove((directory + "/braid").c_str());
        std::remove((directory + "/next").c_str());
        ::rmdir(directory.c_str());
    }

    // Puts a copy of source (or the script) where the running braid's binary
    // was, the way a package upgrade does: a new file renamed over the path.
    void place(const std::string& source, const std::string& script) {
        const std::string next = directory + "/next";
        {
            std::ofstream out(next, std::ios::binary);
            if (script.empty()) {
                std::ifstream in(source, std::ios::binary);
                out << in.rdbuf();
            } else {
                out << script;
            }
        }
        ::chmod(next.c_str(), 0755);
        ASSERT_EQ(::rename(next.c_str(), (directory + "/braid").c_str()), 0);
    }

    std::string directory;
};

class NewBinary : public BinaryOnDisk, public testing::WithParamInterface<BinaryCase> {};

// braid_tuned, set by the environment below to write the next state
// version and to give up on a stalled new process after 1 s instead of 10.
// braid itself reads no such variable: every binary of a case runs with it.
#ifdef BRAID_TUNED_BINARY
const std::string kNext = BRAID_TUNED_BINARY;
#else
const std::string kNext;
#endif
const testkit::Process::Environment kNextLimits = {
    {"BRAID_TEST_LIMITS", "state-version=4 handover-limit-ms=1000"}};

const BinaryCase kBinaryCases[] = {
    {"ExitsAtStart", "", "", "#!/bin/sh\nexit 3\n",
     "[Server] handover failed: the new process exited with status 3; this process serves on"},
    {"DiesWhileTakingTheState", "", "",
     // Reads the header, says go, and dies while the state comes.
     "#!/bin/sh\nhead -c 12 <&3 >/dev/null\nprintf G >&3\nsleep 0.3\nkill -KILL $$\n",
     "[Server] handover failed: the new process was killed by signal 9 while taking the state"},
    {"RefusesWhileTheStateComes", "", "",
     // Reads the header and a little of the state, then refuses and exits.
     "#!/bin/sh\nhead -c 12 <&3 >/dev/null\nprintf G >&3\nhead -c 1000 <&3 >/dev/null\n"
     "printf 'R\\005\\000tired' >&3\nexit 2\n",
     "[Server] handover failed: the new process refused: tired; this process serves on"},
    {"StallsWhileTakingTheState", kNext, "",
     // Says go, then reads nothing: the old process gives up at its limit.
     "#!/bin/sh\nhead -c 12 <&3 >/dev/null\nprintf G >&3\nexec sleep 30\n",
     "[Server] handover failed: the new process timed out while taking the state"},
    {"RefusesANewerVersion", kNext, "braid", "",
     "[Server] handover failed: the new process refused: state version 4 is not one this "
     "binary reads (1 to 3); this process serves on"},
    {"NewerReadsThePreviousVersion", "", kNext, "", "[Server] took over 1 sessions"},
    {"SameBinary", "", "braid", "", "[Server] took over 1 sessions"},
};

TEST_P(NewBinary, EverySessionGoesOnWhateverTheNewBinaryDoes) {
    const BinaryCase& c = GetParam();
    if (kNext.empty() && (c.oldBinary == kNext || c.newBinary == kNext))
        GTEST_SKIP() << "no braid build of the next state version";
    place(c.oldBinary.empty() ? braidPath() : c.oldBinary, "");
    LocalServer local(LocalMode::Echo);
    Braid braid(directory + "/braid", {kNextLimits});
    Lineage lineage(braid);
    tools::Peer peer(directClient(braid, 7, local.port(), 2));
    peer.open();
    std::uint32_t sent = 0;
    const auto exchange = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            peer.send(testkit::payload(sent++, 1000));
    };
    peer.setAcknowledge(false);
    exchange(300);
    ASSERT_TRUE(local.waitFrames(0, sent, kWait));

    place(c.newBinary == "braid" ? braidPath() : c.newBinary, c.newScript);
    const bool succeeds = c.outcome.rfind("[Server] took over", 0) == 0;
    EXPECT_EQ(lineage.handOver(), succeeds) << testkit::describeShort(braid);
    EXPECT_TRUE(braid.waitFor(c.outcome, kWait)) << testkit::describeShort(braid);
    if (succeeds) {
        // The old process closed the links: the client comes back.
        ASSERT_TRUE(peer.waitLinksDown(kWait));
        peer.reopenLink(0);
        peer.reopenLink(1);
    } else {
        EXPECT_EQ(peer.liveLinks(), 2u);
    }
    exchange(20);
    ASSERT_TRUE(local.waitFrames(0, sent, kWait)) << testkit::describeShort(braid);
    for (std::uint32_t i = 0; i < sent; ++i) {
        const auto echo = peer.receive(kWait);
        ASSERT_TRUE(echo) << "echo " << i << "\n" << testkit::describeShort(braid);
        EXPECT_EQ(echo->packetId, i + 1);
        EXPECT_EQ(echo->payload, testkit::payload(i, 1000));
    }
    const auto frames = local.frames(0);
    ASSERT_EQ(frames.size(), sent);
    for (std::uint32_t i = 0; i < sent; ++i)
        EXPECT_EQ(frames[i], testkit::payload(i, 1000)) << "frame " << i;
    EXPECT_EQ(local.connections(), 1u);
    EXPECT_EQ(peer.sessionEnds(), 0u);
    EXPECT_TRUE(peer.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Handover, NewBinary, testing::ValuesIn(kBinaryCases),
                         [](const testing::TestParamInfo<BinaryCase>& info) {
                             return std::string(info.param.name);
                         });

// A script standing in for the new binary: it writes its process id to
// DIR/pid, then runs body (its socket to the old process is descriptor 3).
std::string fakeNewBinary(const std::string& directory, const std::string& body) {
    return "#!/bin/sh\necho $$ > " + directory + "/pid\n" + body;
}

// The fake's process id, once it has written it; 0 if it has not.
pid_t fakePid(const std::string& directory) {
    std::ifstream in(directory + "/pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A script as the new binary, killed when the test ends if still there.
class FakeNewBinary : public BinaryOnDisk {
  protected:
    ~FakeNewBinary() override {
        if (const pid_t pid = fakePid(directory); pid > 0 && !gone(pid))
            ::kill(pid, SIGKILL);
        std::remove((directory + "/pid").c_str());
        std::remove((directory + "/frozen").c_str());
    }
};

// SIGTERM while the old process is frozen, sending its state: a new binary
// that says "go", lets the state sit unread for a while (the freeze lasts)
// and then says "taken". The stop abandons the handover: the new process is
// killed, and the old one, which still has every link, stops gracefully
// (the session gets its end) and exits with status 0.
TEST_F(FakeNewBinary, ASigtermDuringTheFreezeStopsTheService) {
    place(braidPath(), "");
    LocalServer local(LocalMode::Echo);
    Braid braid(directory + "/braid", {});
    Lineage lineage(braid);
    auto peer = std::make_unique<tools::Peer>(directClient(braid, 5, local.port(), 2));
    peer->open();
    peer->send(testkit::payload(0, 1000));
    ASSERT_TRUE(peer->receive(kWait)) << testkit::describeShort(braid);

    place("",
          fakeNewBinary(directory, "head -c 12 <&3 >/dev/null\nprintf G >&3\ntouch " + directory +
                                       "/frozen\nsleep 1\nprintf T >&3\n"
                                       "exec sleep 30\n"));
    ::kill(braid.pid(), SIGUSR2);
    ASSERT_TRUE(testkit::eventually([&] { return std::ifstream(directory + "/frozen").good(); },
                                    kWait, 5ms))
        << testkit::describeShort(braid);
    std::this_thread::sleep_for(100ms);
    ::kill(braid.pid(), SIGTERM);

    ASSERT_TRUE(peer->waitSessionEnd(kWait)) << testkit::describeShort(braid);
    EXPECT_TRUE(local.waitClosedByPeer(0, kWait));
    peer.reset();
    EXPECT_EQ(braid.exitStatus(kWait), 0) << testkit::describeShort(braid);
    EXPECT_EQ(braid.count("[Server] handover abandoned: stopping\n"), 1u)
        << testkit::describeShort(braid);
    EXPECT_EQ(braid.count("[Server] stopping on SIGTERM: 1 sessions, 2 links\n"), 1u)
        << testkit::describeShort(braid);
    EXPECT_EQ(braid.count("sessions moved to process"), 0u) << testkit::describeShort(braid);
    const pid_t fake = fakePid(directory);
    ASSERT_GT(fake, 0);
    EXPECT_TRUE(testkit::eventually([&] { return gone(fake); }, kWait, 5ms));
}

// New binaries that close their socket to the old process and go on running.
// The old process serves on meanwhile: a session's round trips never wait
// the second the old process gives such a process to exit before it kills
// it (a bound far above a round trip's few milliseconds).
struct LingerCase {
    const char* name;
    std::string body; // of the script, after it has noted its process id
    std::string outcome;
};

void PrintTo(const LingerCase& c, std::ostream* out) {
    *out << c.name;
}

const LingerCase kLingerCases[] = {
    {"ClosesItsSocketAtStart", "head -c 12 <&3 >/dev/null\nexec 3>&-\nexec sleep 30\n",
     "[Server] handover failed: the new process closed its socket; this process serves on (1 "
     "sessions)\n"},
    {"ClosesItsSocketWhileTakingTheState",
     "head -c 12 <&3 >/dev/null\nprintf G >&3\nexec 3>&-\nexec sleep 30\n",
     "[Server] handover failed: the new process closed its socket while taking the state; this "
     "process serves on (1 sessions)\n"},
};

class LingeringNewBinary : public FakeNewBinary, public testing::WithParamInterface<LingerCase> {};

TEST_P(LingeringNewBinary, SessionsNeverStallAndTheNewProcessIsKilled) {
    const LingerCase& c = GetParam();
    place(braidPath(), "");
    LocalServer local(LocalMode::Echo);
    Braid braid(directory + "/braid", {});
    Lineage lineage(braid);
    tools::Peer peer(directClient(braid, 9, local.port()));
    peer.open();

    // Round trips, one after the other, from before the signal until the
    // handover has failed.
    std::atomic<bool> done{false};
    std::vector<Clock::duration> trips;
    bool lost = false;
    std::thread client([&] {
        for (std::uint32_t i = 0; !done && i < 2000; ++i) {
            const auto start = Clock::now();
            peer.send(testkit::payload(i, 100));
            const auto echo = peer.receive(5s);
            if (!echo || echo->payload != testkit::payload(i, 100)) {
                lost = true;
                return;
            }
            trips.push_back(Clock::now() - start);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    place("", fakeNewBinary(directory, c.body));
    ::kill(braid.pid(), SIGUSR2);
    const bool failed = braid.waitFor(c.outcome, kWait);
    std::this_thread::sleep_for(100ms);
    done = true;
    client.join();

    ASSERT_TRUE(failed) << testkit::describeShort(braid);
    ASSERT_FALSE(lost) << testkit::describeShort(braid);
    ASSERT_GT(trips.size(), 20u);
    const auto slowest = std::chrono::duration_cast<std::chrono::milliseconds>(
                             *std::max_element(trips.begin(), trips.end()))
                             .count();
    EXPECT_LT(slowest, 300) << "ms, the slowest of " << trips.size() << " round trips";
    const pid_t fake = fakePid(directory);
    ASSERT_GT(fake, 0);
    EXPECT_TRUE(testkit::eventually([&] { return gone(fake); }, kWait, 5ms))
        << "the new process still runs";
    EXPECT_TRUE(braid.running());
    EXPECT_TRUE(peer.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Handover, LingeringNewBinary, testing::ValuesIn(kLingerCases),
                         [](const testing::TestParamInfo<LingerCase>& info) {
                             return std::string(info.param.name);
                         });

// --- listening ---------------------------------------------------------------------

// A link to the port connects within the wait and its ping is answered.
testing::AssertionResult listensSoon(std::uint16_t port) {
    std::unique_ptr<Link> link;
    testkit::eventually(
        [&] {
            try {
                link = std::make_unique<Link>(port);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        kWait, 20ms);
    if (!link)
        return testing::AssertionFailure() << "nothing listens on " << port;
    link->sendProxyHeader();
    link->send(wire::pingFrame());
    return testkit::nextFrameIs(*link, wire::pingReply());
}

// A handover signal while braid still retries its bind (another process
// holds the port) starts nothing: braid goes on retrying and listens once
// the port is free, with no handover and no failed accept.
TEST(Handover, ASignalBeforeBraidListensStartsNothing) {
    auto holder = std::make_unique<testkit::Listener>();
    const std::uint16_t port = holder->port();
    testkit::Process braid({testkit::braidBinary(), std::to_string(port)},
                           {{"BRAID_LISTEN_ADDRESS", "127.0.0.1"}});
    Lineage lineage(braid);
    ASSERT_TRUE(braid.waitFor("Retry in 1 second", kWait)) << braid.describe();
    ::kill(braid.pid(), SIGUSR2);
    EXPECT_TRUE(braid.waitFor("[Server] SIGUSR2: not listening yet, no handover\n", kWait))
        << braid.describe();
    holder.reset();

    EXPECT_TRUE(listensSoon(port)) << braid.describe();
    EXPECT_TRUE(braid.running()) << braid.describe();
    EXPECT_EQ(braid.count("handover on"), 0u) << braid.describe();
    EXPECT_EQ(braid.count("accept error"), 0u) << braid.describe();
}

// An old process that hands over a socket it never bound (as one did that
// took a handover signal while retrying its bind): the new process binds
// the port itself and serves, instead of accepting on a socket that never
// listens. The test plays the old process, with an empty state.
TEST(Handover, ANewProcessGivenAnUnboundSocketBindsItself) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    const std::uint16_t port = testkit::freePort();
    testkit::Process braid(
        {testkit::braidBinary(), std::to_string(port)},
        {{"BRAID_LISTEN_ADDRESS", "127.0.0.1"}, {"BRAID_HANDOVER_FD", std::to_string(pair[1])}});
    ::close(pair[1]);
    const int control = pair[0];
    const auto sendAll = [&](const Bytes& bytes) {
        return ::send(control, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    const auto readByte = [&] {
        std::uint8_t byte = 0;
        pollfd entry{control, POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1 || ::recv(control, &byte, 1, 0) != 1)
            return std::uint8_t(0);
        return byte;
    };
    ASSERT_TRUE(sendAll(wire::stateHeader(wire::kStateVersion)));
    ASSERT_EQ(readByte(), wire::kHandoverGo) << braid.describe();

    const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Bytes count(4);
    wire::writeU32(count.data(), 1);
    ASSERT_TRUE(sendAll(count));
    std::uint8_t tag = wire::kHandoverDescriptors;
    iovec part{&tag, 1};
    char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &unbound, sizeof(int));
    ASSERT_EQ(::sendmsg(control, &message, MSG_NOSIGNAL), 1);
    ::close(unbound);
    wire::HandoverState state;
    state.pid = static_cast<std::uint32_t>(::getpid());
    Bytes body;
    wire::writeState(body, state);
    Bytes length(8);
    wire::writeU32(length.data(), static_cast<std::uint32_t>(body.size()));
    ASSERT_TRUE(sendAll(length));
    ASSERT_TRUE(sendAll(body));
    ASSERT_EQ(readByte(), wire::kHandoverTaken) << braid.describe();
    ASSERT_TRUE(sendAll({wire::kHandoverReleased}));
    ::close(control);

    ASSERT_TRUE(braid.waitFor("[Server] took over 0 sessions", kWait)) << braid.describe();
    EXPECT_TRUE(listensSoon(port)) << braid.describe();
    EXPECT_EQ(braid.count("accept error"), 0u) << braid.describe();
}

// --- sessions in numbers, and volume -------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kIdle = 100, kBusy = 10, kBusyPackets = 150;
constexpr std::size_t kTransferBytes = 16u << 20;
constexpr const char* kRate = "4M";
// The sanitizers' shadow memory and quarantine make resident memory say
// little about what braid holds.
constexpr bool kMemoryMeasurable = false;
#else
constexpr std::size_t kIdle = 1000, kBusy = 100, kBusyPackets = 200;
constexpr std::size_t kTransferBytes = 100u << 20;
constexpr const char* kRate = "25M";
constexpr bool kMemoryMeasurable = true;
#endif

// Idle sessions (a packet now and then) and busy ones (16 KiB echoes, eight
// in flight) across a handover: the old process exits, each session's links
// come back to the new one, every payload is echoed once and in order, and
// the application never sees a second connection. Afterwards the new
// process holds one descriptor per session beyond its own few.
TEST(Handover, IdleAndBusySessionsAllLiveOn) {
    LocalServer local(LocalMode::Echo);
    const std::uint16_t adminPort = testkit::freePort();
    testkit::BraidOptions options;
    options.env = testkit::adminAddress(adminPort);
    options.env.push_back({"BRAID_LOG", "sessions"});
    Braid braid(options);
    Lineage lineage(braid);
    const auto fleetOf = [&](std::uint32_t first, std::size_t sessions, std::size_t packets,
                             std::size_t size, std::size_t window,
                             std::chrono::milliseconds interval) {
        tools::FleetOptions o;
        o.ports = {braid.port()};
        o.direct = true;
        o.firstSession = first;
        o.sessions = sessions;
        o.links = 2;
        o.localPort = local.port();
        o.packets = packets;
        o.size = size;
        o.window = window;
        o.interval = interval;
        o.reopenDelay = 50ms;
        o.timeout = 60s;
        return std::make_unique<tools::Fleet>(o);
    };
    auto idle = fleetOf(1, kIdle, 8, 64, 1, 300ms);
    auto busy = fleetOf(10001, kBusy, kBusyPackets, 16384, 8, 0ms);
    std::vector<tools::SessionResult> idleResults, busyResults;
    std::thread idleRun([&] { idleResults = idle->run(); });
    std::thread busyRun([&] { busyResults = busy->run(); });
    const bool flowing = testkit::eventually(
        [&] {
            // Every session open (each has its local connection), and traffic
            // flowing both ways.
            return local.connections() >= kIdle + kBusy && idle->echoes() >= kIdle &&
                   busy->echoes() >= kBusy * kBusyPackets / 4;
        },
        30s, 5ms);
    const long descriptorsBefore = lineage.descriptors();
    const long rssBefore = lineage.rssKiB();
    const bool handedOver = flowing && lineage.handOver();
    idleRun.join();
    busyRun.join();
    ASSERT_TRUE(flowing) << testkit::describeShort(braid);
    ASSERT_TRUE(handedOver) << testkit::describeShort(braid);

    for (const auto* results : {&idleResults, &busyResults})
        for (const auto& result : *results)
            EXPECT_EQ(result.outcome, tools::Outcome::Done)
                << "session " << result.id << ": " << tools::toString(result.outcome) << " "
                << result.detail;
    EXPECT_EQ(local.connections(), kIdle + kBusy);
    EXPECT_TRUE(local.errors().empty());
    EXPECT_TRUE(
        braid.waitFor("[Server] took over " + std::to_string(kIdle + kBusy) + " sessions", kWait));
    // The fleets closed their links: one descriptor per session is left.
    const bool settled = testkit::eventually(
        [&] { return lineage.descriptors() <= static_cast<long>(kIdle + kBusy) + 32; }, kWait);
    EXPECT_TRUE(settled) << lineage.descriptors() << " descriptors";
    EXPECT_GE(lineage.descriptors(), static_cast<long>(kIdle + kBusy));
    // The new process answers on the same admin address, with every
    // session counted and the counters started afresh.
    EXPECT_TRUE(testkit::figureBecomes(adminPort, "braid_sessions", kIdle + kBusy));
    EXPECT_EQ(testkit::httpRequest(adminPort, "/healthz").status, 200);
    // It holds the address alone, as the old one did: a second braid on it
    // is refused.
    testkit::Process second({testkit::braidBinary(), std::to_string(testkit::freePort())},
                            testkit::adminAddress(adminPort));
    EXPECT_EQ(second.waitExit(kWait), 2) << second.describe();
    const std::string page = testkit::metricsOf(adminPort);
    EXPECT_EQ(testkit::sampleOf(page, "braid_sessions_opened_total"), 0.0) << page;
    EXPECT_EQ(testkit::promtoolProblems(page), "");
    // What the sessions hold is built afresh in the new process: no more
    // than the old one held while serving the same sessions and their links.
    if (kMemoryMeasurable) {
        EXPECT_LE(lineage.rssKiB(), rssBefore + rssBefore / 8);
    }
    std::cout << "descriptors: " << descriptorsBefore << " before (links included), "
              << lineage.descriptors() << " after; resident memory: " << rssBefore
              << " KiB before, " << lineage.rssKiB() << " KiB after\n";
}

// The /sessions page of the process serving on the admin address,
// flattened; empty while none answers.
std::map<std::string, std::string> sessionsPage(std::uint16_t adminPort) {
    const auto answer = testkit::httpRequest(adminPort, "/sessions");
    if (answer.status != 200)
        return {};
    return testkit::flatJson(answer.body).value_or(std::map<std::string, std::string>{});
}

// Clients that read but never acknowledge, each session holding its limit
// of what the application sent, across a handover: the old process writes
// the state from its stores as it goes and the new one reads each frame into
// its place, so the two together hold about twice the bytes held, not four
// times a whole copy of the state makes. Once the clients acknowledge, every
// byte of every stream arrives, once and in order, on the one connection
// each session had.
TEST(Handover, HeldBytesCrossInBoundedMemory) {
    constexpr std::uint32_t kSessions = kMemoryMeasurable ? 8 : 2;
    constexpr std::size_t kPayload = 60000;
    // More than a session holds: the rest comes once acknowledgements do.
    constexpr std::uint32_t kFrames = (24u << 20) / kPayload;
    LocalServer local(LocalMode::Source);
    local.setResponse({kPayload, kFrames, std::nullopt});
    const std::uint16_t adminPort = testkit::freePort();
    testkit::BraidOptions braidOptions;
    braidOptions.env = testkit::adminAddress(adminPort);
    Braid braid(braidOptions);
    Lineage lineage(braid);

    struct Client {
        std::unique_ptr<tools::Peer> peer;
        std::atomic<std::uint32_t> received{0};
        std::atomic<std::uint32_t> wrong{0};
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (std::uint32_t s = 0; s < kSessions; ++s) {
        clients.push_back(std::make_unique<Client>());
        Client& client = *clients.back();
        client.peer = std::make_unique<tools::Peer>(directClient(braid, s + 1, local.port()));
        client.peer->setAcknowledge(false);
        // Connection s of the application carries session s's stream.
        client.peer->onDelivery([&client, s](tools::Delivery&& delivery) {
            if (delivery.payload != tools::streamPayload(delivery.packetId - 1, kPayload, s))
                ++client.wrong;
            ++client.received;
        });
        client.peer->open();
        ASSERT_TRUE(local.waitConnections(s + 1, kWait));
    }
    // Each session stops reading its application at its limit.
    std::uint64_t held = 0;
    std::uint32_t before = 0;
    const bool full = testkit::eventually(
        [&] {
            std::uint32_t now = 0;
            for (const auto& client : clients)
                now += client->received;
            const bool still = now > 0 && now == before;
            before = now;
            if (!still)
                return false;
            const auto page = sessionsPage(adminPort);
            held = 0;
            for (std::uint32_t s = 0; s < kSessions; ++s) {
                const auto bytes =
                    page.find("sessions." + std::to_string(s) + ".unacknowledged_bytes");
                if (bytes == page.end())
                    return false;
                held += std::stoull(bytes->second);
            }
            return true;
        },
        30s, 300ms);
    ASSERT_TRUE(full) << testkit::describeShort(braid);
    ASSERT_GE(held, kSessions * (8ull << 20)) << "the sessions hold less than meant";
    ASSERT_LT(before, kSessions * kFrames) << "the sessions never stopped reading";

    // The old process's peak, read until it exits; the new one's afterwards.
    const pid_t old = lineage.serving();
    std::atomic<bool> sampling{true};
    long oldPeakKiB = 0;
    std::thread sampler([&] {
        while (sampling) {
            oldPeakKiB = std::max(oldPeakKiB, testkit::statusKiB(old, "VmHWM"));
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool handedOver = lineage.handOver();
    sampling = false;
    sampler.join();
    const long newPeakKiB = testkit::statusKiB(lineage.serving(), "VmHWM");
    ASSERT_TRUE(handedOver) << testkit::describeShort(braid);
    EXPECT_TRUE(
        braid.waitFor("[Server] took over " + std::to_string(kSessions) + " sessions", kWait));
    const long heldKiB = static_cast<long>(held >> 10);
    std::cout << "held " << heldKiB << " KiB; peak resident memory: old process " << oldPeakKiB
              << " KiB, new process " << newPeakKiB << " KiB\n";
    if (kMemoryMeasurable) {
        // Each process its own few MiB, the chunks and allocator slack.
        constexpr long kMarginKiB = 48 << 10;
        EXPECT_LE(oldPeakKiB + newPeakKiB, 2 * heldKiB + kMarginKiB);
    }

    // The clients come back and acknowledge what arrives.
    for (auto& client : clients) {
        ASSERT_TRUE(client->peer->waitLinksDown(kWait));
        client->peer->setAcknowledge(true);
        client->peer->reopenLink(0);
    }
    const bool all = testkit::eventually(
        [&] {
            bool done = true;
            for (auto& client : clients) {
                if (client->received < kFrames)
                    client->peer->send({});
                done = done && client->received >= kFrames;
            }
            return done;
        },
        30s, 20ms);
    for (std::uint32_t s = 0; s < kSessions; ++s) {
        const Client& client = *clients[s];
        EXPECT_EQ(client.received.load(), kFrames) << "session " << s + 1;
        EXPECT_EQ(client.wrong.load(), 0u) << "session " << s + 1;
        EXPECT_TRUE(client.peer->errors().empty()) << "session " << s + 1;
        EXPECT_EQ(client.peer->sessionEnds(), 0u) << "session " << s + 1;
    }
    EXPECT_TRUE(all) << testkit::describeShort(braid);
    EXPECT_EQ(local.connections(), kSessions);
    EXPECT_TRUE(local.errors().empty());
}

// After a handover /sessions goes on where it was: each session's age counts
// from when it opened, and its byte counts hold what it carried before.
TEST(Handover, SessionsPageKeepsAgeAndCounts) {
    LocalServer local(LocalMode::Echo);
    const std::uint16_t adminPort = testkit::freePort();
    testkit::BraidOptions braidOptions;
    braidOptions.env = testkit::adminAddress(adminPort);
    Braid braid(braidOptions);
    Lineage lineage(braid);
    tools::Peer peer(directClient(braid, 7, local.port()));
    peer.open();
    for (std::uint32_t i = 0; i < 20; ++i)
        peer.send(testkit::payload(i, 1000));
    for (std::uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(peer.receive(kWait)) << "echo " << i;
    std::this_thread::sleep_for(1100ms);
    const auto before = sessionsPage(adminPort);
    ASSERT_EQ(before.count("sessions.0.age_seconds"), 1u);
    ASSERT_GE(std::stod(before.at("sessions.0.age_seconds")), 1.0);
    ASSERT_TRUE(lineage.handOver()) << testkit::describeShort(braid);

    // The links went with the old process: nothing moves meanwhile.
    std::map<std::string, std::string> after;
    EXPECT_TRUE(testkit::eventually(
        [&] { return (after = sessionsPage(adminPort)).count("sessions.0.id") > 0; }, kWait));
    EXPECT_EQ(after["sessions.0.id"], "7");
    EXPECT_GE(std::stod(after["sessions.0.age_seconds"]),
              std::stod(before.at("sessions.0.age_seconds")));
    for (const char* field : {"sessions.0.upstream_bytes", "sessions.0.downstream_bytes"}) {
        EXPECT_NE(before.at(field), "0") << field;
        EXPECT_EQ(after[field], before.at(field)) << field;
    }
}

// A download and an upload through braid-connect -> HAProxy -> braid ->
// braid-forward while braid is handed over ten times in a row: both files
// arrive unchanged, and each session ends once and cleanly (braid-connect
// never learns of a session of braid's ending under it).
TEST(Handover, TransfersBothWaysSurviveTenHandovers) {
    testkit::TempFile file(kTransferBytes, 27);
    testkit::HttpBackend backend(testkit::freePort(), file.directory());
    testkit::ConnectOptions options;
    options.links = 2;
    testkit::Chain chain(backend.port(), options);
    Lineage lineage(chain.braid);
    const std::string url = "http://127.0.0.1:" + std::to_string(chain.port()) + "/";
    const std::string downloaded = file.directory() + "/downloaded.bin";
    int downStatus = -1, upStatus = -1;
    std::string downOutput, upOutput;
    std::thread down([&] {
        downStatus =
            testkit::curl({"--limit-rate", kRate, "-o", downloaded, url + file.name()}, downOutput);
    });
    std::thread up([&] {
        upStatus = testkit::curl(
            {"--limit-rate", kRate, "-H", "Expect:", "-T", file.path(), url + "uploaded.bin"},
            upOutput);
    });
    std::size_t handovers = 0;
    if (chain.braid.waitForCount("[Proxy 0] creating new session: ", 2, kWait)) {
        for (; handovers < 10; ++handovers) {
            std::this_thread::sleep_for(200ms);
            if (!lineage.handOver())
                break;
        }
    }
    down.join();
    up.join();
    EXPECT_EQ(handovers, 10u) << chain.describe();
    ASSERT_EQ(downStatus, 0) << chain.describe();
    ASSERT_EQ(upStatus, 0) << chain.describe();
    EXPECT_EQ(testkit::compareFiles(file.path(), downloaded), "");
    EXPECT_EQ(upOutput, std::to_string(kTransferBytes) + "\n");
    EXPECT_EQ(testkit::compareFiles(file.path(), file.directory() + "/uploaded.bin"), "");
    EXPECT_TRUE(chain.connect.waitForCount("] ended: ", 2, kWait)) << chain.describe();
    EXPECT_TRUE(chain.forward.waitForCount("closed: both streams ended", 2, kWait))
        << chain.describe();
    EXPECT_EQ(chain.connect.count("no link was up"), 0u) << chain.describe();
    EXPECT_EQ(chain.connect.count("protocol error"), 0u) << chain.describe();
}

} // namespace
