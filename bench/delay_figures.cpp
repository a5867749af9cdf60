// Round trips, wire bytes and stalls over two paths with delay.
#include "delay_figures.h"

#include "client.h"
#include "delay_network.h"
#include "mptcp_echo.h"
#include "netns.h"
#include "processes.h"
#include "report.h"
#include "round_trips.h"
#include "samples.h"
#include "settings.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// One way of carrying the conversation: the paths its connections take, in
// the order of its links.
struct ModeShape {
    DelayMode mode;
    std::string name;
    std::vector<std::size_t> paths; // indexes into the network's paths
    bool tunnel;
    int protocol = 0; // IPPROTO_MPTCP: one multipath connection
};

// The order here is the order of measuring and of the report's rows. The names tie the recorded
// runs to their mode in delayReport(), so they must be distinct.
const std::vector<ModeShape>& modes() {
    static const std::vector<ModeShape> table = {
        {DelayMode::OneTcp, "tcp-wifi", {0}, false},
        {DelayMode::FullRedundancy, "braid-full", {0, 1}, true},
        {DelayMode::Mptcp, "mptcp-2subflows", {0, 1}, false, IPPROTO_MPTCP},
    };
    return table;
}

// Holds the configured and the measured figures side by side, because the report prints both.
struct PathRtt {
    std::string name;
    double rttMs = 0, jitterMs = 0; // what the wire was set to
    std::vector<double> us;         // round trips measured at setup
};

// One mode at one loss rate; mode holds the name from modes().
struct DelayRun {
    std::string mode;
    double lossPercent = 0;
    std::vector<double> us;
    std::vector<double> wirePerPayload; // per path: bytes on its interface ÷ payload bytes
};

// One mode with the first path going dark; spans is filled in by pingPongWithBlackouts().
struct StallRun {
    std::string mode;
    int spans = 0;
    std::vector<double> us;
};

// Results collected by measureDelay() and its helpers and printed by delayReport(). They are only
// appended to, so a second measurement would add rows to the first.
std::vector<PathRtt> g_pathRtts;
std::vector<DelayRun> g_delayRuns;
std::vector<std::pair<double, double>> g_delayLoss; // set, observed
std::vector<StallRun> g_stalls;
// Either the reason for skipping the test or a remark about MPTCP. A later remark replaces an
// earlier one.
std::string g_delayNote;

// The programs of the server's side, started in its namespace.
struct Servers {
    AppPorts app;
    // oneHop is HAProxy in front of the application's plain port; front is HAProxy in front of
    // braid. Plain TCP uses the first, the tunnel the second.
    std::uint16_t oneHop = 0, front = 0;
    std::vector<pid_t> pids;
    MptcpEcho mptcp;
    bool multipath = false; // the echo server over MPTCP listens
};

// The kernel's multipath TCP: the server accepts a second subflow, the
// client opens it from its address on each further path.
bool startMultipath(Servers& servers, DelayNetwork& net) {
    // Limits and endpoints belong to a network namespace, so the limit is set here for the client
    // and again inside the server's.
    const std::size_t subflows = net.paths().size();
    runOrDie("ip mptcp limits set subflow " + std::to_string(subflows) + " add_addr_accepted 0");
    // Starts at 1 because the client binds its connection to the address of path 0 itself; only
    // the further paths need an endpoint for the kernel to open a subflow from.
    for (std::size_t i = 1; i < net.paths().size(); ++i)
        runOrDie("ip mptcp endpoint add " + net.paths()[i].clientAddress + " dev " +
                 net.paths()[i].clientInterface + " subflow");
    bool listening = false;
    // The result comes back through the captured reference, so this relies on the function having
    // run by the time inServer() returns.
    net.inServer([&] {
        runOrDie("ip mptcp limits set subflow " + std::to_string(subflows) +
                 " add_addr_accepted 0");
        listening = servers.mptcp.start(INADDR_ANY);
    });
    return listening;
}

