// braid-local: a local application server for trying the tunnel by hand.
// Listens on 127.0.0.1, takes the real-IP preamble of every connection and
// echoes, swallows or answers its frames, or sends a stream of its own, until
// interrupted.
#include "frames.h"
#include "local_server.h"
#include "preamble.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace {

// The handler may do little more than set a flag of this type; the main loop reads it on each
// round and ends by itself.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

// Returns 2 so that main() can hand it straight on as the exit status; a server that fails with an
// exception gives 1 instead.
int usage() {
    std::fprintf(stderr,
                 "usage: braid-local [--port P] [--mode echo|sink|respond|source] [--delay-ms D]\n"
                 "                   [--frames N] [--first-frames F] [--frame-bytes B]\n"
                 "                   [--close-after K] [--seconds S]\n"
                 "  --port P          port on 127.0.0.1 (default 0: any free port)\n"
                 "  --mode            echo every frame back (default), only count, answer\n"
                 "                    each request (a non-empty frame) with N frames, one at a\n"
                 "                    time, or send N frames on every new connection\n"
                 "  --frames N        frames per answer (respond) or per connection (source);\n"
                 "                    default 1\n"
                 "  --first-frames F  respond: frames answering the first request (default N)\n"
                 "  --frame-bytes B   payload bytes of those frames, 1..65519 (default 1024)\n"
                 "  --close-after K   close a connection after K frames read (default: never)\n"
                 "  --delay-ms D      wait D ms before reading each frame\n"
                 "  --seconds S       exit after S seconds (default: run until Ctrl-C)\n");
    return 2;
}

// "a.b.c.d" from a complete real-IP preamble, else empty.
std::string clientOf(const wire::Bytes& p) {
    // A preamble still on its way has fewer bytes, so an empty result also means "not yet". The
    // caller tells that apart from "never" by asking whether the connection has closed.
    if (p.size() != wire::kPreambleSize)
        return {};
    // The four bytes after the first two hold the address, high byte first. to_string() takes them
    // as integers, so each prints as a decimal number and not as a character.
    return std::to_string(p[2]) + "." + std::to_string(p[3]) + "." + std::to_string(p[4]) + "." +
           std::to_string(p[5]);
}

} // namespace

int main(int argc, char* argv[]) {
    long port = 0, delay = 0, seconds = 0, closeAfter = 0;
    tools::LocalMode mode = tools::LocalMode::Echo;
    std::string modeName = "echo";
    tools::Response response;
    const std::pair<const char*, tools::LocalMode> modes[] = {
        {"echo", tools::LocalMode::Echo},
        {"sink", tools::LocalMode::Sink},
        {"respond", tools::LocalMode::Respond},
        {"source", tools::LocalMode::Source}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Each option takes a value, so a name in last place is an error, and the loop moves on
        // two arguments per round.
        if (i + 1 >= argc)
            return usage();
        std::string value = argv[++i];
        // Converted for --mode as well, where the text gives 0 and the number goes unused.
        const long number = std::strtol(value.c_str(), nullptr, 10);
        // The range checks are part of the conditions: a number out of range matches no branch and
        // falls through to the final else. With --frame-bytes 0, for example, the usage text is
        // printed.
        if (arg == "--port")
            port = number;
        else if (arg == "--delay-ms")
            delay = number;
        else if (arg == "--seconds")
            seconds = number;
        else if (arg == "--close-after" && number >= 0)
            closeAfter = number;
        else if (arg == "--frames" && number >= 0)
            response.frames = static_cast<std::size_t>(number);
        else if (arg == "--first-frames" && number >= 0)
            response.firstFrames = static_cast<std::size_t>(number);
        else if (arg == "--frame-bytes" && number >= 1 &&
                 number <= static_cast<long>(wire::kMaxLocalPayload))
            response.bytes = static_cast<std::size_t>(number);
        else if (arg == "--mode") {
            const auto known = std::find_if(std::begin(modes), std::end(modes),
                                            [&](const auto& m) { return value == m.first; });
            if (known == std::end(modes))
                return usage();
            mode = known->second;
            modeName = value;
        } else
            return usage();
    }
    // Must come before the narrowing cast below: 65536 would otherwise turn into 0 and quietly ask
    // for any free port.
    if (port < 0 || port > 65535)
        return usage();
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    try {
        tools::LocalServer server(mode, static_cast<std::uint16_t>(port));
        server.setReadDelay(std::chrono::milliseconds(delay));
        server.setResponse(response);
        server.setCloseAfter(static_cast<std::size_t>(closeAfter));
        // Asks the server for the port, since with --port 0 the number is known only after it has
        // been chosen. The flush makes the line visible at once when stdout is a pipe or a file,
        // which a script waiting for the port depends on.
        std::printf("braid-local: %s on 127.0.0.1:%u\n", modeName.c_str(), server.port());
        std::fflush(stdout);

        std::size_t announced = 0, errorsShown = 0;
        std::vector<bool> reported;
        const auto start = tools::Clock::now();
        while (!g_stop &&
               (seconds <= 0 || tools::Clock::now() - start < std::chrono::seconds(seconds))) {
            // Sets the pace of the reports and also how late a signal or the end of --seconds may
            // be noticed: up to about 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // One count serves the whole round; a connection accepted meanwhile waits for the
            // next. resize() keeps the flags already set and gives new connections false.
            const std::size_t n = server.connections();
            reported.resize(n, false);
            // A connection is announced once its preamble is complete (or it
            // ended without one).
            for (; announced < n; ++announced) {
                // Asked before the preamble is read. The other way round, a preamble could
                // complete and its connection close between the two calls, and the line would
                // wrongly say there was none.
                const bool closed =
                    server.closedByPeer(announced) || server.closedByApplication(announced);
                const std::string client = clientOf(server.preamble(announced));
                // Stops at the first undecided connection instead of skipping it, so connections
                // are announced in index order. If 0 is still silent, 1 waits too, and both are
                // looked at again next round.
                if (client.empty() && !closed)
                    break;
                std::printf("braid-local: connection %zu from client %s\n", announced,
                            client.empty() ? "(no preamble)" : client.c_str());
            }
            // Runs only over announced connections, so a closing line never precedes the opening
            // line of the same connection. The flag in reported keeps it from being printed again
            // on later rounds.
            for (std::size_t c = 0; c < announced; ++c) {
                const bool ours = server.closedByApplication(c);
                if (reported[c] || !(ours || server.closedByPeer(c)))
                    continue;
                reported[c] = true;
                std::printf("braid-local: connection %zu closed%s after %zu frames, %llu bytes "
                            "received, %zu frames sent\n",
                            c, ours ? " by us" : "", server.frameCount(c),
                            static_cast<unsigned long long>(server.byteCount(c)),
                            server.sentFrames(c));
            }
            // The list is read from errorsShown onwards, so an error is printed once although the
            // list is fetched anew each round.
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
