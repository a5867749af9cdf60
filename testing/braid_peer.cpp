// braid-peer: a demonstration client. Opens one session over several links,
// sends numbered packets, checks that every echo comes back once and in
// order, and optionally resets a link now and then to show that the session
// survives. With --sessions, runs that many sessions at once (see fleet.h).
// Every link, re-opened ones included, starts with the session's open packet:
// a load balancer in front of several braid processes routes on it.
#include "fleet.h"
#include "frames.h"
#include "peer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Exit status 2 stands for a bad command line; 0 and 1 are left for the verdict of a run.
int usage() {
    std::fprintf(stderr,
                 "usage: braid-peer --port P --local-port L [--links N] [--direct] [--count K]\n"
                 "                  [--size S] [--session ID] [--interval-ms I]\n"
                 "                  [--kill-link-every MS] [--timeout-s T] [--sessions N]\n"
                 "  --port P             load balancer frontend (or braid itself with --direct)\n"
                 "  --local-port L       local server port the session asks for\n"
                 "  --links N            links in the session (default 3)\n"
                 "  --direct             connect to braid and write the PROXY header ourselves\n"
                 "  --count K            packets to send (default 1000)\n"
                 "  --size S             payload bytes per packet, 1..65519 (default 512)\n"
                 "  --session ID         session id (default: derived from the process id)\n"
                 "  --interval-ms I      pause between packets (default 0)\n"
                 "  --kill-link-every MS reset one link every MS ms and re-open it\n"
                 "  --timeout-s T        give up after T seconds (default 60)\n"
                 "  --sessions N         run N sessions at once, ids ID, ID+1, ... (default 1);\n"
                 "                       each sends K packets with 4 in flight, payloads of at\n"
                 "                       least 8 bytes; links the far side closes are re-opened\n"
                 "                       twice; no --kill-link-every\n");
    return 2;
}

// N sessions at once: one line per outcome, and what went wrong with the
// first few that did not finish.
int runFleet(const tools::FleetOptions& options) {
    // The last id is inclusive: 3 sessions from 70000 are shown as 70000 to 70002. main() has
    // already made sure that this sum fits 32 bits.
    std::printf("braid-peer: %zu sessions (%u to %u) over %zu links each to port %u, %zu "
                "packets of %zu bytes each\n",
                options.sessions, options.firstSession,
                options.firstSession + static_cast<std::uint32_t>(options.sessions - 1),
                options.links, options.ports.front(), options.packets, options.size);
    std::fflush(stdout);
    tools::Fleet fleet(options);
    const auto results = fleet.run();
    // Indexing creates a missing outcome with count 0, so the summary can name outcomes that did
    // not occur.
    std::map<tools::Outcome, std::size_t> counts;
    std::size_t shown = 0;
    for (const auto& r : results) {
        ++counts[r.outcome];
        // The counter moves only for sessions that did not finish, since && skips it for the
        // others; after ten such lines the rest are merely counted.
        if (r.outcome != tools::Outcome::Done && shown++ < 10)
            std::printf("braid-peer: session %u %s: %s\n", r.id, tools::toString(r.outcome),
                        r.detail.c_str());
    }
    std::printf("braid-peer: %s: %zu of %zu sessions echoed every packet exactly once and in "
                "order; %zu ended by the server, %zu refused, %zu failed, %zu unfinished\n",
                counts[tools::Outcome::Done] == results.size() ? "OK" : "FAILED",
                counts[tools::Outcome::Done], results.size(), counts[tools::Outcome::Ended],
                counts[tools::Outcome::Refused], counts[tools::Outcome::Failed],
                counts[tools::Outcome::Unfinished]);
    return counts[tools::Outcome::Done] == results.size() ? 0 : 1;
}

// Payload of packet id: recognisable bytes, different for every id.
wire::Bytes pattern(std::uint32_t id, std::size_t size) {
    wire::Bytes bytes(size);
    // The sum is cut to its low byte: packet 1 starts 131, 138, and packet 2 starts with 262 - 256
    // = 6. Ids 256 apart share the same bytes, so the receiving loop compares the packet id as
    // well as the payload.
    for (std::size_t j = 0; j < size; ++j)
        bytes[j] = static_cast<std::uint8_t>(id * 131 + j * 7);
    return bytes;
}

} // namespace