// The order follows the ports: HAProxy needs the application's plain port, and the front HAProxy
// needs the port braid reports. Both proxies listen on all addresses because clients arrive at
// each path's own address, not on loopback.
void startServers(Servers& servers, DelayNetwork& net) {
    net.inServer([&] {
        servers.app = startApp();
        // startApp() hands back only ports, so the process is taken from the end of g_children.
        // This must stay ahead of any further start.
        servers.pids.push_back(g_children.back().pid);
        servers.oneHop = startHaproxy("haproxy-delay-1hop", servers.app.plain, false, false,
                                      servers.pids, "0.0.0.0");
        std::uint16_t braidPort = 0;
        servers.pids.push_back(startBraid("braid-delay", braidPort).pid);
        servers.front =
            startHaproxy("haproxy-delay-front", braidPort, true, false, servers.pids, "0.0.0.0");
    });
    servers.multipath = startMultipath(servers, net);
    if (!servers.multipath)
        g_delayNote = "mptcp-2subflows did not run: the kernel has no MPTCP.";
}

// Describes a mode in the form the shared helpers take. The port is chosen by testing tunnel
// first, then protocol: tcp-wifi has neither and gets oneHop, while mptcp-2subflows goes to the
// MPTCP echo server.
Path pathOf(const ModeShape& mode, const Servers& servers) {
    return {Direct,
            mode.name,
            mode.tunnel     ? servers.front
            : mode.protocol ? servers.mptcp.port
                            : servers.oneHop,
            mode.tunnel,
            static_cast<int>(mode.paths.size()),
            {},
            -1};
}

Client::Options optionsFor(Environment& env, const Servers& servers, const DelayNetwork& net,
                           const ModeShape& mode) {
    Client::Options o = clientOptions(env, pathOf(mode, servers), 64);
    // The tunnel is pointed at the port that expects the real-IP preamble, in this test's own
    // application.
    o.appPort = servers.app.preamble;
    o.protocol = mode.protocol;
    // Source and destination at the same index belong to one path. A client without a tunnel opens
    // one connection and uses only the first pair, so mptcp-2subflows starts on path 0 and the
    // kernel adds the second subflow.
    for (std::size_t index : mode.paths) {
        o.sources.push_back(net.paths()[index].clientAddress);
        o.destinations.push_back(net.paths()[index].serverAddress);
    }
    return o;
}

// Each path's round trip as the run finds it: plain TCP through HAProxy,
// a few dozen round trips (busy CPUs lengthen it).
void measurePaths(Environment& env, const Servers& servers, const DelayNetwork& net) {
    for (std::size_t i = 0; i < net.paths().size(); ++i) {
        const DelayNetwork::PathInfo& path = net.paths()[i];
        // A mode made up for one path alone: with i = 1 the client binds to the second path's
        // address and connects to the server's address there.
        ModeShape probe{DelayMode::OneTcp, "tcp-" + path.shape.name, {i}, false};
        const std::string what = "round trips on the " + path.shape.name + " path";
        Client client(optionsFor(env, servers, net, probe));
        connectOrDie(client, what);
        // The result is dropped; these round trips only warm up the connection.
        pingPong(client, what, 5, Clock::now());
        g_pathRtts.push_back({path.shape.name, path.shape.rttMs, path.shape.jitterMs,
                              pingPong(client, what, g_settings.smoke ? 10 : 50, Clock::now())});
        finishOrDie(client, pathOf(probe, servers), what);
        std::cerr << path.shape.name << " " << ms(percentile(g_pathRtts.back().us, 0.5)) << " "
                  << std::flush;
    }
}

// The modes this run can measure (MPTCP only where the kernel has it).
std::vector<ModeShape> runnable(const Servers& servers) {
    // Without MPTCP the other modes still run, and the report simply has no rows for the missing
    // one.
    std::vector<ModeShape> list;
    for (const ModeShape& mode : modes())
        if (mode.protocol != IPPROTO_MPTCP || servers.multipath)
            list.push_back(mode);
    return list;
}

