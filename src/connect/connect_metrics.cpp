/*
 * Renders the process's running counts as one text page, built afresh on each call. The figures
 * are plain members changed elsewhere as events happen; this code only reads them, so rendering
 * changes nothing and costs the same however many sessions are open. Counts kept per reason are
 * arrays indexed by enum value, and the name tables here must follow the same order to label them
 * correctly.
 */
#include "connect_metrics.h"

#include "exposition.h"

#include <iterator>

namespace tools {

namespace {

// Entry i names the SessionEnd of value i: GiveUp is 2, so the third string is give_up. A new
// reason needs its name at the same position as in the enum.
const char* const kSessionEnds[] = {
    "braid_ended",        "connect_timeout", "give_up",       "ended_while_linkless",
    "client_not_reading", "protocol_error",  "ids_exhausted", "stopping"};
// Count comes last in the enum, so its value is the number of reasons, 8 here. This catches a
// missing or extra name, but not two names swapped.
static_assert(std::size(kSessionEnds) == static_cast<std::size_t>(SessionEnd::Count));

const char* const kLinkFailures[] = {"resolve_error", "connect_error", "connect_timeout",
                                     "tls_handshake", "server_closed", "io_error",
                                     "idle",          "trial_reset"};
static_assert(std::size(kLinkFailures) == static_cast<std::size_t>(LinkFailure::Count));

} // namespace

std::string ConnectMetrics::exposition(const char* version,
                                       std::chrono::system_clock::time_point started,
                                       std::size_t linksConfigured) const {
    // About 5 KB.
    Exposition page(6 << 10);
    page.process("braid_connect_build_info", "The running braid-connect's version, as a label.",
                 version, "braid_connect_start_time_seconds",
                 "When braid-connect started, in seconds since the epoch.", started);

    // Derived rather than stored: 10 opened and 7 ended give 3. Each session must be counted as
    // ended at most once, or the unsigned subtraction could wrap.
    page.gauge("braid_connect_sessions", "Sessions live: connections carried now.", sessionsLive());
    page.counter("braid_connect_sessions_opened_total", "Sessions opened: connections accepted.",
                 sessionsOpened);
    page.reasons("braid_connect_sessions_ended_total", "Sessions ended, by reason.", kSessionEnds,
                 sessionsEnded);

    page.gauge("braid_connect_links_configured", "Links of every session (--link).",
               linksConfigured);
    // Summed over sessions, while the configured figure is per session: 3 sessions of 2 links can
    // show 6 up against 2 configured.
    page.gauge("braid_connect_links_up",
               "Links up in all sessions: connected, and braid has answered on them.", linksUp);
    page.counter("braid_connect_link_connect_attempts_total",
                 "Connections a link began (a first one, or one after a failure).",
                 linkConnectAttempts);
    page.reasons("braid_connect_link_failures_total",
                 "Connection attempts and connections of links that failed, by reason.",
                 kLinkFailures, linkFailures);
    page.counter("braid_connect_link_reconnects_total",
                 "Links up again after they had been up in their session.", linkReconnects);

    page.directions("braid_connect_payload_bytes_total",
                    "Bytes read from the clients (upstream) and written to them (downstream), "
                    "each once.",
                    upstreamPayloadBytes, downstreamPayloadBytes);
    page.directions("braid_connect_wire_bytes_total",
                    "Bytes written to links (upstream) and read from them (downstream), every "
                    "copy, open packet and ping included.",
                    upstreamWireBytes, downstreamWireBytes);
    // The two directions count differently, so they do not compare directly. Downstream less the
    // duplicates below gives the packets not dropped as copies: 200 read with 90 duplicates leaves
    // 110.
    page.directions("braid_connect_data_frames_total",
                    "Frames stored to go up, each once (upstream), and data packets read from "
                    "links, copies included (downstream).",
                    upstreamFrames, downstreamFrames);
    page.counter("braid_connect_duplicate_frames_total",
                 "Downstream data packets dropped as copies of packets taken already.",
                 duplicateFrames);
    page.counter("braid_connect_resent_frames_total",
                 "Upstream frames written again on a link that came back, braid not having "
                 "acknowledged them.",
                 resentFrames);
    return page.take();
}

} // namespace tools
