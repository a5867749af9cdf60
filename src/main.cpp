#include "server.h"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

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
