// Memory, descriptor and time bounds. Every store that a peer can make grow is
// capped here, and each cap applies backpressure rather than dropping data
// where the peer is merely slow.
#pragma once

#include "frames.h"

#include <chrono>
#include <cstddef>

namespace bounds {

// Bytes a session holds per direction: upstream frames waiting for their turn
// or for the local server (recvQueue), downstream frames waiting for the
// client's acknowledgement (sentPackets). At the limit the session stops
// taking new data from the side that feeds the store, and resumes below half
// of it.
// The default of braid's SessionLimits::storeBytes (the fuzz targets take far
// smaller stores, so that a few frames reach every limit).
constexpr std::size_t kSessionBytes = 16u << 20;

// Acknowledgements ride on upstream data packets, so a session whose local
// read waits for them must go on reading its links: its upstream store may
// then grow to this before a link is held. Without it an application that
// writes its answer before reading on, facing a full upstream store, waits
// for braid, which waits for the acknowledgements in the link it holds.
constexpr std::size_t kSessionHardFactor = 2;
constexpr std::size_t kSessionHardBytes = kSessionHardFactor * kSessionBytes;

// Bytes of the link's own packets queued for writing on one link: ping
// replies and session ends. A link over this is not being read by its
// client; it is closed and its sessions carry on over their other links.
// The frames a link takes from its sessions' stores are charged once, to the
// session; those an ended session left unsent on the link (queued ahead of
// its end, charged to the link) are the session's as well, bounded by its
// store: they do not count here, so that a reading client gets every one.
constexpr std::size_t kLinkQueueBytes = 32u << 20;

// A link that owes its client more than kLinkQueueBytes, its own packets and
// the frames of ended sessions together, and whose client has taken no byte
// of them for this long, is not being read either: it is closed likewise.
constexpr std::chrono::seconds kUnreadLimit{10};

// A link on which no byte of a packet arrives for longer than this is closed.
// Bytes, not whole packets: a slow link may take longer than this to bring
// one large frame, and a ping cannot overtake a frame half sent. Checked
// every kLinkCheckInterval.
constexpr std::chrono::milliseconds kLinkIdleLimit{10000};
constexpr std::chrono::seconds kLinkCheckInterval{1};

// What one stored entry costs beyond its bytes: the container node, the
// shared buffer's control block and the allocator's rounding. Charged on
// every entry so that a flood of tiny packets (empty data packets, pings
// whose replies are never read) is bounded by real memory, not payload.
constexpr std::size_t kEntryCost = 160;

inline std::size_t cost(const wire::Packet& packet) {
    return packet->size() + kEntryCost;
}

// What a link and a session cost before they hold anything: the object, its
// socket's and timer's state in the I/O library, the handlers in flight.
// Charged for as long as each lives, so that many idle holders count too.
constexpr std::size_t kLinkCost = 2048;
constexpr std::size_t kSessionCost = 1536;

// Holders the budget ends in one turn of the strand before it lets other
// handlers run: ending one closes its socket, and a read that passes the
// budget by megabytes can end a thousand small sessions.
constexpr std::size_t kEvictionBatch = 32;

// A link held back this long without being offered its turn again is closed:
// its session makes no progress, or its client went away without a word.
constexpr std::chrono::seconds kHeldLimit{30};

// How long a session whose local application closed keeps the frames its
// client has not acknowledged (the tail), for a client that is re-attaching
// to take them: BRAID_LINKLESS_TIMEOUT, as long as braid waits for a client
// to come back at all, or this when that is 0 (sessions wait for ever, but a
// tail, which holds memory for nothing else, does not). Then the session
// ends anyway.
constexpr std::chrono::seconds kLingerLimit{600};

// How often a session whose local read is held looks for the local
// application closing.
constexpr std::chrono::seconds kLocalWatchInterval{1};

// Share of the memory available to the process (the cgroup limit, else
// physical memory) that all stores together may hold, unless the operator
// sets BRAID_MEMORY_BUDGET.
constexpr std::size_t kBudgetDivisor = 2;

// Share of the descriptor limit that sessions (one local connection each) may
// take; the rest is kept for links, so that new sessions are refused before
// links can no longer be accepted.
constexpr std::size_t kSessionDescriptorDivisor = 2;

// The longest client identity (a certificate's common name, from the PROXY
// header) a link may carry; a longer one refuses the link. A common name is
// at most 64 characters, which no encoding makes longer than 256 bytes. It
// also bounds the identity's log lines: at most four characters a byte.
constexpr std::size_t kIdentityBytes = 256;

// Log lines waiting for a sink that does not keep up (standard error a pipe
// nobody drains): past this, lines are dropped and counted rather than
// making the server wait. About 14,000 per-packet lines.
constexpr std::size_t kLogBufferBytes = 1u << 20;

// The least BRAID_MEMORY_BUDGET braid starts with: what one session holds
// with both its stores at their limits. Below it the budget would end even
// the sessions it admits.
constexpr std::size_t kMinimumBudget = 2 * kSessionBytes;

// A store set free of this much is worth handing back to the system.
constexpr std::size_t kTrimBytes = 8u << 20;

// --- the admin listener (BRAID_ADMIN_ADDRESS, braid-connect's --metrics-address) ---

// Admin connections open at once. A connection that arrives at the limit
// takes the place of the one that has waited longest without sending a
// byte of its request (one that has sent nothing since it was accepted or
// since its last answer): clients that send nothing cannot keep a health
// check out. Only when every other connection has sent something (each is
// then bounded by kAdminTimeout) does the listener stop accepting until
// one ends; the rest wait in the kernel's backlog, holding nothing of the
// program's.
constexpr std::size_t kAdminConnections = 32;

// Answers that need the program's state (/metrics, /sessions) built or
// being written at once; the requests beyond wait their turn, within their
// kAdminTimeout. A page is built in one turn of braid's strand, so this
// bounds both the memory pages hold and the turns of the strand that admin
// clients take ahead of the links. /healthz and refusals are answered on
// the listener's own thread and wait for no turn.
constexpr std::size_t kAdminPages = 8;

// The most bytes an admin request may take (request line and headers; a
// request with a body is refused). A larger one is answered 400 and closed.
constexpr std::size_t kAdminRequestBytes = 8u << 10;

// How long an admin connection may wait before the first byte of a request
// (after its accept, or after its last answer): a health checker, curl and
// Prometheus send the request as soon as they have connected, well within
// a millisecond on loopback and within tens of milliseconds on a loaded
// machine, so a second leaves a wide margin while one that sends nothing
// holds its place (and a descriptor) for a second only.
constexpr std::chrono::seconds kAdminFirstByte{1};

// From a request's first byte, an admin connection has this long to send
// the rest; from its end, braid has this long to answer it and the client
// to read the whole answer. A client slower than that is closed, and its
// place and buffers are free again.
constexpr std::chrono::seconds kAdminTimeout{5};

// Sessions on one page of GET /sessions: by default, and at most (?limit=).
// A page is built in one turn of the strand, so its size bounds the pause it
// causes and the memory its answer holds: kAdminPages pages at most.
constexpr std::size_t kSessionsPage = 100;
constexpr std::size_t kSessionsPageMax = 500;

// Links listed per session on that page (their count is always given).
constexpr std::size_t kSessionsPageLinks = 8;

// A graceful stop (SIGTERM) waits this long at most for the links to take
// their sessions' ends and for their clients to close them; then braid
// exits anyway.
constexpr std::chrono::seconds kStopLimit{10};

// A handover (SIGUSR2, SIGHUP, systemctl reload) gives the new process this
// long to start and answer. Once this process has frozen, the state takes
// as long as the bytes held need, but it must keep moving: each step (a
// chunk of the state, a frame, a batch of descriptors, an answer) that takes
// longer than kHandoverProgress fails the handover. Past either, the new
// process is killed and this one serves on.
constexpr std::chrono::milliseconds kHandoverLimit{10000};
constexpr std::chrono::milliseconds kHandoverProgress = kHandoverLimit;
// The state moves in runs of at most this many bytes, and a frame of half
// as many or more goes whole, straight from its store or into its packet:
// what either process holds of the state beyond the sessions' own frames.
constexpr std::size_t kStateChunk = 64u << 10;

// Once released, the new process waits this long at most for the old one to
// close its end (it has then written its last line) before it serves.
constexpr std::chrono::milliseconds kReleaseWait{1000};

// A new process that closed its end of the handover's socket is looked at
// every kChildEndInterval, kChildEndChecks times at most (a second), for
// the line to say how it ended; then it is killed. The old process serves
// meanwhile. Killed ones are reaped every kReapInterval until they are gone.
constexpr std::chrono::milliseconds kChildEndInterval{10};
constexpr int kChildEndChecks = 100;
constexpr std::chrono::milliseconds kReapInterval{10};

static_assert(kLinkQueueBytes > kSessionBytes + 65536 * 2,
              "a link that owes one ended session's frames alone is never cut for not reading");
static_assert(kSessionHardBytes > kSessionBytes, "the hard cap lies above the limit");

// --- braid-connect and braid-forward ---------------------------------------------

// Upstream bytes braid-connect keeps for a session until braid acknowledges
// them (charged like braid's stores, with kEntryCost per frame). Beyond it
// the session stops reading its client's connection until acknowledgements
// bring it below half. Below braid's own session limit, so that braid never
// holds back a link of braid-connect's: what braid queues for the
// application is a part of what braid-connect keeps.
constexpr std::size_t kClientUnackedBytes = 8u << 20;

// Downstream bytes braid-connect holds for a session: frames ahead of a gap
// and frames its client has not read yet. braid-connect acknowledges a frame
// only once its client has taken it, so braid's own limit (kSessionBytes)
// keeps this far lower; past it the session's links are not read until it
// falls below half.
constexpr std::size_t kClientDownBytes = 2 * kSessionBytes;

// Bytes braid-forward queues for braid before it stops reading the backend.
constexpr std::size_t kForwardQueueBytes = 256u << 10;

// Stream bytes taken without an acknowledgement going back: past this the
// receiver acknowledges at once (braid-connect with an acknowledgement
// packet or an empty data packet, braid-forward with a Nop frame), well
// before the sender's store is full.
constexpr std::size_t kAcknowledgeBytes = 1u << 20;
// Below it, bytes taken wait at most this long for a frame going the other
// way to carry their acknowledgement; then an empty one carries it.
constexpr std::chrono::milliseconds kConnectAcknowledgeDelay{100};
constexpr std::chrono::milliseconds kForwardAcknowledgeDelay{200};
// braid-connect's link whose own packets (pings, acknowledgement packets)
// wait beyond this takes no acknowledgement packet more: its writes are
// stalled, and another link, or an empty data packet in the session's
// store, carries the acknowledgement. What such a link queues stays bounded.
constexpr std::size_t kConnectOwnQueueBytes = 4u << 10;

// braid-connect's link: resolving, connecting and the TLS handshake
// together take at most this long.
constexpr std::chrono::seconds kLinkSetupLimit{10};
// braid answers every ping, and pings go out every few seconds: a link on
// which nothing arrives for this long is not reaching braid any more.
constexpr std::chrono::seconds kLinkSilenceLimit{15};
// A retiring link waits this long for braid to close after its last frames.
constexpr std::chrono::seconds kRetireLimit{3};
// After braid's session end, braid-connect's client gets this long to take
// what is left.
constexpr std::chrono::seconds kDrainLimit{30};

// braid-forward: the client's Hello comes with its open packet; a session
// without one in this time is one braid made for a late open after its
// client had gone.
constexpr std::chrono::seconds kHelloLimit{10};
// braid-forward's connection to the backend, resolving included.
constexpr std::chrono::seconds kBackendConnectLimit{10};

static_assert(2 * kClientUnackedBytes <= kSessionBytes,
              "braid never holds a link of braid-connect's back, even past a read's overshoot");
static_assert(kAcknowledgeBytes < kClientUnackedBytes / 4,
              "acknowledgements come long before the client's store is full");

// braid-forward's memory of the Hello nonces it has seen, against a Hello
// replayed: kept longer than braid-connect waits for a link to come back
// (--give-up), and at most this many.
constexpr std::chrono::hours kNonceKeep{2};
constexpr std::size_t kNoncesKept = 1 << 16;

} // namespace bounds
