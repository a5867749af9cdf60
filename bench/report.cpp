// The report: results.md and results.csv.
#include "report.h"

#include "common.h"
#include "samples.h"
#include "settings.h"

#include "bounds.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

// Turns the flat list of samples into a Markdown report and a CSV dump. perRep picks one metric
// out of g_samples and lines it up by repetition, ratio divides two such vectors slot by slot,
// spread reduces them to median, min and max, and fmtSpread or fmt prints the result. NaN marks a
// missing figure: spread drops it, and a figure with nothing left prints as "n/a". Both outputs
// read g_samples as it stands, so they have to be produced after the repetitions have filled it.
// The memory and limit figures come in ready-made as arguments.
std::vector<double> perRep(const std::string& test, std::size_t size, const std::string& path,
                           const std::string& metric) {
    // One slot per configured repetition, so index i means the same repetition in every vector
    // returned here; ratio pairs values by it. A sample's rep indexes this vector directly and so
    // must lie in 0 to reps - 1.
    std::vector<double> values(static_cast<std::size_t>(g_settings.reps), NAN);
    for (auto& s : g_samples)
        if (s.test == test && s.size == size && s.path == path && s.metric == metric)
            values[static_cast<std::size_t>(s.rep)] = s.value;
    return values;
}

// Works on its own copy, so the erase and the sort leave the caller's order by repetition alone.
Spread spread(std::vector<double> values) {
    // NaN has to go before the sort: it compares false with every number, which breaks the strict
    // weak ordering that std::sort requires.
    values.erase(
        std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
        values.end());
    Spread s;
    // With no values left, the three members keep their NaN defaults, which the formatters turn
    // into "n/a".
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count takes the mean of the two middle values: 1, 2, 4, 10 gives (2 + 4) / 2 = 3,
    // while 1, 2, 4 gives values[1] = 2.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Divides within each repetition and takes the median afterwards, which differs from dividing two
// medians. With a = 10, 30 and b = 10, 20 the ratios are 1.0 and 1.5, so the median is 1.25; the
// medians 20 and 15 would give 1.33. A slow spell of the machine that hits both paths in one
// repetition thus weighs less.
Spread ratio(const std::string& test, std::size_t size, const std::string& pathA,
             const std::string& metricA, const std::string& pathB, const std::string& metricB) {
    const auto a = perRep(test, size, pathA, metricA);
    const auto b = perRep(test, size, pathB, metricB);
    std::vector<double> r;
    // Both vectors have g_settings.reps slots, so one index serves both. A value missing on either
    // side makes the quotient NaN, and spread then leaves out that repetition alone.
    for (std::size_t i = 0; i < a.size(); ++i)
        r.push_back(a[i] / b[i]);
    return spread(r);
}

std::string fmtSpread(const Spread& s) {
    // spread sets the three members together or not at all, so testing the median covers min and
    // max too.
    if (std::isnan(s.median))
        return "n/a";
    return "**" + fmt(s.median) + "** (" + fmt(s.min) + "–" + fmt(s.max) + ")";
}

namespace {

// Whole multiples of 1024 print as KB, the rest as bytes: 16384 gives "16 KB", 64 gives "64 B" and
// 1500 gives "1500 B".
std::string sizeName(std::size_t size) {
    // 65519 is not a multiple of 1024 and would print as "65519 B" without this case.
    if (size == 65519)
        return "64 KB";
    if (size >= 1024 && size % 1024 == 0)
        return std::to_string(size / 1024) + " KB";
    return std::to_string(size) + " B";
}

std::string machine() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    // Linux repeats the entry for each logical CPU, so the first match is enough. Where no line
    // starts with "model name", model stays empty.
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            // The + 2 skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    // Zeroed first, so that release is an empty string if uname fails.
    utsname u{};
    ::uname(&u);
    std::ostringstream o;
    o << model << ", " << std::thread::hardware_concurrency() << " CPUs, Linux " << u.release;
    return o.str();
}

std::string haproxyVersion() {
    // popen hands the string to a shell, which is what makes the redirection work and keeps error
    // text off the terminal.
    std::string command = g_settings.haproxy + " -v 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "?";
    char buffer[256] = {0};
    // A command that prints nothing, for instance because the shell can't find it, gives an empty
    // string; "?" stands only for a popen that failed.
    if (!std::fgets(buffer, sizeof buffer, pipe))
        buffer[0] = 0;
    ::pclose(pipe);
    std::string text = buffer;
    // fgets keeps the line ending, which would split the list item this text is placed in.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Keeps what stands before the first " - ": "X version 1.2 - details" becomes "X version 1.2".
    const auto cut = text.find(" - ");
    return cut == std::string::npos ? text : text.substr(0, cut);
}

} // namespace

