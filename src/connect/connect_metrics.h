// What braid-connect counts for its operators, read through GET /metrics on
// --metrics-address. braid-connect runs its I/O context on one thread, and
// the metrics listener runs on that context too: every figure is a plain
// integer changed where its event happens, with no lock and no atomic, and
// the data path pays an add per event. Gauges are kept as their events
// happen too, so that a scrape never walks the sessions. One per process,
// in its ConnectContext.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>

namespace tools {

// Why a session ended. A session ends once: the first reason counts.
enum class SessionEnd {
    BraidEnded,         // braid ended it (the usual end, once both streams ended)
    ConnectTimeout,     // no link came up within --connect-timeout
    GiveUp,             // no link for --give-up
    EndedWhileLinkless, // braid answered a link with a new session under its id
    ClientNotReading,   // the client did not take the last of the session
    ProtocolError,      // braid or braid-forward broke the protocol
    IdsExhausted,       // upstream packet ids ran out
    Stopping,           // braid-connect stopped
    Count
};

// Why a link's connection attempt, or its connection, failed.
enum class LinkFailure {
    Resolve,        // its host did not resolve
    Connect,        // the connection was refused or could not be made
    ConnectTimeout, // the connection was not made in time
    TlsHandshake,   // the TLS handshake failed, timed out or was refused
    ServerClosed,   // HAProxy or braid closed it
    IoError,        // a read or a write failed (a reset, mostly)
    Idle,           // nothing received for too long
    TrialReset,     // reset by --reset-link-every
    Count
};

class ConnectMetrics {
  public:
    void sessionEnded(SessionEnd reason) { ++sessionsEnded[static_cast<std::size_t>(reason)]; }
    void linkFailed(LinkFailure reason) { ++linkFailures[static_cast<std::size_t>(reason)]; }

    std::uint64_t sessionsLive() const {
        return sessionsOpened -
               std::accumulate(sessionsEnded.begin(), sessionsEnded.end(), std::uint64_t{0});
    }

    // The page in the Prometheus text format, version 0.0.4. linksConfigured:
    // the links of every session (--link).
    std::string exposition(const char* version, std::chrono::system_clock::time_point started,
                           std::size_t linksConfigured) const;

    std::uint64_t sessionsOpened = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(SessionEnd::Count)> sessionsEnded{};

    // Links up now: connected, and braid has answered on the connection.
    std::uint64_t linksUp = 0;
    std::uint64_t linkConnectAttempts = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(LinkFailure::Count)> linkFailures{};
    // Links up again after they had been up in their session.
    std::uint64_t linkReconnects = 0;

    // Payload: bytes read from the clients (upstream) and written to them
    // (downstream), each once. Wire: bytes written to links (upstream) and
    // read from them (downstream), every copy, open packet and ping
    // included (under TLS, before encryption).
    std::uint64_t upstreamPayloadBytes = 0;
    std::uint64_t downstreamPayloadBytes = 0;
    std::uint64_t upstreamWireBytes = 0;
    std::uint64_t downstreamWireBytes = 0;
    // Frames stored to go up (each once), data packets read from links
    // (copies included), and the copies dropped.
    std::uint64_t upstreamFrames = 0;
    std::uint64_t downstreamFrames = 0;
    std::uint64_t duplicateFrames = 0;
    // Frames written again on a link that came back, from the first braid
    // had not acknowledged.
    std::uint64_t resentFrames = 0;
};

} // namespace tools
