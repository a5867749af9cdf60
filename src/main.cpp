#include "bounds.h"
#include "budget.h"
#include "log.h"
#include "server.h"
#include "settings.h"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

// Links and sessions each take a descriptor: take every one the hard limit
// allows, and keep half of them for links.
std::size_t sessionSlots() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return static_cast<std::size_t>(-1);
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(limit.rlim_cur) / bounds::kSessionDescriptorDivisor;
}

// BRAID_MEMORY_BUDGET when set, else a share of the memory available.
std::size_t memoryBudget() {
    if (g_settings.memoryBudgetSet)
        return g_settings.memoryBudget;
    const std::size_t available = Budget::availableMemory();
    return available > 0 ? available / bounds::kBudgetDivisor : static_cast<std::size_t>(-1);
}

} // namespace

int main(int argc, char* argv[]) {
    // A write to a peer or log reader that has gone away reports an error
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Every handler runs on the one strand, so per-thread malloc arenas buy no
    // parallelism; they only scatter freed packet buffers over up to eight
    // arenas, which costs about half as much resident memory again per busy
    // session. One arena, set before any worker thread exists.
    mallopt(M_ARENA_MAX, 1);
    // Keep 4 MiB at the top of the heap when freeing: otherwise a stream of
    // 64 KiB packets shrinks and regrows the heap on every few packets, and
    // the page faults on the regrown pages cost more than the copies.
    mallopt(M_TOP_PAD, 4 << 20);

    const std::string problem = g_settings.readEnvironment();
    if (!problem.empty()) {
        errorLine(problem);
        return 2;
    }
    g_budget.setLimit(memoryBudget());
    g_sessionSlots = sessionSlots();

    std::uint16_t port = 7162;
    if (argc == 2) {
        // strtol: leading space, optional sign, digits; no digits gives 0 and
        // out-of-range values saturate. The port is the low 16 bits.
        long value = std::strtol(argv[1], nullptr, 10);
        port = static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFF);
    }

    Server server(port);
    std::cout << "Starting proxy server on port " << port << std::endl;
    server.run(8);
    return 0;
}
