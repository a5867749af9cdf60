// The two delayed paths between the client's and the server's namespaces.
#include "delay_network.h"

#include "netns.h"
#include "processes.h"
#include "report.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// This table, in the client's namespace, holds four chains: loss and dark, each on the input and
// output hooks. The constructor creates it, setLoss and setDark refill their own pair of chains,
// observedLoss reads the loss pair, and the destructor deletes it.
const char* const kTable = "inet braid_bench_delay";

// The names a run gave its namespaces, removed at exit if the run ends
// before they were given up (a failure while building).
std::vector<std::string> g_namespaceNames;

// Clearing the list makes a second call do nothing, so forgetNames, the destructor and the exit
// handler can each call it. A failed removal is only reported, and the loop goes on to the next
// name.
void removeNamespaceNames() {
    std::string why;
    for (const std::string& name : g_namespaceNames)
        if (!runChecked("ip netns del " + name, why))
            std::fprintf(stderr, "braid-bench: %s\n", why.c_str());
    g_namespaceNames.clear();
}

int openNamespace(const std::string& name) {
    // The open descriptor keeps the namespace alive after its name is removed. O_CLOEXEC keeps
    // started programs from holding it too.
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open the network namespace " + name);
    return fd;
}

// The routing table of the path at index, in the client's namespace.
std::string routeTable(std::size_t index) {
    // Path 0 gets table 100, path 1 table 101. The constructor and the destructor must get the
    // same number for an index, or the rule would not be found for deletion.
    return std::to_string(100 + index);
}

} // namespace

bool DelayNetwork::available(std::string& why) {
    if (!inPrivateNetwork()) {
        why = "needs root (network namespaces)";
        return false;
    }
    for (const char* tool : {"vde_switch", "wirefilter"})
        if (!toolFound(tool)) {
            why = std::string("needs ") + tool + " (Debian's vde-switch and vde-wirefilter)";
            return false;
        }
    return true;
}

// The order matters: ip -n and ip netns exec need the names, so all links and wire processes are
// set up before forgetNames. The nftables chains come last, because setLoss writes its rules from
// the finished info.
DelayNetwork::DelayNetwork(const std::vector<PathShape>& shapes) {
    const std::string tag = std::to_string(::getpid());
    wireName = "braid-bench-wire-" + tag;
    serverName = "braid-bench-server-" + tag;
    socketDir = g_tmpDir + "/vde";
    // Being static, this registers the handler once per process, however many networks are built.
    static const bool atExit = std::atexit(removeNamespaceNames) == 0;
    if (!atExit)
        die("cannot register the namespaces' removal at exit");
    // Recorded before the namespaces are made, so that a failure between the two adds still
    // removes the first one at exit.
    g_namespaceNames = {wireName, serverName};
    runOrDie("ip netns add " + wireName);
    runOrDie("ip netns add " + serverName);
    runOrDie("mkdir -p '" + socketDir + "'");
    clientFd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    serverFd = openNamespace(serverName);
    const std::string w = "ip -n " + wireName + " ", s = "ip -n " + serverName + " ";
    runOrDie(s + "link set lo up");
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        PathInfo path{shapes[i], "c" + n, "10.77." + n + ".1", "10.77." + n + ".2"};
        runOrDie("ip link add " + path.clientInterface + " type veth peer name w" + n + "c netns " +
                 wireName);
        runOrDie(w + "link add w" + n + "s type veth peer name s" + n + " netns " + serverName);
        runOrDie("ip addr add " + path.clientAddress + "/24 dev " + path.clientInterface);
        runOrDie("ip link set " + path.clientInterface + " up");
        // What leaves from the path's address takes the path, whatever its
        // destination (a multipath subflow to the first path's server address).
        runOrDie("ip route add default dev " + path.clientInterface + " table " + routeTable(i));
        // The path's table is consulted only through this rule. Unlike the route, the rule does
        // not vanish with the interface, so the destructor deletes it.
        runOrDie("ip rule add from " + path.clientAddress + " lookup " + routeTable(i));
        runOrDie(s + "addr add " + path.serverAddress + "/24 dev s" + n);
        runOrDie(s + "link set s" + n + " up");
        // On each side a bridge joins the tap to the wire's end of the veth pair: for path 0, b1c
        // holds t1c and w1c, b1s holds t1s and w1s. The taps must exist before startWire, whose
        // programs are given them by name.
        for (const char* side : {"c", "s"}) {
            const std::string tap = "t" + n + side, bridge = "b" + n + side;
            runOrDie(w + "tuntap add dev " + tap + " mode tap");
            runOrDie(w + "link add " + bridge + " type bridge");
            for (const std::string& port : {tap, "w" + n + side})
                runOrDie(w + "link set " + port + " master " + bridge + " up");
            runOrDie(w + "link set " + bridge + " up");
        }
        startWire(path, i);
        info.push_back(path);
    }
    // The processes hold the namespaces from here on.
    forgetNames();
    std::string why;
    if (!runChecked(std::string("nft add table ") + kTable, why))
        die(why);
    std::ostringstream script;
    // The lower priority runs first, so the loss chains (0) count a packet before the dark chains
    // (1) can drop it. Accepting in one chain still lets the next one on the same hook drop the
    // packet.
    for (const char* hook : {"input", "output"})
        for (const char* chain : {"loss", "dark"})
            script << "add chain " << kTable << " " << chain << "_" << hook
                   << " { type filter hook " << hook << " priority " << (chain[0] == 'l' ? 0 : 1)
                   << "; policy accept; }\n";
    const std::string file = g_tmpDir + "/delay.nft";
    std::ofstream(file) << script.str();
    runOrDie("nft -f '" + file + "'");
    setLoss(0);
}

