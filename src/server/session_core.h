// The protocol of one session, without I/O: packet ids both ways, the
// client's acknowledgements, upstream reordering, the two stores and their
// bounds, the links that follow the session and the ordered queue of those
// held back, the incarnation check, the closing tail and its linger limit,
// and the stage the session is in. It owns no socket, no timer and no
// clock: Session, its shell, reads and writes the local connection, runs the
// timers, logs, and tells the core what happened (a packet offered, frames
// read, a write done, a link attached or gone, the time); the core answers
// with what is to be done (write the run, fan out, hold this link, resume
// these, end the session and why).
//
// Its figures go to the Metrics and its stores' bytes to the Charge it is
// given, through the stores' meters: nothing else updates them.
#pragma once

#include "attachment.h"
#include "bounds.h"
#include "charge.h"
#include "charge_meter.h"
#include "frame_reader.h"
#include "frames.h"
#include "metrics.h"
#include "recv_store.h"
#include "session_limits.h"
#include "store_meter.h"
#include "unacked_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Where a session is in its life, in order.
enum class SessionStage {
    Connecting, // its local connection is being made
    Preamble,   // connected: the preamble is being written
    Open,       // frames flow both ways
    Closing,    // the local connection ended: the unacknowledged tail waits for the client
    Ended,
};

class SessionCore {
  public:
    using Clock = std::chrono::steady_clock;

    SessionCore(std::uint32_t id, const SessionLimits& limits, Metrics& metrics, Charge& charge);
    // Takes the stores' figures off the gauges (the charge goes with its
    // holder). May run on any thread.
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    std::uint32_t sessionId() const { return id; }
    SessionStage stage() const { return current; }
    bool ended() const { return current == SessionStage::Ended; }
    bool closing() const { return current == SessionStage::Closing; }
    bool isOpen() const { return current == SessionStage::Open; }

    // --- the local connection ---
    // Connected: the preamble goes out.
    void beginPreamble();
    // The preamble is out: frames flow.
    void open();
    // Ended, for whatever reason the shell counts (with evicted, the links
    // are to get none of the unsent frames). False when it had ended
    // already. The stores stay until emptyStores, so that the links can take
    // what they have not sent yet first.
    bool end(bool evicted = false);
    bool wasEvicted() const { return evicted; }
    void emptyStores();
    // The local connection ended with frames unacknowledged: Closing, until
    // the client has them all or lingerLimit has passed. False when nothing
    // is unacknowledged (the shell ends the session).
    bool close(Clock::time_point now, Clock::duration lingerLimit);
    Clock::time_point lingerDeadline() const { return deadline; }
    bool lingerPassed(Clock::time_point now) const { return closing() && now >= deadline; }

    // --- upstream: packets from the links ---
    enum class Offered : std::uint8_t {
        Taken,            // stored; nothing more to do
        WriteDue,         // stored, and it is the frame the local application waits for
        Copy,             // a copy of a frame delivered or stored already: dropped
        Held,             // no room: the link keeps the packet until its turn
        Dropped,          // ended, or closing: the frame has nowhere to go
        Mismatch,         // an acknowledgement of a frame never sent: end the session
        TailAcknowledged, // closing, and the client has every frame now: end it
    };
    struct Offer {
        Offered what;
        // The acknowledgement brought the downstream store below its low
        // mark while the local read waited: the read resumes.
        bool readResumes;
    };
    // A data packet from a link: its acknowledgement is applied before the
    // room is looked at, so it counts whether the packet is taken or held.
    // A packet is taken when the store has room, and beyond it when it is
    // the one the local application waits for (the store cannot drain
    // without it), or while the local read waits for acknowledgements (they
    // ride on these packets), up to the hard cap. With force (a link whose
    // client has closed) it is taken whatever the limits. now: when it
    // arrived; an acknowledgement that covers a link's probe gives that link
    // a round trip sample (Attachment::acknowledged).
    Offer offer(std::uint32_t packetId, std::uint32_t last, wire::FrameView frame, bool force,
                Clock::time_point now);
    // An acknowledgement alone (a link's acknowledgement packet): `last` as a
    // data packet carries it, applied as offer applies it, with no frame, no
    // upstream id and no room to look at. Taken: applied; Dropped: ended;
    // Mismatch and TailAcknowledged as for a data packet. It is never held.
    Offer acknowledge(std::uint32_t last, Clock::time_point now);
    // The upstream id the local application waits for.
    std::uint32_t nextUpstream() const { return upstream.next(); }

    // The run the local application can be written next, in id order.
    bool canDrain() const { return upstream.runLength() > 0; }
    const Fifo<wire::Packet>& run() const { return upstream.run(); }
    struct Written {
        bool idsExhausted; // every upstream id has been delivered: end the session
        bool resumeHolds;  // the store is below its low mark, or stuck behind a gap
    };
    // The first `frames` frames of the run have been written, `bytes` bytes
    // in all (their length fields included).
    Written written(std::size_t frames, std::size_t bytes);