// Connects, warms up, and for MPTCP waits for a subflow on every path.
void start(Client& client, const ModeShape& mode, const Servers& servers, const std::string& what) {
    connectOrDie(client, what);
    pingPong(client, what, 10, Clock::now());
    if (mode.protocol != IPPROTO_MPTCP)
        return;
    const int wanted = static_cast<int>(mode.paths.size());
    const std::uint16_t port = servers.mptcp.port;
    // The kernel opens the second subflow on its own, so its arrival is polled for every 20 ms,
    // for at most 3 s.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (subflowsTo(port) < wanted && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counted afresh, since the loop may have ended on time. A shortfall is noted for the report
    // and the measurement goes on with the subflows there are.
    const int subflows = subflowsTo(port);
    if (subflows != wanted)
        g_delayNote = "an MPTCP connection had " + std::to_string(subflows) +
                      " subflows instead of " + std::to_string(wanted) + ".";
}

// Stores four figures per run under names such as loss1_p99_us. The first entry spells out the
// pair type, from which the braced ones after it take theirs.
void recordSamples(const std::string& mode, const std::string& label,
                   const std::vector<double>& us) {
    for (const auto& [metric, value] :
         {std::pair<std::string, double>{"p50_us", percentile(us, 0.5)},
          {"p99_us", percentile(us, 0.99)},
          {"p999_us", percentile(us, 0.999)},
          {"max_us", maximum(us)}})
        g_samples.push_back({0, "delay", 64, mode, label + "_" + metric, value});
}

// Loss is set once per rate and each mode then runs under it with a fresh client, so no connection
// carries its state from one rate into the next.
void measureLossRates(Environment& env, const Servers& servers, DelayNetwork& net) {
    const std::uint64_t count = g_settings.smoke ? 30 : 1000;
    const auto cap = std::chrono::seconds(g_settings.smoke ? 5 : 40);
    for (double percent : g_settings.lossRates) {
        net.setLoss(percent);
        for (const ModeShape& mode : runnable(servers)) {
            const std::string what =
                "round trips on " + mode.name + " at " + fmt(percent, 0) + " % loss";
            std::cerr << "." << std::flush;
            Client client(optionsFor(env, servers, net, mode));
            start(client, mode, servers, what);
            // The counters are read after the warm-up and again before the client finishes, so
            // opening and closing the connection do not count. Paths the mode does not use are
            // read too.
            std::vector<std::uint64_t> before;
            for (std::size_t i = 0; i < net.paths().size(); ++i)
                before.push_back(net.wireBytes(i));
            // The wire figures start empty and are added below, one per path in the network's
            // order, which delayReport() relies on for its columns.
            DelayRun run{mode.name, percent, pingPong(client, what, count, Clock::now() + cap), {}};
            // Each round trip carries the payload both ways.
            const double payload = 2.0 * 64 * static_cast<double>(run.us.size());
            // Uses the round trips completed, which may be fewer than asked for. For 1000 of them
            // the payload is 128000 bytes, so 512000 bytes on an interface give a ratio of 4.
            for (std::size_t i = 0; i < net.paths().size(); ++i)
                run.wirePerPayload.push_back(static_cast<double>(net.wireBytes(i) - before[i]) /
                                             payload);
            finishOrDie(client, pathOf(mode, servers), what);
            // Rounded to whole percents, so two rates that round to the same number would share
            // their sample names.
            const std::string label = "loss" + fmt(percent, 0);
            recordSamples(mode.name, label, run.us);
            for (std::size_t i = 0; i < net.paths().size(); ++i)
                g_samples.push_back({0, "delay", 64, mode.name,
                                     label + "_wire_per_payload_" + net.paths()[i].shape.name,
                                     run.wirePerPayload[i]});
            // Moved from only here, after the samples have been taken from it.
            g_delayRuns.push_back(std::move(run));
            checkBudget();
        }
        // One reading per rate, after all modes have run, so it covers them together.
        g_delayLoss.emplace_back(percent, net.observedLoss());
    }
    // The blackout test uses the same network next and is reported as free of loss.
    net.setLoss(0);
}

