// Lossy links, a link that goes dark and a slow link, in the run's own
// network namespace.
#include "lossy_figures.h"

#include "client.h"
#include "common.h"
#include "mptcp_echo.h"
#include "netns.h"
#include "processes.h"
#include "report.h"
#include "round_trips.h"
#include "settings.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// Loopback addresses that single a link out for the namespace's rules.
const char* const kDarkSource = "127.0.0.5";
// No rule names this address, so braid-connect's link from it runs unshaped; the tc filters in
// measureSlow match kSlowSource alone.
const char* const kFastSource = "127.0.0.6";
const char* const kSlowSource = "127.0.0.7";
// The extra addresses the kernel's multipath client opens subflows from.
const char* const kSubflowSources[] = {"127.0.0.2", "127.0.0.3"};

// Family and name together, the way nft expects them. The inet family covers IPv4 and IPv6; the
// rules below match TCP ports and IPv4 addresses.
const char* const kTable = "inet braid_bench";

struct LatencyRun {
    std::string path;
    double lossPercent = 0;
    std::vector<double> us; // every round trip, in microseconds
};

// The rate asked for beside the one the rules counted, since independent draws seldom hit the
// share exactly. There is one entry per rate, over its paths together, because the counters run on
// from path to path.
struct LossShare {
    double percent = 0;
    double observed = NAN; // dropped share of the matched segments
};

struct DarkRun {
    std::string path;
    std::vector<double> us;
    int darkSpans = 0;
};

struct SlowRun {
    std::string links; // "fast" or "fast+slow"
    double seconds = 0;
    std::size_t bytes = 0;
    int linkDrops = 0;        // braid-connect's "down" lines
    double slowLinkBytes = 0; // what the shaped class passed, both ways
};

// What the measure functions leave for lossyReport and writeLatencyCsv. The lists of runs are
// appended to and not cleared here, so a second call of a test would add its rows to the first's.
// A skipped test leaves its list empty and the reason in its note.
std::vector<LatencyRun> g_lossy;
std::vector<LossShare> g_lossShares;
// Has two uses: with g_lossy empty it is the reason for the skip and completes "The test was";
// with rows present it is a remark on MPTCP under the table.
std::string g_lossyNote;
std::vector<double> g_cleanDark; // braid-3links without the dark spans
std::vector<DarkRun> g_dark;
std::string g_darkNote;
std::vector<SlowRun> g_slow;
std::string g_slowNote;

// Builds an nft set: ports 8080 and 8081 give "{ 8080, 8081 }".
std::string ports(const std::vector<std::uint16_t>& list) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < list.size(); ++i)
        text += (i ? ", " : "") + std::to_string(list[i]);
    return text + " }";
}

// The namespace's table: a chain that drops a share of a set of ports'
// segments, and one that cuts a source address off entirely. False, with the
// reason in why, when the kernel has no nftables.
bool createTable(std::string& why) {
    // The one step allowed to fail: it shows whether nftables works here, and the commands after
    // it may then end the run if they fail.
    if (!runChecked(std::string("nft add table ") + kTable, why))
        return false;
    // A loopback segment passes the input hook once, on arrival, so it meets one draw and not a
    // second on its way out. The policy accepts, so a chain without rules loses nothing.
    runOrDie(std::string("nft 'add chain ") + kTable +
             " loss { type filter hook input priority 0; policy accept; }'");
    // A chain of its own lets setDark flush its rules without touching those of setLoss.
    runOrDie(std::string("nft 'add chain ") + kTable +
             " dark { type filter hook input priority 1; policy accept; }'");
    return true;
}

// The chains, rules and counters go with the table, so the next test's createTable starts from
// nothing.
void deleteTable() {
    runOrDie(std::string("nft delete table ") + kTable);
}

