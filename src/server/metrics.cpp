#include "metrics.h"

#include "exposition.h"
#include "log.h"

#include <iterator>
#include <numeric>

namespace {

// In the order of SessionEnd: EvictedMemory is 4 and so reads "evicted_memory". A new reason needs
// its label at the same position.
const char* const kSessionEnds[] = {
    "local_close",     "tail_acknowledged",   "linger_limit",     "incarnation",
    "evicted_memory",  "evicted_descriptors", "linkless_timeout", "local_connect_failed",
    "local_bad_frame", "ids_exhausted"};
// The array takes its size from its labels, so a forgotten one stops the build. Two labels swapped
// still pass.
static_assert(std::size(kSessionEnds) == static_cast<std::size_t>(SessionEnd::Count));

const char* const kRefusals[] = {"memory_budget", "descriptor_limit", "port_not_allowed"};
static_assert(std::size(kRefusals) == static_cast<std::size_t>(SessionRefusal::Count));

// In the order of LinkEnd. Proxy::countEnd counts only while the link is open, so a link adds to
// one of these at most.
const char* const kLinkEnds[] = {"client_close",  "write_error", "idle",          "queue_limit",
                                 "held_too_long", "bad_input",   "evicted_memory"};
static_assert(std::size(kLinkEnds) == static_cast<std::size_t>(LinkEnd::Count));

} // namespace

// Derived rather than kept: 10 accepted, 3 closed by the client and 1 idle leave 6. The
// subtraction is unsigned, so a close counted without its accept would wrap to a huge figure.
std::uint64_t Metrics::linksLive() const {
    // The typed zero makes the sum 64 bits wide; a plain 0 would add up in int.
    return linksAccepted -
           std::accumulate(linksClosed.begin(), linksClosed.end(), std::uint64_t{0});
}

std::string Metrics::exposition(const ProcessFacts& facts) const {
    // About 6 KB.
    Exposition page(8 << 10);
    page.process("braid_build_info", "The running braid's version, as a label.", facts.version,
                 "braid_start_time_seconds", "When braid started, in seconds since the epoch.",
                 facts.started);
    page.gauge("braid_stopping", "1 while braid is stopping (GET /healthz answers 503), else 0.",
               facts.stopping ? 1 : 0);

    page.gauge("braid_sessions", "Sessions live: opened, not ended yet.", facts.sessions);
    page.counter("braid_sessions_opened_total", "Sessions opened.", sessionsOpened);
    page.reasons("braid_sessions_ended_total", "Sessions ended, by reason.", kSessionEnds,
                 sessionsEnded);
    page.reasons("braid_sessions_refused_total",
                 "Opens answered with a session end instead of a session, by reason.", kRefusals,
                 sessionsRefused);
    page.counter("braid_unknown_session_packets_total",
                 "Packets for a session their link's client has none of, answered with a "
                 "session end.",
                 unknownSessionPackets);
    page.gauge("braid_sessions_linkless", "Sessions without a live link.", facts.linkless);
    page.seconds("braid_sessions_linkless_oldest_seconds",
                 "How long the session without a live link the longest has been so; 0 when "
                 "every session has one.",
                 facts.linklessSeconds);

    page.gauge("braid_links", "Links open.", linksLive());
    page.counter("braid_links_accepted_total", "Links accepted.", linksAccepted);
    page.counter("braid_links_refused_total",
                 "Links closed at once on arrival: the memory budget was reached.", linksRefused);
    page.reasons("braid_links_closed_total", "Links closed, by reason.", kLinkEnds, linksClosed);
    page.counter("braid_accept_errors_total",
                 "Failures to accept a link (often the descriptor limit).", acceptErrors);

    page.directions("braid_wire_bytes_total",
                    "Bytes read from links (upstream) and written to links (downstream), every "
                    "copy, header and ping included.",
                    upstreamWireBytes, downstreamWireBytes);
    page.directions("braid_payload_bytes_total",
                    "Payload bytes written to the local applications (upstream) and read from "
                    "them (downstream), each once.",
                    upstreamPayloadBytes, downstreamPayloadBytes);
    page.directions("braid_data_packets_total",
                    "Data packets read from links, copies included (upstream), and frames read "
                    "from the local applications (downstream).",
                    upstreamPackets, downstreamPackets);
    page.counter("braid_duplicate_packets_total",
                 "Upstream data packets dropped as copies of packets delivered or queued.",
                 duplicatePackets);

    page.gauge("braid_gap_frames", "Upstream frames waiting for a gap before them to fill.",
               gapFrames);
    page.gauge("braid_unacknowledged_bytes",
               "Bytes that downstream frames kept until their client acknowledges them hold, "
               "as the memory budget counts them.",
               unacknowledgedBytes);
    page.directions("braid_holds_total",
                    "Holds taken: a link not read because its session's upstream store was full "
                    "(upstream), a local application not read until the client acknowledged "
                    "(downstream).",
                    upstreamHolds, downstreamHolds);

    page.gauge("braid_memory_held_bytes", "Bytes held by sessions and links, as the budget counts.",
               facts.memoryHeld);
    page.limit("braid_memory_budget_bytes", "The memory budget (+Inf: none).", facts.memoryLimit);
    page.gauge("braid_local_connections", "Connections to local applications open.",
               facts.localConnections);
    page.limit("braid_local_connections_limit",
               "Local connections sessions may hold: a share of the descriptor limit (+Inf: "
               "none).",
               facts.localConnectionsLimit);
    page.counter("braid_local_connect_failures_total",
                 "Sessions whose local application refused the connection or closed it before "
                 "taking the preamble.",
                 localConnectFailures);
    page.gauge("braid_admin_connections", "Admin connections open (this one included).",
               facts.adminConnections);

    page.counter("braid_log_lines_dropped_total",
                 "Log lines dropped because standard error did not keep up.", logs::droppedLines());
    return page.take();
}