void DelayNetwork::startWire(const PathInfo& path, std::size_t index) {
    // The read end of a pipe this object keeps open: both programs read
    // commands from their standard input and end at its end.
    int fds[2];
    // Without O_CLOEXEC the programs would inherit the write end and never see the end of their
    // own input.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe");
    const std::string n = std::to_string(index + 1);
    const std::string hub = socketDir + "/" + n;
    // wirefilter takes whole milliseconds, each way: half the round trip.
    const std::string half = std::to_string(std::lround(path.shape.rttMs / 2));
    // A round trip of 60 ms with 10 ms of jitter gives "30+5". Halves round away from zero, so 25
    // ms becomes 13 each way, 26 in all.
    const std::string delay =
        path.shape.jitterMs > 0 ? half + "+" + std::to_string(std::lround(path.shape.jitterMs / 2))
                                : half;
    Child& sw = spawn("vde-hub-" + path.shape.name,
                      {"/usr/bin/ip", "netns", "exec", wireName, "vde_switch", "--hub", "--tap",
                       "t" + n + "c", "--sock", hub},
                      nullptr, fds[0]);
    wirePids.push_back(sw.pid);
    // Waits up to about 2 s for the hub's control socket, which wirefilter needs in order to
    // connect.
    for (int i = 0; i < 100 && ::access((hub + "/ctl").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::access((hub + "/ctl").c_str(), F_OK) != 0)
        die("vde_switch did not create " + hub);
    Child& filter = spawn("wirefilter-" + path.shape.name,
                          {"/usr/bin/ip", "netns", "exec", wireName, "wirefilter", "-v",
                           hub + ":tap://t" + n + "s", "-d", delay},
                          nullptr, fds[0]);
    wirePids.push_back(filter.pid);
    ::close(fds[0]);
    holdFds.push_back(fds[1]);
    if (!awaitLog(filter, "starting"))
        die("wirefilter did not start on path " + path.shape.name);
}

// From here the wire processes keep the wire namespace alive, and serverFd the server's.
void DelayNetwork::forgetNames() {
    removeNamespaceNames();
}

// Failures are printed rather than fatal, so that the remaining steps still run.
DelayNetwork::~DelayNetwork() {
    std::string why;
    if (!runChecked(std::string("nft delete table ") + kTable, why))
        std::fprintf(stderr, "braid-bench: %s\n", why.c_str());
    for (pid_t pid : wirePids)
        stopChild(pid);
    for (std::size_t i = 0; i < info.size(); ++i)
        if (!runChecked("ip rule del from " + info[i].clientAddress + " lookup " + routeTable(i),
                        why))
            std::fprintf(stderr, "braid-bench: %s\n", why.c_str());
    for (int fd : holdFds)
        ::close(fd);
    for (int fd : {serverFd, clientFd})
        if (fd >= 0)
            ::close(fd);
    // The veths' client ends go with their peers' namespace.
    removeNamespaceNames();
}

void DelayNetwork::inServer(const std::function<void()>& work) {
    // setns moves only the calling thread. Sockets opened by work stay in the server namespace
    // after the thread returns.
    if (::setns(serverFd, CLONE_NEWNET) != 0)
        die("cannot enter the server namespace");
    work();
    if (::setns(clientFd, CLONE_NEWNET) != 0)
        die("cannot return to the client namespace");
}

void DelayNetwork::setLoss(double percent) {
    // A loss of 0.5 % gives 50, and numgen draws 0 to 9999, so 50 values in 10,000 drop the
    // packet. Anything that rounds to 0 adds no drop rule.
    const long threshold = std::lround(percent * 100); // of 10,000
    std::ostringstream script;
    for (const char* hook : {"input", "output"}) {
        // The flush and the new rules go in one nft file, applied as a single transaction, so no
        // packet passes between old and new rules. The old counters go with the old rules, so
        // observedLoss starts afresh at each call.
        script << "flush chain " << kTable << " loss_" << hook << "\n";
        const char* way = hook[0] == 'i' ? "iifname" : "oifname";
        for (const PathInfo& path : info) {
            // This rule counts every packet of the path, and the next one only those it drops.
            script << "add rule " << kTable << " loss_" << hook << " " << way << " \""
                   << path.clientInterface << "\" counter\n";
            if (threshold > 0)
                script << "add rule " << kTable << " loss_" << hook << " " << way << " \""
                       << path.clientInterface << "\" numgen random mod 10000 < " << threshold
                       << " counter drop\n";
        }
    }
    const std::string file = g_tmpDir + "/delay-loss.nft";
    std::ofstream(file) << script.str();
    runOrDie("nft -f '" + file + "'");
}

void DelayNetwork::setDark(std::size_t index, bool dark) {
    std::ostringstream script;
    for (const char* hook : {"input", "output"}) {
        // The flush covers both dark chains whatever the index, so at most one path is dark at a
        // time: darkening path 1 lifts a blackout of path 0.
        script << "flush chain " << kTable << " dark_" << hook << "\n";
        if (dark)
            script << "add rule " << kTable << " dark_" << hook << " "
                   << (hook[0] == 'i' ? "iifname" : "oifname") << " \""
                   << info.at(index).clientInterface << "\" drop\n";
    }
    const std::string file = g_tmpDir + "/delay-dark.nft";
    std::ofstream(file) << script.str();
    runOrDie("nft -f '" + file + "'");
}

// Packets dropped on the output hook never reach the interface and are not counted here, while
// those dropped on input already have been.
std::uint64_t DelayNetwork::wireBytes(std::size_t index) const {
    std::ifstream in("/proc/self/net/dev");
    // The colon is part of the name as read, so "c1:" does not match "c10:".
    const std::string wanted = info.at(index).clientInterface + ":";
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != wanted)
            continue;
        // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes ...
        std::uint64_t value = 0, rx = 0, tx = 0;
        fields >> rx;
        // Skips the seven other receive fields, so that the next value read is the bytes sent.
        for (int i = 0; i < 7; ++i)
            fields >> value;
        fields >> tx;
        return rx + tx;
    }
    die("no interface " + info.at(index).clientInterface + " in /proc/self/net/dev");
}

// One figure for all paths and both directions together, since the last setLoss.
double DelayNetwork::observedLoss() const {
    return droppedShare(
        {std::string(kTable) + " loss_input", std::string(kTable) + " loss_output"});
}

} // namespace bench