// Drops percent of the segments to and from each port, each segment on its
// own draw; counters beside, to report the share actually dropped.
void setLoss(const std::vector<std::uint16_t>& list, double percent) {
    // The flush also discards the old rules' counters, so the share dropped at the previous rate
    // has to be read before this runs.
    runOrDie(std::string("nft flush chain ") + kTable + " loss");
    const std::string set = ports(list);
    // Hundredths of a percent: 2 % gives 200, and a draw from 0 to 9999 that is below 200 drops
    // the segment. At 0 % there is no drop rule, just the counters.
    const long threshold = std::lround(percent * 100); // of 10,000
    std::ostringstream script;
    // The counting rules stand ahead of the drop rules because a dropped segment leaves the chain
    // at once; behind them they would miss it. dport matches what the client sends, sport the
    // replies.
    for (const char* way : {"dport", "sport"})
        script << "add rule " << kTable << " loss tcp " << way << " " << set << " counter\n";
    if (threshold > 0)
        for (const char* way : {"dport", "sport"})
            script << "add rule " << kTable << " loss tcp " << way << " " << set
                   << " numgen random mod 10000 < " << threshold << " counter drop\n";
    // nft applies a file as one transaction, so the counters and the drops take effect together.
    const std::string file = g_tmpDir + "/loss.nft";
    std::ofstream(file) << script.str();
    runOrDie("nft -f '" + file + "'");
}

// The switch measureDark hands to pingPongWithBlackouts. Source and destination are both matched
// to cut the link each way. A drop is silent: the ends get no reset and can notice the loss just
// by what fails to arrive. Flushing the chain brings the link back.
void setDark(bool dark) {
    if (dark)
        runOrDie(std::string("nft 'add rule ") + kTable + " dark ip saddr " + kDarkSource +
                 " drop; add rule " + kTable + " dark ip daddr " + kDarkSource + " drop'");
    else
        runOrDie(std::string("nft flush chain ") + kTable + " dark");
}

Client::Options optionsFor(Environment& env, const Path& path) {
    Client::Options o = clientOptions(env, path, 64);
    // rfind from position 0 is a prefix test. The name mptcp-3subflows given in measureLossy thus
    // selects the protocol, and a new name there has to keep the prefix.
    if (path.name.rfind("mptcp", 0) == 0)
        o.protocol = IPPROTO_MPTCP;
    return o;
}

// The download's bytes: a pseudo-random block, over and over.
const Bytes& downloadPattern() {
    // Built on first use; the language makes a concurrent first call wait, which matters because
    // the source's thread and download may both get here first. The fixed seed gives sender and
    // receiver the same 1 MiB.
    static const Bytes block = [] {
        Bytes bytes(1u << 20);
        std::mt19937 random(20261218);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return block;
}

// Serves one download on port: accepts one connection, writes total bytes of
// the pattern, ends its side and waits for the other end to close.
class DownloadSource {
  public:
    // Listening begins before the constructor returns, so a connection made right afterwards waits
    // in the backlog instead of being refused. The thread starts last, when the members it reads
    // are set.
    DownloadSource(std::uint16_t port, std::size_t total) : total(total) {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The runs of measureSlow bind the same port in turn; without this, a connection of the
        // last run still in TIME_WAIT could make bind fail.
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, 4) != 0)
            die("the download source cannot listen on port " + std::to_string(port));
        thread = std::thread([this] { serve(); });
    }

    ~DownloadSource() {
        // Set before the join, or the thread could go on waiting for a client that does not come.
        // The listening socket is closed after the join, as the thread may use it until then.
        stop = true;
        thread.join();
        ::close(listenFd);
    }

  private:
    bool ready(int fd, short events) { return readyUnlessStopped(fd, events, stop); }

    void serve() {
        if (!ready(listenFd, POLLIN))
            return;
        // Non-blocking, so that a slow receiver keeps the thread waiting in ready, where it
        // notices stop, and not inside send.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const Bytes& block = downloadPattern();
        std::size_t sent = 0;
        while (sent < total && ready(fd, POLLOUT)) {
            const std::size_t at = sent % block.size();
            // A send ends at the block's end or at the total, whichever is nearer. With 1,048,000
            // bytes sent, 576 are left of the 1,048,576-byte block, so at most 576 go out and the
            // next send starts at the block's beginning.
            const std::size_t n = std::min(block.size() - at, total - sent);
            const ssize_t m = ::send(fd, block.data() + at, n, MSG_NOSIGNAL);
            // A full buffer or an interrupted call goes back to ready for another try; other
            // errors end the sending. After a partial send the position in the block follows from
            // sent.
            if (m < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (m > 0)
                sent += static_cast<std::size_t>(m);
        }
        ::shutdown(fd, SHUT_WR);
        char byte;
        while (ready(fd, POLLIN) && ::recv(fd, &byte, 1, 0) != 0 && errno != ECONNRESET) {
        }
        ::close(fd);
    }

    std::size_t total;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Connects to port and reads total bytes, each compared with the pattern;
// the seconds from the connect to the last byte.
double download(std::uint16_t port, std::size_t total, Clock::duration limit,
                const std::string& what) {
    // The time includes the connection's set-up and the comparison of the bytes, alike for runs
    // with one link and with two.
    const auto start = Clock::now();
    const auto deadline = start + limit;
    const int fd = connectLoopback(port);
    if (fd < 0)
        die(what + ": cannot connect to braid-connect");
    const Bytes& block = downloadPattern();
    std::vector<std::uint8_t> buffer(1u << 18);
    std::size_t got = 0;
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        // Worked out anew on each pass, so the limit covers the whole download and a trickle of
        // bytes cannot stretch it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            die(what + ": " + std::to_string(got) + " of " + std::to_string(total) +
                " bytes in time");
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero is an early end of the stream and a negative value an error; either way bytes are
        // missing, since got is still below total.
        if (n <= 0)
            die(what + ": the connection ended after " + std::to_string(got) + " bytes");
        // One read may straddle the end of the block, so it is compared in spans. With got at
        // 1,048,000 and 2,000 bytes read, the first span is 576 bytes from block offset 1,048,000
        // and the second 1,424 from offset 0.
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const std::size_t at = (got + done) % block.size();
            const std::size_t span =
                std::min(block.size() - at, static_cast<std::size_t>(n) - done);
            // The offset reported is the start of the span, not the first byte that differs.
            if (std::memcmp(buffer.data() + done, block.data() + at, span) != 0)
                die(what + ": the bytes at offset " + std::to_string(got + done) + " differ");
            done += span;
        }
        got += static_cast<std::size_t>(n);
    }
    const double elapsed = seconds(Clock::now() - start);
    ::close(fd);
    return elapsed;
}

