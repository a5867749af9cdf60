// The run's own network namespace and the commands that shape its loopback.
#include "netns.h"

#include "processes.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace bench {

namespace {

// Set once and never cleared: the process does not go back to the host's network.
bool g_private = false;

} // namespace

bool toolFound(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// unshare moves only the calling thread; threads and processes it creates later inherit the new
// namespace. Call this before starting anything that must live there.
bool enterPrivateNetwork(std::string& why) {
    if (g_private)
        return true;
    if (::geteuid() != 0) {
        why = "needs root (a network namespace, nftables and tc)";
        return false;
    }
    // Checked before unshare, so a missing tool leaves the process in the network it had.
    for (const char* tool : {"ip", "nft", "tc"})
        if (!toolFound(tool)) {
            why = std::string("needs ") + tool + " (Debian's " +
                  (std::string(tool) == "nft" ? "nftables" : "iproute2") + " package)";
            return false;
        }
    // unshare rather than a named namespace: nothing to remove afterwards,
    // whatever way the run ends.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = "cannot create a network namespace";
        return false;
    }
    g_private = true;
    runOrDie("ip link set lo up");
    return true;
}

bool inPrivateNetwork() {
    return g_private;
}

bool runChecked(const std::string& command, std::string& why) {
    // Each call overwrites the same file. Without a temporary directory the output is discarded,
    // and why then says only that the command failed.
    const std::string output = g_tmpDir.empty() ? "/dev/null" : g_tmpDir + "/command.out";
    if (std::system((command + " >'" + output + "' 2>&1").c_str()) == 0)
        return true;
    std::string text;
    if (FILE* in = std::fopen(output.c_str(), "r")) {
        char buffer[2048];
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer, in));
        std::fclose(in);
    }
    // When the output has no newline, find returns npos and substr keeps the whole text.
    why = command + " failed" + (text.empty() ? "" : ": " + text.substr(0, text.find('\n')));
    return false;
}

void runOrDie(const std::string& command) {
    std::string why;
    if (!runChecked(command, why))
        die(why);
}

double droppedShare(const std::vector<std::string>& chains) {
    double seen = 0, dropped = 0;
    for (const std::string& chain : chains) {
        std::istringstream lines(outputOf("nft list chain " + chain));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("counter packets ");
            // The offset 16 is the length of "counter packets ", and stod stops at the next space:
            // "counter packets 120 bytes 7200 drop" adds 120 to dropped.
            if (at != std::string::npos)
                (line.find(" drop") != std::string::npos ? dropped : seen) +=
                    std::stod(line.substr(at + 16));
        }
    }
    // Counts are summed over the chains before dividing, so busier chains weigh more: 10 of 100
    // and 10 of 300 give 20 of 400, or 5 percent.
    return seen > 0 ? 100 * dropped / seen : NAN;
}

} // namespace bench