// Fixed notation keeps large values out of exponent form: 1234567 with precision 0 prints as
// "1234567", and 0.256 with the default precision as "0.26".
std::string fmt(double v, int precision) {
    if (std::isnan(v))
        return "n/a";
    std::ostringstream o;
    o << std::fixed << std::setprecision(precision) << v;
    return o.str();
}

// Builds the whole document in one string stream and returns it; storing it is up to the caller.
// Sections appear in the order of the code, and each heading starts with a newline to close off
// the table before it.
std::string report(const MemoryResult& memory, const LimitResult& limits,
                   const std::string& redisSection, double elapsed) {
    // These must equal the path names in the samples letter for letter. perRep compares strings,
    // so a mismatch shows up as "n/a" cells and not as an error.
    const std::string braid = "braid", two = "haproxy-2hop", one = "haproxy-1hop",
                      direct = "direct", braid3 = "braid-3links";
    std::ostringstream o;
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime, not localtime, because the format states UTC.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    o << "# Braid benchmark results\n\n"
      << "- Machine: " << machine() << "\n"
      << "- Date: " << date << "; " << g_settings.reps << " repetitions, " << fmt(elapsed, 0)
      << " s\n"
      << "- Command: `" << g_settings.command << "`\n"
      << "- Relays: " << haproxyVersion() << ", tcp mode, "
      << (g_settings.haproxyThreads > 0 ? "nbthread " + std::to_string(g_settings.haproxyThreads)
                                        : std::string("default threads (one per CPU)"))
      << "; braid with its eight worker threads, standard error to a file.\n\n"
      << "Paths, all on 127.0.0.1 and ending at the same echo application: **direct** "
         "(client → app), **1-hop** (client → HAProxy → app), **2-hop** (client → HAProxy "
         "send-proxy-v2 → HAProxy accept-proxy → app), **braid** (client → HAProxy "
         "send-proxy-v2 → braid → app). Each cell is the median of the per-repetition "
         "ratios, with (min–max). Round trips are one frame out and its echo back; "
         "throughput is a single stream with a "
      << g_settings.windowBytes / 1024
      << " KiB window of frames in flight; relay CPU is the on-CPU time of the relay "
         "processes (2-hop: both HAProxies; braid: its HAProxy and braid) per round trip "
         "and per GB relayed (request and echo bytes both count).\n\n";

    // One line of the first table: the samples to divide and what the result is judged by. The
    // numerator is the braid path in every row; metricB is read from both pathB and the direct
    // path.
    struct Row {
        std::string figure;
        std::string test;
        std::size_t size;
        std::string metricA, metricB;
        std::string pathB; // reference for the target column
        // Only printed. The verdict comes from limit and lowerIsBetter, so a changed target has to
        // be changed in both places.
        std::string target;
        bool lowerIsBetter;
        // NaN means that the row has no target.
        double limit;
    };
    // The order of insertion is the order in the table: grouped by figure, then by payload size.
    std::vector<Row> rows;
    for (std::size_t size : g_settings.sizes)
        rows.push_back(
            {"Round trip p50", "rtt", size, "p50_us", "p50_us", two, "≤ 1.0", true, 1.0});
    for (std::size_t size : g_settings.sizes)
        rows.push_back(
            {"Round trip p99", "rtt", size, "p99_us", "p99_us", two, "≤ 1.0", true, 1.0});
    // A frame relay that parses every frame cannot match a byte-stream relay
    // on small frames: the small-frame targets are a quarter and a half.
    for (std::size_t size : g_settings.sizes) {
        // 64 B gets 0.25, 1024 B gets 0.5 and 16384 B gets 1.0.
        const double floor = size <= 64 ? 0.25 : size <= 1024 ? 0.5 : 1.0;
        // Both labels divide frames_per_s. Within a row the payload is the same on both sides and
        // cancels out, so the ratio of frames/s is also the ratio of MB/s.
        rows.push_back({size <= 1024 ? "Throughput, frames/s" : "Throughput, MB/s", "stream", size,
                        "frames_per_s", "frames_per_s", two, "≥ " + fmt(floor, 2), false, floor});
    }
    for (std::size_t size : g_settings.sizes)
        rows.push_back({"Relay CPU per round trip", "rtt", size, "cpu_us_per_rt", "cpu_us_per_rt",
                        two, "≤ 1.0", true, 1.0});
    // Per GB, small frames are bound by their count, not their bytes: the
    // target is for the sizes where bytes dominate.
    for (std::size_t size : g_settings.sizes)
        rows.push_back({"Relay CPU per GB", "stream", size, "cpu_s_per_gb", "cpu_s_per_gb", two,
                        size >= 16384 ? "≤ 1.5" : "–", true,
                        size >= 16384 ? 1.5 : std::numeric_limits<double>::quiet_NaN()});

    // A missing measurement is reported before a missing target. The comparison uses the unrounded
    // median and lets the limit itself pass: 1.0 meets "≤ 1.0", while 1.004 prints as 1.00 and
    // still gets "**no**".
    auto met = [](const Spread& s, bool lower, double limit) -> std::string {
        if (std::isnan(s.median))
            return "n/a";
        if (std::isnan(limit))
            return "–";
        return (lower ? s.median <= limit : s.median >= limit) ? "yes" : "**no**";
    };

    o << "## Braid against the references\n\n"
      << "| Figure | Payload | braid ÷ 2-hop | target | met | braid ÷ direct |\n"
      << "|---|---|---|---|---|---|\n";
    for (auto& r : rows) {
        const Spread vsTwo = ratio(r.test, r.size, braid, r.metricA, r.pathB, r.metricB);
        // The direct path has no relay whose CPU could be the divisor, so CPU rows show a dash in
        // the last column in place of this result.
        const Spread vsDirect = ratio(r.test, r.size, braid, r.metricA, direct, r.metricB);
        o << "| " << r.figure << " | " << sizeName(r.size) << " | " << fmtSpread(vsTwo) << " | "
          << r.target << " | " << met(vsTwo, r.lowerIsBetter, r.limit) << " | "
          << (r.metricA.find("cpu") == std::string::npos ? fmtSpread(vsDirect) : "–") << " |\n";
    }
    o << "\n## Braid alone against one HAProxy\n\n"
      << "The process in Braid's place, without the HAProxy in front of it: braid's CPU "
         "against the single HAProxy of the 1-hop path.\n\n"
      << "| Figure | Payload | braid ÷ 1-hop HAProxy | target | met |\n|---|---|---|---|---|\n";
    for (std::size_t size : g_settings.sizes) {
        // The braid_cpu metrics count the braid process alone, while the cpu metrics add up all
        // relays of a path. Mixing them here is what leaves the front relay out of the numerator.
        const Spread s = ratio("rtt", size, braid, "braid_cpu_us_per_rt", one, "cpu_us_per_rt");
        o << "| CPU per round trip | " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.0 | "
          << met(s, true, 1.0) << " |\n";
    }
    for (std::size_t size : g_settings.sizes) {
        const Spread s = ratio("stream", size, braid, "braid_cpu_s_per_gb", one, "cpu_s_per_gb");
        o << "| CPU per GB | " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.0 | "
          << met(s, true, 1.0) << " |\n";
    }
    o << "\n## Three links per session against one\n\n"
      << "| Payload | braid-3links ÷ braid, round trip p50 | target | met | p99 ratio | "
         "single-stream throughput | target | met |\n"
      << "|---|---|---|---|---|---|---|---|\n";
    for (std::size_t size : g_settings.sizes) {
        const Spread s = ratio("rtt", size, braid3, "p50_us", braid, "p50_us");
        const Spread s99 = ratio("rtt", size, braid3, "p99_us", braid, "p99_us");
        // More is better for this ratio, unlike the two latencies above, hence the false passed to
        // met below.
        const Spread t = ratio("stream", size, braid3, "frames_per_s", braid, "frames_per_s");
        // Throughput has a target at this one size. The chosen string fills two cells, target and
        // verdict, so both branches must contain exactly one inner column separator.
        const bool targeted = size == 16384;
        o << "| " << sizeName(size) << " | " << fmtSpread(s) << " | ≤ 1.3 | " << met(s, true, 1.3)
          << " | " << fmtSpread(s99) << " | " << fmtSpread(t) << " | "
          << (targeted ? "≥ 0.5 | " + met(t, false, 0.5) : std::string("– | –")) << " |\n";
    }
    o << "\n## Concurrent sessions\n\n"
      << "Each session a connection (braid: one link) echoing "
      << sizeName(g_settings.aggregatePayload) << " frames with " << g_settings.aggregateWindow
      << " in flight; aggregate throughput.\n\n"
      << "| Sessions | braid ÷ 2-hop | braid ÷ direct | braid MB/s | 2-hop MB/s | direct MB/s | "
         "braid ÷ 2-hop relay CPU per GB |\n|---|---|---|---|---|---|---|\n";
    for (int sessions : g_settings.aggregateSessions) {
        // Aggregate samples carry the number of sessions in their size field, so n goes where the
        // other tests pass a payload size.
        const auto n = static_cast<std::size_t>(sessions);
        // The MB/s cells are medians of each path on its own, so dividing two of them need not
        // give the ratio shown in the same row.
        o << "| " << sessions << " | "
          << fmtSpread(ratio("aggregate", n, braid, "frames_per_s", two, "frames_per_s")) << " | "
          << fmtSpread(ratio("aggregate", n, braid, "frames_per_s", direct, "frames_per_s"))
          << " | " << fmt(spread(perRep("aggregate", n, braid, "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, two, "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, direct, "mb_per_s")).median, 1) << " | "
          << fmtSpread(ratio("aggregate", n, braid, "cpu_s_per_gb", two, "cpu_s_per_gb")) << " |\n";
    }
    o << "\n## Two braid processes behind the session-affine HAProxy\n\n"
      << "The same concurrent sessions through one HAProxy with the configuration of "
         "`deploy/haproxy/haproxy-cluster.sh` (each session's open packet picks the process) "
         "to two braid processes, against the 2-hop chain and against one braid process (the "
         "braid path above). One braid process runs on one strand and uses at most about one CPU; "
         "CPUs busy is the on-CPU time of the benchmark's own processes (load generator, echo "
         "application, relays) over the run: at the machine's CPU count the figure is bound "
         "by the machine, not by braid.\n\n"
      << "| Sessions | 2 processes ÷ 2-hop | target | met | 2 processes ÷ 1 process | target | "
         "met | 2 processes MB/s | CPUs busy, 2 processes / 1 process (of "
      << std::thread::hardware_concurrency() << ") |\n|---|---|---|---|---|---|---|---|---|\n";
    for (int sessions : g_settings.aggregateSessions) {
        const auto n = static_cast<std::size_t>(sessions);
        // The two-process path goes by this literal name; if it was not run, the figures taken
        // from it print as "n/a".
        const Spread vsTwo =
            ratio("aggregate", n, "braid-2proc", "frames_per_s", two, "frames_per_s");
        const Spread vsOne =
            ratio("aggregate", n, "braid-2proc", "frames_per_s", braid, "frames_per_s");
        o << "| " << sessions << " | " << fmtSpread(vsTwo) << " | ≥ 1.0 | "
          << met(vsTwo, false, 1.0) << " | " << fmtSpread(vsOne) << " | ≥ 1.3 | "
          << met(vsOne, false, 1.3) << " | "
          << fmt(spread(perRep("aggregate", n, "braid-2proc", "mb_per_s")).median, 1) << " | "
          << fmt(spread(perRep("aggregate", n, "braid-2proc", "cpus_busy")).median) << " / "
          << fmt(spread(perRep("aggregate", n, braid, "cpus_busy")).median) << " |\n";
    }
    // What one process could carry with a CPU to itself, from its CPU per
    // frame in the one-process run, and what its HAProxy costs in front.
    std::string braidUs, haproxyUs, rate, counts;
    for (int sessions : g_settings.aggregateSessions) {
        const auto n = static_cast<std::size_t>(sessions);
        // Each frame is relayed twice, as request and as echo, matching how the per-GB figures
        // count bytes. At 1024 B that is 2048 bytes, so 5 CPU seconds per GB come to 5 * 2048 /
        // 1e9 s, or 10.24 µs per frame.
        const double bytesPerFrame = 2.0 * static_cast<double>(g_settings.aggregatePayload);
        const double braidCpu = spread(perRep("aggregate", n, braid, "braid_cpu_s_per_gb")).median *
                                bytesPerFrame / 1e9;
        // Covers all relays of the path; subtracting braid's share below leaves the relay in front
        // of it.
        const double relayCpuPerFrame =
            spread(perRep("aggregate", n, braid, "cpu_s_per_gb")).median * bytesPerFrame / 1e9;
        // Taken before counts grows, so it is empty in the first pass only and the four lists stay
        // in step, as in "8 and 64".
        const std::string sep = counts.empty() ? "" : " and ";
        counts += sep + std::to_string(sessions);
        braidUs += sep + fmt(braidCpu * 1e6, 1);
        haproxyUs += sep + fmt((relayCpuPerFrame - braidCpu) * 1e6, 1);
        // The inverse of CPU seconds per frame is frames per CPU second: 10 µs gives 100000,
        // printed as "100k".
        rate += sep + fmt(1 / braidCpu / 1000, 0) + "k";
    }
    o << "\nOn paper, from the one-process runs at " << counts << " sessions: braid spends "
      << braidUs << " µs of CPU per echoed frame and its HAProxy " << haproxyUs
      << " µs, so one process with a CPU of its own would carry about " << rate
      << " frames/s, and N processes on N CPUs of their own N times that, with HAProxy, the "
         "application and the clients on further CPUs.\n";
    // A count of zero links or sessions marks that figure as not measured, and its value and
    // verdict both print as "n/a". The verdict uses the unrounded value, so 16.04 prints as 16.0
    // and still gets "**no**".
    o << "\n## Resident memory of braid\n\n"
      << "Fresh braid processes, reached directly with a PROXY header of the client's own; "
         "RSS from /proc before and after, divided. Idle process: "
      << memory.idleKiB << " KiB.\n\n"
      << "| Figure | KiB each | target | met |\n|---|---|---|---|\n"
      << "| Idle link (" << memory.links << " links, one ping each) | "
      << (memory.links ? fmt(memory.perLinkKiB, 1) : "n/a") << " | ≤ 16 | "
      << (memory.links ? memory.perLinkKiB <= 16 ? "yes" : "**no**" : "n/a") << " |\n"
      << "| Idle session (" << memory.sessions << " sessions on one link, one 64 B echo each) | "
      << (memory.sessions ? fmt(memory.perSessionKiB, 1) : "n/a") << " | ≤ 16 | "
      << (memory.sessions ? memory.perSessionKiB <= 16 ? "yes" : "**no**" : "n/a") << " |\n";

    // These figures have no target. A missing one is left to fmt: NaN on either side makes the
    // quotient NaN as well, and both print as "n/a".
    o << "| Busy session (" << memory.busySessions << " sessions, each "
      << sizeName(g_settings.aggregatePayload) << " echoes with " << g_settings.aggregateWindow
      << " in flight) | " << fmt(memory.busyBraidKiB, 1) << " | – | – |\n"
      << "\nThe busy figure for HAProxy in braid's place (a fresh process, the same "
      << memory.busySessions << " echoing connections): " << fmt(memory.busyHaproxyKiB, 1)
      << " KiB each; braid ÷ HAProxy " << fmt(memory.busyBraidKiB / memory.busyHaproxyKiB) << ".\n";

    // The session limit and the charge per frame are read from the bounds constants, so the text
    // follows a change to them. Dividing by 1u << 20 turns bytes into MiB.
    o << "\n## Memory of a session at its limits\n\n"
      << "Fresh braid processes, one session each, offered " << fmt(limits.offeredMiB, 1)
      << " MiB in " << sizeName(kMaxPayload)
      << " frames in one direction while the far end takes nothing; once the feeding side has "
         "been held back for a second the far end resumes and every frame is checked in order. "
         "Peak is braid's VmHWM over its idle RSS. A session holds at most "
      << bounds::kSessionBytes / (1u << 20) << " MiB per direction, each stored frame charged "
      << bounds::kEntryCost
      << " bytes over its size; the rest of the peak is socket and allocator buffers.\n\n"
      << "| Case | taken from the feeding side before it was held, MiB | braid peak growth, MiB |"
         "\n|---|---|---|\n";
    // Without a run the fields of c hold no measurement, so ran is checked in place of the values
    // themselves.
    auto limitRow = [&](const std::string& name, const LimitCase& c) {
        o << "| " << name << " | " << (limits.ran ? fmt(c.takenMiB, 1) : "n/a") << " | "
          << (limits.ran ? fmt(c.peakMiB, 1) : "n/a") << " |\n";
    };
    limitRow("Client never acknowledges (local server sends)", limits.downstream);
    limitRow("Local server stops reading (client sends)", limits.upstream);

    const EvictionFigures& e = limits.eviction;
    // The budget, packet and frame sizes in this paragraph are plain text, not settings; a change
    // to the scenario has to be repeated here.
    o << "\n## Mass eviction\n\n"
      << "A fresh braid with a budget of 32 MiB: " << e.sessions
      << " sessions of one client, each holding a 3 KB data packet behind a gap, lose their "
         "links; then two sessions of another client take 20-byte frames from their application "
         "that are never acknowledged, each read passing the budget by some 600 KB, while a third "
         "client's session makes 64 B round trips. Braid evicts the largest holders of the client "
         "holding the most, a read's share at a time.\n\n"
      << "| linkless sessions evicted | slowest round trip meanwhile, ms | slowest in the second "
         "before, ms |\n|---|---|---|\n"
      << "| "
      << (limits.ran ? std::to_string(e.evicted) + " of " + std::to_string(e.sessions) : "n/a")
      << " | " << (limits.ran ? fmt(e.slowestMs, 1) : "n/a") << " | "
      << (limits.ran ? fmt(e.slowestBeforeMs, 1) : "n/a") << " |\n";

    // Inserted verbatim, so its heading must be part of it; an empty string leaves the section
    // out.
    o << redisSection;
    o << "\n## Absolute figures (context only: the machine is shared and noisy)\n\n"
      << "Medians over the repetitions.\n\n"
      << "| Path | Payload | RT p50 µs | RT p99 µs | frames/s | MB/s | relay CPU µs/RT | "
         "relay CPU s/GB |\n|---|---|---|---|---|---|---|---|\n";
    // Fixes the order of the rows. A path without samples still gets its rows, filled with "n/a".
    for (const char* path : {"direct", "haproxy-1hop", "haproxy-2hop", "braid", "braid-3links"})
        for (std::size_t size : g_settings.sizes) {
            // Captures the size and path of the current row by reference, so it is made anew for
            // each row. The CPU metrics of the direct path come out as NaN, since nothing is
            // recorded for a path without relays.
            auto med = [&](const std::string& test, const std::string& metric) {
                return spread(perRep(test, size, path, metric)).median;
            };
            o << "| " << path << " | " << sizeName(size) << " | " << fmt(med("rtt", "p50_us"), 1)
              << " | " << fmt(med("rtt", "p99_us"), 1) << " | "
              << fmt(med("stream", "frames_per_s"), 0) << " | " << fmt(med("stream", "mb_per_s"), 1)
              << " | " << fmt(med("rtt", "cpu_us_per_rt"), 1) << " | "
              << fmt(med("stream", "cpu_s_per_gb"), 2) << " |\n";
        }
    o << "\nbraid alone (without its HAProxy): CPU per round trip µs ";
    // The comma is left out by comparing with the last size by value, which relies on the sizes
    // being distinct.
    for (std::size_t size : g_settings.sizes)
        o << sizeName(size) << " "
          << fmt(spread(perRep("rtt", size, "braid", "braid_cpu_us_per_rt")).median, 1)
          << (size == g_settings.sizes.back() ? "" : ", ");
    o << "; CPU s per GB ";
    for (std::size_t size : g_settings.sizes)
        o << sizeName(size) << " "
          << fmt(spread(perRep("stream", size, "braid", "braid_cpu_s_per_gb")).median, 2)
          << (size == g_settings.sizes.back() ? "" : ", ");
    o << ".\n";
    return o.str();
}

// Writes samples in the order they were recorded. Fields are not quoted, so names must not contain
// commas. Values use the stream's default six significant digits: 1234567 is written as
// 1.23457e+06, while the report works from the full value.
void writeCsv(const std::string& path) {
    std::ofstream out(path);
    out << "rep,test,size,path,metric,value\n";
    for (auto& s : g_samples)
        out << s.rep << "," << s.test << "," << s.size << "," << s.path << "," << s.metric << ","
            << s.value << "\n";
}

} // namespace bench