int main(int argc, char* argv[]) {
    tools::PeerOptions options;
    options.links = 3;
    // Setting bit 16 keeps the id at 65536 or above, so never the 0 refused below: process 1234
    // gets session 66770. Two runs at the same time normally get different ids this way.
    options.sessionId = static_cast<std::uint32_t>(::getpid()) | 0x10000;
    // The two ports start at -1, which fails the range check, so leaving either out prints the
    // usage text.
    long count = 1000, size = 512, interval = 0, killEvery = 0, timeout = 60, port = -1,
         localPort = -1, sessions = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Handled before the look-ahead for a value because it takes none; otherwise it would
        // swallow the next option.
        if (arg == "--direct") {
            options.direct = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        // Text that is not a number reads as 0. The check after the loop refuses 0 for the ports,
        // links, count, size, session, timeout and sessions, while for the two remaining times 0
        // means no pause and no resets.
        long value = std::strtol(argv[++i], nullptr, 10);
        if (arg == "--port")
            port = value;
        else if (arg == "--local-port")
            localPort = value;
        else if (arg == "--links")
            options.links = static_cast<std::size_t>(value);
        else if (arg == "--count")
            count = value;
        else if (arg == "--size")
            size = value;
        else if (arg == "--session")
            options.sessionId = static_cast<std::uint32_t>(value);
        else if (arg == "--interval-ms")
            interval = value;
        else if (arg == "--kill-link-every")
            killEvery = value;
        else if (arg == "--timeout-s")
            timeout = value;
        else if (arg == "--sessions")
            sessions = value;
        else
            return usage();
    }
    // A negative --links has become a huge unsigned number by now and fails the upper limit of 64.
    // The sum of ids is done in long: session 4294967295 with 2 sessions gives 4294967296 and is
    // refused. Several sessions need 8 bytes per payload because Fleet::payload() writes the
    // session and the packet index there.
    if (port <= 0 || port > 65535 || localPort <= 0 || localPort > 65535 || options.links < 1 ||
        options.links > 64 || count < 1 || size < 1 ||
        size > static_cast<long>(wire::kMaxLocalPayload) || options.sessionId == 0 || timeout < 1 ||
        sessions < 1 || sessions > 100000 || options.sessionId + (sessions - 1) > 0xFFFFFFFFl ||
        (sessions > 1 && (size < 8 || killEvery > 0)))
        return usage();
    options.port = static_cast<std::uint16_t>(port);
    options.localPort = static_cast<std::uint16_t>(localPort);
    if (sessions > 1) {
        tools::FleetOptions fleet;
        // With a single entry, the fleet opens all links to this one port.
        fleet.ports = {options.port};
        fleet.direct = options.direct;
        fleet.firstSession = options.sessionId;
        fleet.sessions = static_cast<std::size_t>(sessions);
        fleet.links = options.links;
        fleet.localPort = options.localPort;
        fleet.packets = static_cast<std::size_t>(count);
        fleet.size = static_cast<std::size_t>(size);
        fleet.interval = std::chrono::milliseconds(interval);
        fleet.timeout = std::chrono::seconds(timeout);
        return runFleet(fleet);
    }

    std::printf("braid-peer: session %u over %zu links to port %ld%s, local port %ld\n",
                options.sessionId, options.links, port, options.direct ? " (direct)" : "",
                localPort);
    std::fflush(stdout);
    tools::Peer peer(options);
    try {
        peer.open();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "braid-peer: %s\n", e.what());
        return 1;
    }

    // Shared between this thread and the killer thread, hence atomic: done tells the killer to
    // stop, resets counts the links it brought back.
    std::atomic<bool> done{false};
    std::atomic<int> resets{0};
    // Stays without a thread when no resets are asked for, which is why joinable() is tested
    // before the join.
    std::thread killer;
    if (killEvery > 0)
        killer = std::thread([&] {
            for (std::size_t n = 0; !done; ++n) {
                // Sleeps in steps of 10 ms so that the end of the run is noticed soon, not after a
                // whole interval. The wait is rounded up to such steps: 25 becomes 30 ms.
                for (long waited = 0; waited < killEvery && !done; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (done)
                    break;
                // Takes the links in turn: with 3 links the order is 0, 1, 2, 0 and so on.
                const std::size_t link = n % options.links;
                peer.killLink(link, true);
                std::printf("braid-peer: link %zu reset\n", link);
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // An exception leaving the thread function would terminate the process. A link
                // that can't be re-opened is therefore only reported, and the loop goes on with
                // the next one.
                try {
                    peer.reopenLink(link);
                    ++resets;
                    std::printf("braid-peer: link %zu re-opened, %zu unacknowledged packets "
                                "resent on it\n",
                                link, peer.unacknowledged());
                } catch (const std::exception& e) {
                    std::printf("braid-peer: link %zu could not be re-opened: %s\n", link,
                                e.what());
                }
                std::fflush(stdout);
            }
        });

    // At most this many packets may be sent and not yet echoed. The loop sends until the window is
    // full or all packets are out, and only then waits for an echo.
    const std::size_t window = 16;
    const auto deadline = tools::Clock::now() + std::chrono::seconds(timeout);
    // Gives about ten progress lines: one per 100 echoes for 1000 packets. Below 10 packets the
    // division would give 0 and the modulo below would divide by zero, hence 1.
    const long step = count >= 10 ? count / 10 : 1;
    long sent = 0, echoed = 0;
    int result = 0;
    while (echoed < count) {
        // This check and the deadline come first on each round, before anything is sent, so they
        // also apply while no echoes arrive.
        if (peer.sessionEnds() > 0) {
            std::printf("braid-peer: FAILED: the server ended the session\n");
            result = 1;
            break;
        }
        if (tools::Clock::now() > deadline) {
            std::printf("braid-peer: FAILED: timed out with %ld of %ld echoes\n", echoed, count);
            result = 1;
            break;
        }
        if (sent < count && static_cast<std::size_t>(sent - echoed) < window) {
            peer.send(
                pattern(static_cast<std::uint32_t>(sent + 1), static_cast<std::size_t>(size)));
            ++sent;
            if (interval > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            continue;
        }
        // The short wait brings the loop back to the checks at its top even if the server has gone
        // silent.
        auto d = peer.receive(std::chrono::milliseconds(100));
        if (!d)
            continue;
        ++echoed;
        // The nth packet delivered must carry id n and the bytes made for n, so a gap, a repeat or
        // a swap shows up as a mismatch at the first wrong packet.
        if (d->packetId != static_cast<std::uint32_t>(echoed) ||
            d->payload !=
                pattern(static_cast<std::uint32_t>(echoed), static_cast<std::size_t>(size))) {
            std::printf("braid-peer: FAILED: echo %ld came back as packet %u with wrong bytes\n",
                        echoed, d->packetId);
            result = 1;
            break;
        }
        if (echoed % step == 0 || echoed == count)
            std::printf("braid-peer: %ld/%ld echoed in order (server acknowledged %u, %zu links "
                        "up)\n",
                        echoed, count, peer.acknowledged(), peer.liveLinks());
        std::fflush(stdout);
    }
    // Reached from each break as well as from the normal end. The flag must be set before the
    // join, or the killer would never leave its loop; without the join, destroying a running
    // thread would terminate the process.
    done = true;
    if (killer.joinable())
        killer.join();
    // A protocol error fails the run even if all echoes were right.
    for (const auto& e : peer.errors()) {
        std::printf("braid-peer: protocol error: %s\n", e.c_str());
        result = 1;
    }
    if (result == 0)
        std::printf("braid-peer: OK: %ld packets of %ld bytes echoed exactly once and in order; "
                    "%llu duplicate copies dropped, %d link resets survived\n",
                    count, size, static_cast<unsigned long long>(peer.duplicates()), resets.load());
    return result;
}