// The first path dark for 2 s in every 10 s, from 1 s into the run (one
// 1 s span under --smoke).
Blackouts blackoutPlan() {
    using std::chrono::milliseconds;
    if (g_settings.smoke)
        return {milliseconds(2000), milliseconds(500), milliseconds(10000), milliseconds(1000), {}};
    // The path is dark from 1 to 3 s and from 11 to 13 s; the next span would start at 21 s, when
    // the run ends. The smoke plan has room for a single span, from 0.5 to 1.5 s. The callback is
    // left empty for measureStalls() to fill in.
    return {milliseconds(21000), milliseconds(1000), milliseconds(10000), milliseconds(2000), {}};
}

void measureStalls(Environment& env, const Servers& servers, DelayNetwork& net) {
    Blackouts plan = blackoutPlan();
    // Path 0 is the one to darken because each mode uses it: tcp-wifi has nothing else, while the
    // other two have a second path to carry on with.
    plan.setDark = [&](bool dark) { net.setDark(0, dark); };
    for (const ModeShape& mode : runnable(servers)) {
        const std::string what = "round trips on " + mode.name + " with the first path dark";
        std::cerr << "." << std::flush;
        Client client(optionsFor(env, servers, net, mode));
        start(client, mode, servers, what);
        StallRun run{mode.name, 0, {}};
        // The number of dark spans comes back through the last argument.
        run.us = pingPongWithBlackouts(client, what, plan, run.spans);
        finishOrDie(client, pathOf(mode, servers), what);
        recordSamples(mode.name, "blackout", run.us);
        g_stalls.push_back(std::move(run));
        checkBudget();
    }
}

} // namespace

// Builds the network, starts the servers and runs the three measurements one after another,
// leaving the results for delayReport(). When the network is not available only the note is set,
// and the empty g_pathRtts tells the report that nothing ran.
void measureDelay(Environment& env) {
    std::string why;
    if (!DelayNetwork::available(why)) {
        // Worded to continue a sentence, both in the message below and in the report.
        g_delayNote = "skipped: " + why;
        std::cerr << "braid-bench: the delay test is " << g_delayNote << "\n";
        return;
    }
    const std::vector<std::string> names = {"wifi", "cellular"};
    std::vector<DelayNetwork::PathShape> shapes;
    // Takes as many paths as have both a name and a configured round trip. modes() refers to paths
    // 0 and 1, so the settings must provide two.
    for (std::size_t i = 0; i < names.size() && i < g_settings.delayRttMs.size(); ++i)
        shapes.push_back({names[i], g_settings.delayRttMs[i], g_settings.delayJitterMs});
    DelayNetwork net(shapes);
    // Declared after net and therefore destroyed before it, so the echo server inside goes while
    // the network still exists.
    Servers servers;
    startServers(servers, net);
    measurePaths(env, servers, net);
    measureLossRates(env, servers, net);
    measureStalls(env, servers, net);
    for (pid_t pid : servers.pids)
        stopChild(pid);
    // Takes back the client endpoints that startMultipath() added.
    runOrDie("ip mptcp endpoint flush");
}

