#include "session_core.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
// Where a local frame lands in its packet buffer: its length field right
// behind the frame length and packet header of the tunnel frame that will
// carry it.
constexpr std::size_t kSizeOffset = wire::kLengthSize + wire::kHeaderSize;
} // namespace

SessionCore::SessionCore(std::uint32_t id, const SessionLimits& limits, Metrics& metrics,
                         Charge& charge)
    : id(id), limits(limits), metrics(metrics), upstreamMeter(charge),
      downstreamMeter(charge, &metrics.unacknowledgedBytes),
      upstream(limits.firstUpstreamId, &upstreamMeter),
      downstream(limits.storeBytes, &downstreamMeter) {}

// The stores are emptied on the strand when the session ends; only a session
// that never came up still holds frames here. Its charge goes with its
// holder, so only the gauges are put right.
SessionCore::~SessionCore() {
    metrics.gapFrames -= upstream.beyondGap();
    metrics.unacknowledgedBytes -= downstream.bytes();
}

// --- stages ----------------------------------------------------------------------

void SessionCore::beginPreamble() {
    assert(current == SessionStage::Connecting);
    current = SessionStage::Preamble;
}

void SessionCore::open() {
    assert(current == SessionStage::Preamble);
    current = SessionStage::Open;
}

bool SessionCore::end(bool evict) {
    if (current == SessionStage::Ended)
        return false;
    current = SessionStage::Ended;
    evicted = evict;
    return true;
}

void SessionCore::emptyStores() {
    clearUpstream();
    downstream.clear();
    holdsRead = false;
}

bool SessionCore::close(Clock::time_point now, Clock::duration lingerLimit) {
    assert(current != SessionStage::Ended && current != SessionStage::Closing);
    if (downstream.empty())
        return false;
    current = SessionStage::Closing;
    deadline = now + lingerLimit;
    clearUpstream();
    holdsRead = false;
    return true;
}

void SessionCore::clearUpstream() {
    metrics.gapFrames -= upstream.beyondGap();
    upstream.clear();
}

// --- upstream ----------------------------------------------------------------------

SessionCore::Offer SessionCore::offer(std::uint32_t packetId, std::uint32_t last,
                                      wire::FrameView frame, bool force, Clock::time_point now) {
    // Ended, closing (only its acknowledgement counts; the last one ends the
    // session) or acknowledging a frame never sent: the packet is its
    // acknowledgement alone, and its frame has nowhere to go.
    if (current == SessionStage::Ended || current == SessionStage::Closing || last >= nextSendId) {
        Offer offer = acknowledge(last, now);
        if (offer.what == Offered::Taken)
            offer.what = Offered::Dropped;
        return offer;
    }
    Offer offer{Offered::Taken, false};
    if (packetId < upstream.next()) {
        ++metrics.duplicatePackets;
        offer.what = Offered::Copy; // delivered already
        return offer;
    }
    applyAcknowledgement(last, now, offer);
    if (upstream.contains(packetId)) {
        ++metrics.duplicatePackets;
        offer.what = Offered::Copy; // a copy from another link is stored already
        return offer;
    }
    const std::size_t held = upstream.bytes();
    const bool room = held < limits.storeBytes || (holdsRead && held < limits.hardBytes);
    if (!force && !room && packetId != upstream.next()) {
        offer.what = Offered::Held;
        return offer;
    }
    store(packetId, frame);
    if (packetId == upstream.next() && current == SessionStage::Open)
        offer.what = Offered::WriteDue;
    return offer;
}

SessionCore::Offer SessionCore::acknowledge(std::uint32_t last, Clock::time_point now) {
    Offer offer{Offered::Taken, false};
    // An acknowledgement of a frame this session never numbered comes from
    // the client of another session under the same id (one this process lost
    // in a restart, or one on another process): applied, it would make the
    // client drop our frames as copies of its old ones.
    if (current == SessionStage::Ended) {
        offer.what = Offered::Dropped;
        return offer;
    }
    if (last >= nextSendId) {
        offer.what = Offered::Mismatch;
        return offer;
    }
    applyAcknowledgement(last, now, offer);
    if (current == SessionStage::Closing && downstream.empty())
        offer.what = Offered::TailAcknowledged;
    return offer;
}

void SessionCore::store(std::uint32_t packetId, wire::FrameView frame) {
    metrics.gapFrames -= upstream.beyondGap();
    upstream.insert(packetId, wire::makePacket(frame.data, frame.size));
    metrics.gapFrames += upstream.beyondGap();
}

// An acknowledgement that drops frames may cover a link's probe. One that
// drops none covers no probe that was not covered before: a probe is a frame
// stored when it was written, so the acknowledgement that dropped it covered
// it.
void SessionCore::applyAcknowledgement(std::uint32_t last, Clock::time_point now, Offer& offer) {
    if (downstream.acknowledge(last) > 0)
        for (const auto& attachment : attachments)
            attachment->acknowledged(last, now);
    if (holdsRead && downstream.isBelowHalf()) {
        holdsRead = false;
        offer.readResumes = true;
    }
}

SessionCore::Written SessionCore::written(std::size_t frames, std::size_t bytes) {
    assert(upstream.runLength() >= frames);
    for (std::size_t i = 0; i < frames; ++i)
        upstream.takeFirst();
    const std::size_t payload = bytes - frames * wire::kLengthSize;
    payloadUp += payload;
    metrics.upstreamPayloadBytes += payload;
    Written done{false, false};
    // Every upstream id has been delivered: a later packet could only be
    // taken for a copy of one.
    done.idsExhausted = upstream.next() == wire::kSessionEndId;
    // Held links read on once the store is below half its limit, or at once
    // when it is stuck behind a gap: one of them may hold the frame that
    // fills it.
    done.resumeHolds = upstream.bytes() < limits.storeBytes / 2 || !canDrain();
    return done;
}

