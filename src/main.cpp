#include "server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[]) {
    // A write to a peer or log reader that has gone away reports an error
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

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
