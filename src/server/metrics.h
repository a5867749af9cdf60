// What braid counts for its operators, read through GET /metrics on the
// admin address. Every figure here is a plain integer changed where its event
// happens: every handler runs on the one strand, and so does the page that
// reads them, so they need no lock and no atomic, and the packet path pays
// an add per event. Gauges that other objects keep already (the budget, the
// linkless index, the registry) are read when the page is made.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Why a session ended. A session ends once: the first reason counts.
enum class SessionEnd {
    LocalClose,         // the application closed with nothing unacknowledged
    TailAcknowledged,   // the client acknowledged the tail of a closed session
    LingerLimit,        // it did not within the linger limit
    Incarnation,        // an acknowledgement of a frame never sent
    EvictedMemory,      // the memory budget
    EvictedDescriptors, // an open at the descriptor share
    LinklessTimeout,    // no live link for BRAID_LINKLESS_TIMEOUT
    LocalConnectFailed, // the application could not be reached
    LocalBadFrame,      // the application sent a frame of 0 or too many bytes
    IdsExhausted,       // packet ids ran out in either direction
    Count
};

// Why an open made no session.
enum class SessionRefusal { MemoryBudget, DescriptorLimit, PortNotAllowed, Count };

// Why a link was closed. A link closes once: the first reason counts.
enum class LinkEnd {
    ClientClose,   // its stream ended or failed (the client or HAProxy closed it)
    WriteError,    // a write to it failed
    Idle,          // no byte of a packet for 10 s
    QueueLimit,    // the client does not read: its own queue passed its limit, or what
                   // it owes did and its client took none of it for 10 s
    HeldTooLong,   // held back 30 s without its packet taken
    BadInput,      // no PROXY header, a malformed one, a malformed frame
    EvictedMemory, // the memory budget
    Count
};

// The figures the page reads besides the counters.
struct ProcessFacts {
    const char* version = "";
    std::chrono::system_clock::time_point started;
    bool stopping = false;
    std::size_t adminConnections = 0;
    // The context's: sessions registered, those without a live link and
    // how long the oldest of them has been so, the budget's bytes and
    // limit, local connections and their limit.
    std::size_t sessions = 0;
    std::size_t linkless = 0;
    double linklessSeconds = 0;
    std::size_t memoryHeld = 0;
    std::size_t memoryLimit = 0;
    std::size_t localConnections = 0;
    std::size_t localConnectionsLimit = 0;
};

class Metrics {
  public:
    void sessionEnded(SessionEnd reason) { ++sessionsEnded[static_cast<std::size_t>(reason)]; }
    void sessionRefused(SessionRefusal reason) {
        ++sessionsRefused[static_cast<std::size_t>(reason)];
    }
    void linkEnded(LinkEnd reason) { ++linksClosed[static_cast<std::size_t>(reason)]; }

    // The page in the Prometheus text format, version 0.0.4.
    std::string exposition(const ProcessFacts& facts) const;

    // Links accepted and not closed yet.
    std::uint64_t linksLive() const;

    std::uint64_t sessionsOpened = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(SessionEnd::Count)> sessionsEnded{};
    std::array<std::uint64_t, static_cast<std::size_t>(SessionRefusal::Count)> sessionsRefused{};
    // Packets for a session this link's client has none of (an ended one, or
    // one of another identity): answered with a session end.
    std::uint64_t unknownSessionPackets = 0;

    std::uint64_t linksAccepted = 0;
    std::uint64_t linksRefused = 0; // at the memory budget, before their header
    std::uint64_t acceptErrors = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(LinkEnd::Count)> linksClosed{};

    // Bytes read from links, every copy and header included; payload bytes
    // written to the applications, each once.
    std::uint64_t upstreamWireBytes = 0;
    std::uint64_t upstreamPayloadBytes = 0;
    // Payload bytes read from the applications, each once; bytes written to
    // links, every copy included.
    std::uint64_t downstreamPayloadBytes = 0;
    std::uint64_t downstreamWireBytes = 0;
    // Data packets read from links (copies included), frames read from the
    // applications, and copies dropped.
    std::uint64_t upstreamPackets = 0;
    std::uint64_t downstreamPackets = 0;
    std::uint64_t duplicatePackets = 0;

    // Links held because their session's upstream store was full; local
    // reads held for acknowledgements.
    std::uint64_t upstreamHolds = 0;
    std::uint64_t downstreamHolds = 0;
    std::uint64_t localConnectFailures = 0;

    // Kept by the sessions as their stores change: upstream frames beyond a
    // gap, and what downstream frames not acknowledged yet hold (their bytes
    // and bookkeeping, as the budget counts them).
    std::size_t gapFrames = 0;
    std::size_t unacknowledgedBytes = 0;
};