// --- downstream -----------------------------------------------------------------------

// Each whole frame becomes a downstream data frame: the 14 header bytes of
// the tunnel frame, then the local frame unchanged.
SessionCore::Frames SessionCore::takeFrames(FrameReader& reader) {
    Frames frames{Taken::ReadOn, false, 0};
    while (reader.hasLength()) {
        const std::size_t size = reader.frameLength();
        if (size == 0 || size > wire::kMaxLocalPayload) {
            frames.what = Taken::BadSize;
            frames.size = size;
            return frames;
        }
        if (!reader.hasFrame())
            break;
        if (nextSendId == wire::kSessionEndId) {
            // The next id would read as a session end on the client side.
            frames.what = Taken::IdsExhausted;
            return frames;
        }
        auto bytes = wire::PacketBuffer::make(kSizeOffset + wire::kLengthSize + size);
        std::memcpy(bytes->data() + kSizeOffset, reader.frame() - wire::kLengthSize,
                    wire::kLengthSize + size);
        reader.popFrame();
        payloadDown += size;
        metrics.downstreamPayloadBytes += size;
        ++metrics.downstreamPackets;
        wire::writeDataHeader(bytes->data(), id, nextSendId++, upstream.next() - 1);
        downstream.push(std::move(bytes));
        frames.stored = true;
        // The client has too much unacknowledged: the local application
        // waits (TCP backpressure) until acknowledgements bring the store
        // below its low mark.
        if (downstream.isFull() && !drained) {
            ++metrics.downstreamHolds;
            holdsRead = true;
            frames.what = Taken::ReadHeld;
            return frames;
        }
    }
    return frames;
}

void SessionCore::drain() {
    drained = true;
    holdsRead = false;
}

// --- links --------------------------------------------------------------------------

// Attachments of links that are gone, and of links that neither follow the
// session nor are held by it any more, are dropped on the way.
std::vector<std::shared_ptr<Attachment>>::iterator
SessionCore::attachmentOf(const std::shared_ptr<Proxy>& link) {
    for (auto entry = attachments.begin(); entry != attachments.end();) {
        if ((*entry)->linkGone() || (!(*entry)->following() && !(*entry)->held())) {
            entry = attachments.erase(entry);
            continue;
        }
        if ((*entry)->isOf(link))
            return entry;
        ++entry;
    }
    return attachments.end();
}

std::shared_ptr<Attachment> SessionCore::attach(const std::shared_ptr<Proxy>& link,
                                                const std::weak_ptr<Session>& self) {
    auto entry = attachmentOf(link);
    if (entry != attachments.end() && (*entry)->following())
        return nullptr;
    std::shared_ptr<Attachment> attachment;
    if (entry != attachments.end()) {
        // Held before it followed: it now follows after the links that did.
        attachment = std::move(*entry);
        attachments.erase(entry);
    } else {
        attachment = std::make_shared<Attachment>(link, self, id);
    }
    attachment->follow();
    attachments.push_back(attachment);
    return attachment;
}

std::shared_ptr<Attachment> SessionCore::detach(const std::shared_ptr<Proxy>& link) {
    auto entry = attachmentOf(link);
    if (entry == attachments.end())
        return nullptr;
    auto attachment = *entry;
    attachment->unfollow();
    if (!attachment->held())
        attachments.erase(entry);
    return attachment;
}

std::shared_ptr<Attachment> SessionCore::hold(const std::shared_ptr<Proxy>& link,
                                              const std::weak_ptr<Session>& self,
                                              Clock::time_point now) {
    auto entry = attachmentOf(link);
    if (entry == attachments.end())
        entry = attachments.insert(attachments.end(), std::make_shared<Attachment>(link, self, id));
    if (!(*entry)->waiting()) {
        (*entry)->wait(now);
        holdQueue.push_back(*entry);
    }
    return *entry;
}

// A held link that has acted meanwhile (its client closed, its session went)
// is no longer waiting and is passed over.
std::vector<std::shared_ptr<Attachment>> SessionCore::takeTurns() {
    std::vector<std::shared_ptr<Attachment>> turns;
    turns.swap(holdQueue);
    turns.erase(std::remove_if(turns.begin(), turns.end(),
                               [](const std::shared_ptr<Attachment>& attachment) {
                                   if (!attachment->waiting())
                                       return true;
                                   attachment->offerTurn();
                                   return false;
                               }),
                turns.end());
    return turns;
}

void SessionCore::dropGoneLinks() {
    attachments.erase(std::remove_if(attachments.begin(), attachments.end(),
                                     [](const std::shared_ptr<Attachment>& attachment) {
                                         return attachment->linkGone();
                                     }),
                      attachments.end());
}

// --- the handover ---------------------------------------------------------------------

SessionCore::Snapshot SessionCore::snapshot() const {
    return Snapshot{current,   nextSendId, upstream.next(), downstream.firstId(),
                    holdsRead, drained,    payloadUp,       payloadDown};
}

void SessionCore::restore(const Snapshot& state, Clock::time_point lingerDeadline) {
    current = state.stage;
    nextSendId = state.nextSendId;
    upstream.restart(state.recvNext);
    downstream.restart(state.sentFirst);
    holdsRead = state.readHeld;
    drained = state.draining;
    payloadUp = state.upstreamPayload;
    payloadDown = state.downstreamPayload;
    deadline = lingerDeadline;
}

void SessionCore::restoreReceived(std::uint32_t frameId, const wire::Packet& frame) {
    metrics.gapFrames -= upstream.beyondGap();
    upstream.insert(frameId, frame);
    metrics.gapFrames += upstream.beyondGap();
}