    // --- downstream: frames from the local application ---
    enum class Taken : std::uint8_t {
        ReadOn,       // every whole frame is stored: read on
        ReadHeld,     // the store is full: the local read waits for acknowledgements
        BadSize,      // a frame of no bytes or too many: end the session
        IdsExhausted, // the next id would read as a session end: end the session
    };
    struct Frames {
        Taken what;
        bool stored;      // frames were stored: the links take them
        std::size_t size; // the bad frame's size
    };
    // Numbers every whole frame the reader holds and stores it as a
    // downstream data packet, up to the store's high mark (beyond it while
    // draining).
    Frames takeFrames(FrameReader& reader);
    bool readHeld() const { return holdsRead; }
    // The local application closed its side: everything it sent is read,
    // whatever the limits.
    void drain();
    bool draining() const { return drained; }
    std::uint32_t nextDownstream() const { return nextSendId; }
    const UnackedStore& unacknowledged() const { return downstream; }

    // --- links ---
    // The link follows the session from the oldest unacknowledged frame on.
    // Null when it follows already; else its attachment, which the shell
    // hands to the link.
    std::shared_ptr<Attachment> attach(const std::shared_ptr<Proxy>& link,
                                       const std::weak_ptr<Session>& self);
    // The link leaves the session: its attachment, if it had one (a held one
    // stays until its turn).
    std::shared_ptr<Attachment> detach(const std::shared_ptr<Proxy>& link);
    // The link's packet waits for room: its attachment, queued behind the
    // links held before it.
    std::shared_ptr<Attachment> hold(const std::shared_ptr<Proxy>& link,
                                     const std::weak_ptr<Session>& self, Clock::time_point now);
    // The links held, in the order they were held, each offered its turn
    // (taken out of the queue); empty when none waits.
    std::vector<std::shared_ptr<Attachment>> takeTurns();
    bool anyHeld() const { return !holdQueue.empty(); }
    // The links' attachments, in the order they attached; gone links are
    // dropped as the list is walked by attachmentOf.
    const std::vector<std::shared_ptr<Attachment>>& links() const { return attachments; }
    // Drops the attachments of links that are gone.
    void dropGoneLinks();
    // Calls visit(link) for each link that follows the session, dropping
    // the attachments of links that are gone on the way.
    template <class Visit> void forEachFollower(Visit&& visit) {
        for (auto entry = attachments.begin(); entry != attachments.end();) {
            if (auto link = (*entry)->link()) {
                if ((*entry)->following())
                    visit(link);
                ++entry;
            } else {
                entry = attachments.erase(entry);
            }
        }
    }

    // --- figures ---
    std::size_t upstreamBytes() const { return upstream.bytes(); }
    std::size_t upstreamFrames() const { return upstream.size(); }
    std::size_t gapFrames() const { return upstream.beyondGap(); }
    std::uint64_t upstreamPayload() const { return payloadUp; }
    std::uint64_t downstreamPayload() const { return payloadDown; }
    // What the two stores hold, as the budget counts it.
    std::size_t heldBytes() const { return upstream.bytes() + downstream.bytes(); }

    // --- the handover ---
    struct Snapshot {
        SessionStage stage;
        std::uint32_t nextSendId, recvNext, sentFirst;
        bool readHeld, draining;
        std::uint64_t upstreamPayload, downstreamPayload;
    };
    Snapshot snapshot() const;
    // Frames beyond a gap, by id.
    const std::map<std::uint32_t, wire::Packet>& framesBeyondGap() const {
        return upstream.framesBeyondGap();
    }
    // A session carried over from another process: its figures, then its
    // frames (restoreReceived, restoreSent), before anything else happens.
    void restore(const Snapshot& state, Clock::time_point lingerDeadline);
    void restoreReceived(std::uint32_t frameId, const wire::Packet& frame);
    void restoreSent(const wire::Packet& frame) { downstream.push(frame); }

  private:
    void applyAcknowledgement(std::uint32_t last, Clock::time_point now, Offer& offer);
    void store(std::uint32_t packetId, wire::FrameView frame);
    void clearUpstream();
    std::vector<std::shared_ptr<Attachment>>::iterator
    attachmentOf(const std::shared_ptr<Proxy>& link);

    const std::uint32_t id;
    const SessionLimits& limits;
    Metrics& metrics;
    SessionStage current = SessionStage::Connecting;
    bool evicted = false;
    bool holdsRead = false;
    bool drained = false;
    std::uint32_t nextSendId = 1;
    std::uint64_t payloadUp = 0;
    std::uint64_t payloadDown = 0;
    Clock::time_point deadline;
    // Upstream bytes count nowhere but in the charge; downstream ones show
    // as the unacknowledged gauge too.
    ChargeMeter upstreamMeter;
    ChargeMeter downstreamMeter;
    RecvStore upstream;      // its next() is the id the local application waits for
    UnackedStore downstream; // frames the client has not acknowledged
    // The links that follow the session (in the order they attached) or
    // whose packet waits for it, and the held ones in the order they were held.
    std::vector<std::shared_ptr<Attachment>> attachments;
    std::vector<std::shared_ptr<Attachment>> holdQueue;
};
