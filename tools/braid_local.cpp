// braid-local: a local application server for trying the tunnel by hand.
// Listens on 127.0.0.1, takes the real-IP preamble of every connection and
// echoes (or swallows) its frames until interrupted.
#include "local_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Written by the signal handler and polled by the loop in main. This type can be stored to from a
// handler without a partly written value being seen.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag, since printing or joining threads is not allowed in a signal handler. The
// loop in main sees it after its current sleep and leaves normally, so the server's destructor
// still runs.
void onSignal(int) {
    g_stop = 1;
}

int usage() {
    std::fprintf(stderr, "usage: braid-local [--port P] [--mode echo|sink] [--delay-ms D] "
                         "[--seconds S]\n"
                         "  --port P      port on 127.0.0.1 (default 0: any free port)\n"
                         "  --mode        echo every frame back (default) or only count\n"
                         "  --delay-ms D  wait D ms before reading each frame\n"
                         "  --seconds S   exit after S seconds (default: run until Ctrl-C)\n");
    return 2;
}

// "a.b.c.d" from a complete real-IP preamble, else empty.
std::string clientOf(const wire::Bytes& p) {
    if (p.size() != wire::kPreambleSize)
        return {};
    return std::to_string(p[2]) + "." + std::to_string(p[3]) + "." + std::to_string(p[4]) + "." +
           std::to_string(p[5]);
}

} // namespace

int main(int argc, char* argv[]) {
    long port = 0, delay = 0, seconds = 0;
    tools::LocalMode mode = tools::LocalMode::Echo;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every option here takes a value, so a last argument standing alone ends in the usage
        // text and status 2.
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        if (arg == "--port")
            port = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--delay-ms")
            delay = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--seconds")
            seconds = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--mode" && (value == "echo" || value == "sink"))
            mode = value == "echo" ? tools::LocalMode::Echo : tools::LocalMode::Sink;
        else
            return usage();
    }
    // Checked before the cast to 16 bits below, which would otherwise turn 65536 into 0, the
    // request for any free port.
    if (port < 0 || port > 65535)
        return usage();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    try {
        // The constructor already listens and accepts, and throws if it cannot listen; the handler
        // below turns that into status 1.
        tools::LocalServer server(mode, static_cast<std::uint16_t>(port));
        server.setReadDelay(std::chrono::milliseconds(delay));
        // Prints the port the server reports, not the option, because with port 0 the number is
        // known only after binding.
        std::printf("braid-local: %s on 127.0.0.1:%u\n",
                    mode == tools::LocalMode::Echo ? "echoing" : "sinking", server.port());
        std::fflush(stdout);

        // Both counters are also the next index to print: connections below announced have had
        // their opening line.
        std::size_t announced = 0, errorsShown = 0;
        std::vector<bool> reported;
        const auto start = tools::Clock::now();
        while (!g_stop &&
               (seconds <= 0 || tools::Clock::now() - start < std::chrono::seconds(seconds))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::size_t n = server.connections();
            reported.resize(n, false);
            // A connection is announced once its preamble is complete (or it
            // ended without one).
            for (; announced < n; ++announced) {
                // Read before the preamble on purpose. The server stores the preamble before it
                // marks the connection closed, so once closed is true the preamble fetched next is
                // final.
                const bool closed = server.closedByPeer(announced);
                const std::string client = clientOf(server.preamble(announced));
                // Stops at the first connection still waiting for its preamble, so lines appear in
                // accept order and later connections wait behind it.
                if (client.empty() && !closed)
                    break;
                std::printf("braid-local: connection %zu from client %s\n", announced,
                            client.empty() ? "(no preamble)" : client.c_str());
            }
            // Looks only at announced connections, so the closing line cannot come before the
            // opening one.
            for (std::size_t c = 0; c < announced; ++c) {
                if (reported[c] || !server.closedByPeer(c))
                    continue;
                reported[c] = true;
                std::printf("braid-local: connection %zu closed after %zu frames, %llu bytes\n", c,
                            server.frameCount(c),
                            static_cast<unsigned long long>(server.byteCount(c)));
            }
            const auto errors = server.errors();
            for (; errorsShown < errors.size(); ++errorsShown)
                std::printf("braid-local: error: %s\n", errors[errorsShown].c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-local: %s\n", e.what());
        return 1;
    }
    return 0;
}