// Bytes the slow link's class has passed so far.
double shapedBytes() {
    // The class id is the one measureSlow creates, and the two have to change together. From "Sent
    // 1234 bytes" the result is 1234; without such a figure it is 0.
    const std::string listing = outputOf("tc -s class show dev lo classid 1:20");
    const auto at = listing.find("Sent ");
    return at == std::string::npos ? 0 : std::stod(listing.substr(at + 5));
}

// Counts lines, not occurrences: a line holding the word twice adds 1. A log that cannot be opened
// gives 0.
int countLines(const std::string& path, const std::string& word) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(word) != std::string::npos;
    return n;
}

} // namespace

void measureLossy(Environment& env) {
    MptcpEcho mptcp;
    // Copies, so the rename, filter and rotation below leave env.paths alone. Because of the
    // rename, --paths selects the two-hop chain for this test as tcp-2hop.
    std::vector<Path> paths = {env.paths[TwoHop], env.paths[Braid], env.paths[Braid3]};
    paths[0].name = "tcp-2hop";
    const bool multipath = mptcp.start(INADDR_LOOPBACK);
    if (multipath) {
        // Two subflows beyond the first make the three awaited below, one for each address in
        // kSubflowSources. Addresses announced by the peer are not taken up.
        runOrDie("ip mptcp limits set subflow 2 add_addr_accepted 0");
        for (const char* source : kSubflowSources)
            runOrDie(std::string("ip mptcp endpoint add ") + source + " dev lo subflow");
        paths.push_back({Direct, "mptcp-3subflows", mptcp.port, false, 1, {}, -1});
    } else
        g_lossyNote =
            "MPTCP is not available in this kernel (socket: " + std::string(std::strerror(errno)) +
            "); its row is missing.";
    // The stored list has a comma at both ends, so a search for ",braid," does not hit
    // "braid-3links". Without --paths nothing is removed.
    if (!g_settings.paths.empty())
        paths.erase(std::remove_if(paths.begin(), paths.end(),
                                   [](const Path& path) {
                                       return g_settings.paths.find("," + path.name + ",") ==
                                              std::string::npos;
                                   }),
                    paths.end());
    if (paths.empty())
        return; // --paths named none of this test's
    // braid and braid-3links enter through the same HAProxy port, which is listed once. These are
    // the ports the clients connect to, so the legs behind the first relay run without loss.
    std::vector<std::uint16_t> lossPorts;
    for (const Path& path : paths)
        if (std::find(lossPorts.begin(), lossPorts.end(), path.port) == lossPorts.end())
            lossPorts.push_back(path.port);
    std::string why;
    if (!createTable(why)) {
        g_lossyNote = "skipped: " + why;
        std::cerr << "braid-bench: the lossy test is " << g_lossyNote << "\n";
        return;
    }
    // lossyReport repeats these counts in its text and has to follow a change here.
    const std::uint64_t count = g_settings.smoke ? 100 : 3000;
    const auto cap = std::chrono::seconds(g_settings.smoke ? 10 : 90);
    int turn = 0;
    for (double percent : g_settings.lossRates) {
        setLoss(lossPorts, percent);
        // Each turn rotates the order the last one left, so the shifts add up. Four paths A B C D
        // over four rates start with A, B, D and then C, and each goes first once.
        std::rotate(paths.begin(), paths.begin() + (turn++ % static_cast<int>(paths.size())),
                    paths.end());
        for (const Path& path : paths) {
            const std::string what =
                "round trips on " + path.name + " at " + fmt(percent, 0) + " % loss";
            std::cerr << "." << std::flush;
            // A new client for each path and rate, connected with the loss already on: the
            // handshake passes through it too, and no congestion window carries over from the
            // previous rate.
            Client client(optionsFor(env, path));
            connectOrDie(client, what);
            // Warm-up, and time for the multipath subflows to join.
            pingPong(client, what, 10, Clock::now());
            if (path.name.rfind("mptcp", 0) == 0) {
                // Subflows join after the first connection is up, and loss can delay them. A
                // connection still short of three after two seconds is measured all the same, with
                // a note under the table.
                const auto until = Clock::now() + std::chrono::seconds(2);
                while (subflowsTo(path.port) < 3 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int subflows = subflowsTo(path.port);
                if (subflows != 3)
                    g_lossyNote = "the MPTCP connection had " + std::to_string(subflows) +
                                  " subflows instead of 3.";
            }
            g_lossy.push_back(
                {path.name, percent, pingPong(client, what, count, Clock::now() + cap)});
            finishOrDie(client, path, what);
            checkBudget();
        }
        // Read after the rate's last path and before the next setLoss, whose flush would discard
        // the counters.
        g_lossShares.push_back({percent, droppedShare({std::string(kTable) + " loss"})});
    }
    deleteTable();
    if (multipath)
        runOrDie("ip mptcp endpoint flush");
}

void measureDark(Environment& env) {
    std::string why;
    if (!createTable(why)) {
        g_darkNote = "skipped: " + why;
        std::cerr << "braid-bench: the dark-link test is " << g_darkNote << "\n";
        return;
    }
    const bool smoke = g_settings.smoke;
    // In the full run the link is dark from 1 to 3, 6 to 8 and 11 to 13 s, and 15.5 s ends before
    // a fourth span at 16. The smoke run has one, from 1 to 1.8 s. lossyReport's text repeats
    // these times.
    const auto period = std::chrono::milliseconds(smoke ? 2000 : 5000);
    const auto darkFor = std::chrono::milliseconds(smoke ? 800 : 2000);
    const auto runFor = smoke ? std::chrono::milliseconds(2500) : std::chrono::milliseconds(15500);
    // The clean figure the dark run is held to: the same session shape, no
    // rule on.
    {
        Path path = env.paths[Braid3];
        Client::Options o = optionsFor(env, path);
        // The same source address as in the dark runs, so the blackouts are what differs between
        // the two figures.
        o.sources = {kDarkSource};
        Client client(o);
        connectOrDie(client, "round trips on braid-3links without a dark link");
        pingPong(client, "warm-up", 50, Clock::now());
        g_cleanDark = pingPong(client, "round trips on braid-3links without a dark link",
                               smoke ? 200 : 5000, Clock::now() + std::chrono::seconds(30));
        finishOrDie(client, path, "the clean round trips");
    }
    // These two run whatever --paths says. lossyReport picks the run to judge by the name
    // braid-3links.
    std::vector<Path> paths = {env.paths[Braid3], env.paths[TwoHop]};
    paths[1].name = "tcp-2hop";
    for (const Path& path : paths) {
        const std::string what = "round trips on " + path.name + " with a link going dark";
        std::cerr << "." << std::flush;
        Client::Options o = optionsFor(env, path);
        o.sources = {kDarkSource};
        Client client(o);
        connectOrDie(client, what);
        pingPong(client, what, 50, Clock::now());
        // Dark from 1 s into each period for darkFor.
        DarkRun run{path.name, {}, 0};
        run.us = pingPongWithBlackouts(client, what,
                                       {runFor, std::chrono::seconds(1), period, darkFor, setDark},
                                       run.darkSpans);
        g_dark.push_back(std::move(run));
        finishOrDie(client, path, what);
        checkBudget();
    }
    deleteTable();
}

void measureSlow(Environment& env) {
    const std::string connectPath = besideBraid("braid-connect"),
                      forwardPath = besideBraid("braid-forward");
    // Checked before traffic control is touched, so a skip here leaves nothing to undo.
    for (const std::string& program : {connectPath, forwardPath})
        if (::access(program.c_str(), X_OK) != 0) {
            g_slowNote = "skipped: " + program + " not found";
            std::cerr << "braid-bench: the slow-link test is " << g_slowNote << "\n";
            return;
        }
    const std::size_t total = g_settings.smoke ? (8u << 20) : (200u << 20);
    const auto limit = std::chrono::seconds(g_settings.smoke ? 60 : 300);
    // The slow link's segments, both ways, through a 2 Mbit/s class; the
    // rest of the loopback's traffic bypasses the shaping.
    std::string why;
    // HTB without a default class passes unclassified packets straight through, which keeps the
    // rest of the loopback fast. This first command also shows whether HTB is to be had; the later
    // ones end the run if they fail.
    if (!runChecked("tc qdisc add dev lo root handle 1: htb", why)) {
        g_slowNote = "skipped: " + why;
        std::cerr << "braid-bench: the slow-link test is " << g_slowNote << "\n";
        return;
    }
    // The source listens only while a download runs: braid-forward connects
    // to it for each session, and nothing else may.
    const std::uint16_t sourcePort = freePort();
    // One braid-forward serves the runs in turn and is stopped at the end, while braid-connect
    // starts anew for each.
    pid_t forward = -1;
    const std::uint16_t forwardPort = startForward(forwardPath, sourcePort, forward);
    // With rate and ceiling equal, the class cannot borrow bandwidth beyond its own.
    runOrDie("tc class add dev lo parent 1: classid 1:20 htb rate " + g_settings.slowRate +
             " ceil " + g_settings.slowRate);
    // On the loopback both directions leave through the same qdisc. Segments to and from the slow
    // address land in one class, so the two directions share the one rate.
    for (const char* way : {"dst", "src"})
        runOrDie(std::string("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip ") +
                 way + " " + kSlowSource + "/32 flowid 1:20");
    const std::string front = "127.0.0.1:" + std::to_string(env.paths[Braid].port);
    // The full order is symmetric: fast runs first and fourth, fast+slow second and third, both at
    // a mean position of 2.5, so a steady drift of the machine weighs on both alike.
    const std::vector<std::string> order =
        g_settings.smoke ? std::vector<std::string>{"fast", "fast+slow"}
                         : std::vector<std::string>{"fast", "fast+slow", "fast+slow", "fast"};
    int number = 0;
    for (const std::string& links : order) {
        std::cerr << "." << std::flush;
        const std::string name = "braid-connect-slow-" + std::to_string(++number);
        pid_t pid = -1;
        const std::uint16_t listen = startListener(
            name,
            [&](std::uint16_t port) {
                std::vector<std::string> args = {connectPath,
                                                 "--listen",
                                                 std::to_string(port),
                                                 "--app-port",
                                                 std::to_string(forwardPort),
                                                 "--link",
                                                 front,
                                                 "--bind",
                                                 kFastSource};
                // Both links lead to the same front and differ in their source address, which is
                // what the tc filters go by.
                if (links == "fast+slow")
                    for (const char* arg : {"--link", front.c_str(), "--bind", kSlowSource})
                        args.push_back(arg);
                return args;
            },
            "listening on", pid);
        const std::string log = g_tmpDir + "/" + name + ".log";
        SlowRun run{links, 0, total, 0, 0};
        // The class counts on from run to run, so this reading is subtracted later: 300,000 before
        // and 900,000 after make 600,000 bytes for the run.
        const double shaped = shapedBytes();
        {
            // The inner scope ends the source and frees its port before the next run binds it
            // again.
            DownloadSource source(sourcePort, total);
            run.seconds = download(listen, total, limit, "download over " + links);
        }
        run.slowLinkBytes = shapedBytes() - shaped;
        stopChild(pid);
        run.linkDrops = countLines(log, " down: ");
        // Without a second link up, this would be another fast run under the wrong label.
        if (links == "fast+slow" && countLines(log, ") up") < 2)
            die("the download over " + links + " ran without its second link (log: " + log + ")");
        g_slow.push_back(run);
        truncateBraidLogs();
        checkBudget();
    }
    runOrDie("tc qdisc del dev lo root");
    stopChild(forward);
}

std::string lossyReport() {
    std::ostringstream out;
    // Comparing doubles for equality works because the stored rates are copies of the ones in
    // g_settings.lossRates that are looked up here. A pair that was not measured gives nullptr.
    auto find = [](const std::string& path, double percent) -> const LatencyRun* {
        for (const auto& run : g_lossy)
            if (run.path == path && run.lossPercent == percent)
                return &run;
        return nullptr;
    };
    auto verdict = [](bool met) { return met ? "met" : "**missed**"; };
    if (g_lossy.empty() && !g_lossyNote.empty())
        out << "\n## Lossy links\n\nThe test was " << g_lossyNote << ".\n";
    if (g_dark.empty() && !g_darkNote.empty())
        out << "\n## A link that goes dark\n\nThe test was " << g_darkNote << ".\n";
    if (!g_lossy.empty()) {
        out << "\n## Lossy links\n\n"
            << "64 B round trips, up to " << (g_settings.smoke ? 100 : 3000)
            << " per path, in a private network namespace whose loopback drops a share of the "
               "segments between the client and its first relay (HAProxy; for MPTCP the echo "
               "server), each way, each segment on its own draw (nftables `numgen random`). "
               "tcp-2hop: one TCP connection through the two-HAProxy chain; braid: one session "
               "over one or three links through HAProxy; mptcp-3subflows: the kernel's "
               "multipath TCP, three subflows, default scheduler, straight to an echo server.\n\n"
            << "| path | loss | round trips | p50 | p99 | p99.9 | max |\n"
            << "|---|---|---|---|---|---|---|\n";
        // The runs were stored in rotated order; sorted names bring a path's rates together, in
        // the order of --loss.
        std::vector<std::string> names;
        for (const auto& run : g_lossy)
            if (std::find(names.begin(), names.end(), run.path) == names.end())
                names.push_back(run.path);
        std::sort(names.begin(), names.end());
        for (const auto& name : names)
            for (double percent : g_settings.lossRates)
                if (const LatencyRun* run = find(name, percent))
                    out << "| " << name << " | " << fmt(percent, 0) << " % | " << run->us.size()
                        << " | " << ms(percentile(run->us, 0.5)) << " | "
                        << ms(percentile(run->us, 0.99)) << " | " << ms(percentile(run->us, 0.999))
                        << " | " << ms(maximum(run->us)) << " |\n";
        out << "\nSegments dropped, as counted by the rules:";
        for (const auto& share : g_lossShares)
            out << " " << fmt(share.observed, 2) << " % at " << fmt(share.percent, 0) << " %;";
        out << "\n";
        if (!g_lossyNote.empty())
            out << "\n" << g_lossyNote << "\n";
        // Null when 0 is not among the rates. There is then no baseline, and the target table has
        // a heading but no rows.
        const LatencyRun* clean = find("braid-3links", 0);
        out << "\n| target | measured | |\n|---|---|---|\n";
        for (double percent : g_settings.lossRates) {
            const LatencyRun* lossy = find("braid-3links", percent);
            // Of the rates 0, 1, 2 and 5, this judges 2 and 5.
            if (percent < 1.5 || !clean || !lossy)
                continue;
            // With a clean p99 of 200 µs, a lossy one of 290 gives 1.45 and meets the target,
            // while 320 gives 1.6 and misses it.
            const double p99 = percentile(lossy->us, 0.99) / percentile(clean->us, 0.99);
            const double p999 = percentile(lossy->us, 0.999) / percentile(clean->us, 0.999);
            out << "| braid-3links at " << fmt(percent, 0)
                << " % loss: p99 ≤ 1.5× its p99 at 0 % | " << fmt(p99) << "× | "
                << verdict(p99 <= 1.5) << " |\n"
                << "| braid-3links at " << fmt(percent, 0)
                << " % loss: p99.9 ≤ 2× its p99.9 at 0 % | " << fmt(p999) << "× | "
                << verdict(p999 <= 2) << " |\n";
        }
    }
    if (!g_dark.empty()) {
        // measureDark takes the clean samples before its first dark run, so rows in g_dark mean
        // that g_cleanDark was measured.
        const double cleanP999 = percentile(g_cleanDark, 0.999);
        out << "\n## A link that goes dark\n\n"
            << "64 B round trips for " << (g_settings.smoke ? "2.5" : "15.5")
            << " s while one link (its own source address) drops everything each way for "
            << (g_settings.smoke ? "0.8 s in every 2 s" : "2 s in every 5 s")
            << "; braid-3links: one of its three links goes dark; tcp-2hop: its only "
               "connection does. Clean: braid-3links with no rule on, "
            << g_cleanDark.size() << " round trips, p99.9 " << ms(cleanP999) << ".\n\n"
            << "| path | dark spans | round trips | p50 | p99 | p99.9 | longest stall |\n"
            << "|---|---|---|---|---|---|---|\n";
        for (const auto& run : g_dark)
            out << "| " << run.path << " | " << run.darkSpans << " | " << run.us.size() << " | "
                << ms(percentile(run.us, 0.5)) << " | " << ms(percentile(run.us, 0.99)) << " | "
                << ms(percentile(run.us, 0.999)) << " | " << ms(maximum(run.us)) << " |\n";
        for (const auto& run : g_dark)
            if (run.path == "braid-3links") {
                const double ratio = percentile(run.us, 0.999) / cleanP999;
                // From microseconds to milliseconds: a slowest round trip of 48,000 µs is a stall
                // of 48 ms and meets the target.
                const double stall = maximum(run.us) / 1000;
                out << "\n| target | measured | |\n|---|---|---|\n"
                    << "| p99.9 ≤ 2× the clean p99.9 | " << fmt(ratio) << "× | "
                    << verdict(ratio <= 2) << " |\n"
                    << "| no stall longer than 50 ms | " << fmt(stall, 1) << " ms | "
                    << verdict(stall <= 50) << " |\n";
            }
    }
    if (!g_slow.empty() || !g_slowNote.empty()) {
        out << "\n## A slow link beside a fast one\n\n";
        // Returning here works because this is the last section; one added below would be lost
        // whenever the slow test was skipped.
        if (g_slow.empty())
            return out.str() + "The test was " + g_slowNote + ".\n";
        out << "A download of " << g_slow.front().bytes / (1u << 20)
            << " MiB from a server behind braid-forward to a client of braid-connect, over one "
               "fast link alone and over the fast link and one capped at "
            << g_settings.slowRate
            << " (HTB on the namespace's loopback, both ways), in alternating order.\n\n"
            << "| links | seconds | MB/s | bytes through the slow link's class | links lost "
               "(braid-connect's down lines) |\n"
            << "|---|---|---|---|---|\n";
        double fast = 0, both = 0;
        int fastRuns = 0, bothRuns = 0;
        for (const auto& run : g_slow) {
            // Decimal megabytes, though the size above is in MiB: 209,715,200 bytes in 20 s make
            // 10.5 MB/s.
            const double rate = static_cast<double>(run.bytes) / 1e6 / run.seconds;
            out << "| " << run.links << " | " << fmt(run.seconds) << " | " << fmt(rate, 1) << " | "
                << fmt(run.slowLinkBytes / 1024, 0) << " KiB | " << run.linkDrops << " |\n";
            (run.links == "fast" ? fast : both) += rate;
            ++(run.links == "fast" ? fastRuns : bothRuns);
        }
        // Runs of 100 and 110 MB/s alone average 105, and 96 and 100 with both links average 98, a
        // ratio of 0.93 that meets the target. Both orders in measureSlow hold both kinds, so
        // neither count is 0.
        const double ratio = (both / bothRuns) / (fast / fastRuns);
        out << "\n| target | measured | |\n|---|---|---|\n"
            << "| fast + slow ≥ 0.9× the fast link alone (mean MB/s) | " << fmt(ratio) << "× | "
            << verdict(ratio >= 0.9) << " |\n";
    }
    return out.str();
}

bool writeLatencyCsv(const std::string& path) {
    // Returns before the file is opened, so no empty CSV appears; main then leaves out the lossy
    // plot.
    if (g_lossy.empty())
        return false;
    std::ofstream out(path);
    out << "path,loss_percent,rtt_us\n";
    for (const auto& run : g_lossy)
        for (double us : run.us)
            out << run.path << "," << run.lossPercent << "," << us << "\n";
    return static_cast<bool>(out);
}

} // namespace bench