// Gives an empty string when the test was not asked for, a short section when it was skipped, and
// the full tables otherwise.
std::string delayReport() {
    std::ostringstream out;
    if (g_pathRtts.empty()) {
        if (!g_delayNote.empty())
            out << "\n## A network with delay\n\nThe test was " << g_delayNote << ".\n";
        return out.str();
    }
    out << "\n## A network with delay\n\n"
        << "Two paths from a client namespace to a server namespace (the echo application, "
           "HAProxy and braid), each through a VDE hub and wirefilter that delay both "
           "directions, with nftables loss on the client's interface each way, each packet on "
           "its own draw; "
        << std::thread::hardware_concurrency()
        << " CPUs. tcp-wifi: one TCP connection through HAProxy on the first path; braid-full: "
           "one braid session through HAProxy with one link on each path, every packet on "
           "both; mptcp-2subflows: the kernel's multipath TCP (default scheduler) from the first "
           "path's address, a second subflow from the second's, to an echo server.\n\n"
        << "| path | set round trip | jitter | measured p50 | measured max |\n"
        << "|---|---|---|---|---|\n";
    for (const PathRtt& path : g_pathRtts)
        out << "| " << path.name << " | " << fmt(path.rttMs, 0) << " ms | " << fmt(path.jitterMs, 0)
            << " ms | " << ms(percentile(path.us, 0.5)) << " | " << ms(maximum(path.us)) << " |\n";
    // These counts repeat the ones in measureLossRates() and have to change with them.
    out << "\n64 B round trips, up to " << (g_settings.smoke ? 30 : 1000)
        << " per mode and loss rate; wire bytes: what crossed each path's client interface "
           "both ways (link headers, acknowledgements and copies included) ÷ the payload bytes "
           "both ways.\n\n"
        << "| mode | loss | round trips | p50 | p99 | p99.9 | max |";
    // One column per path. g_pathRtts was filled in the network's order, as wirePerPayload was, so
    // headings and values line up.
    for (const PathRtt& path : g_pathRtts)
        out << " wire ÷ payload, " << path.name << " |";
    out << "\n|---|---|---|---|---|---|---|";
    for (std::size_t i = 0; i < g_pathRtts.size(); ++i)
        out << "---|";
    out << "\n";
    // Runs were recorded rate by rate; looping over the modes outside groups the rows by mode,
    // with the rates in measuring order inside each group.
    for (const ModeShape& mode : modes())
        for (const DelayRun& run : g_delayRuns)
            if (run.mode == mode.name) {
                out << "| " << run.mode << " | " << fmt(run.lossPercent, 0) << " % | "
                    << run.us.size() << " | " << ms(percentile(run.us, 0.5)) << " | "
                    << ms(percentile(run.us, 0.99)) << " | " << ms(percentile(run.us, 0.999))
                    << " | " << ms(maximum(run.us)) << " |";
                for (double ratio : run.wirePerPayload)
                    out << " " << fmt(ratio, 1) << " |";
                out << "\n";
            }
    out << "\nPackets dropped, as counted by the rules:";
    for (const auto& [set, observed] : g_delayLoss)
        out << " " << fmt(observed, 2) << " % at " << fmt(set, 0) << " %;";
    // A skipped test has returned above, so what is printed here is a remark about MPTCP.
    if (!g_delayNote.empty())
        out << "\n\n" << g_delayNote;
    // Built again from the same function, so the text quotes the timings measureStalls() used. Its
    // empty callback is not called here.
    const Blackouts plan = blackoutPlan();
    out << "\n\nThe first path dark (everything dropped both ways) for "
        << fmt(seconds(plan.darkFor), 1) << " s in every " << fmt(seconds(plan.period), 0)
        << " s, from " << fmt(seconds(plan.firstAfter), 1) << " s in, for "
        << fmt(seconds(plan.runFor), 1) << " s, no loss:\n\n"
        << "| mode | dark spans | round trips | p50 | p99 | longest stall |\n"
        << "|---|---|---|---|---|---|\n";
    // The longest stall is the longest single round trip of the run.
    for (const StallRun& run : g_stalls)
        out << "| " << run.mode << " | " << run.spans << " | " << run.us.size() << " | "
            << ms(percentile(run.us, 0.5)) << " | " << ms(percentile(run.us, 0.99)) << " | "
            << ms(maximum(run.us)) << " |\n";
    return out.str();
}

} // namespace bench
