// One SessionCore driven by a program of events, with no socket, no timer and
// no clock: packets offered by three fake links (fresh ids, copies, gaps,
// chosen acknowledgements, forced ones), frames of the local application
// read through a FrameReader (cut anywhere, bad sizes), the application's
// writes completing, acknowledgements alone (a link's acknowledgement
// packets), holds and the turns they are offered, the local close
// with a fake time and the linger limit passing, the local read drained, the
// session ended, and a snapshot restored into a fresh core. The driver does
// what Session and Proxy do with each answer (the turns and the resumed read
// run as posted handlers do, after the event), and a reference model of the
// session checks the core after every event and every handler:
// - upstream frames reach the application once each, in id order, unchanged;
// - downstream frames get consecutive ids and the acknowledgement of what the
//   application has been given, and an acknowledgement drops exactly the
//   frames up to it; a mismatch is answered exactly when it reaches past the
//   last id handed out;
// - each store's bytes are bounds::cost of the frames it holds, and the
//   gauges (gapFrames, unacknowledgedBytes) and the charge follow them;
// - nothing is taken past the hard cap unless forced or awaited, and nothing
//   is held while there is room;
// - held links get their turns in the order they were held, keeping the time
//   they were first held;
// - the links that follow write each frame as it is stored, and from the
//   oldest unacknowledged one when they attach (as braid's links do): a
//   link's round trip gains samples only from an acknowledgement, one at a
//   time, none below zero or longer than the time gone by, its least never
//   above any of its samples and its smoothed one between the least and
//   the longest;
// - once the session has ended and its stores are emptied, every gauge and
//   the charge are back to zero and no link is left waiting.
//
// Input: one byte of store limit (1 to 8 KiB, its hard cap two to four
// times that), one byte of flags (bit 0: upstream ids start just before the
// last one; bit 1: downstream ids do), then events of one byte each, with
// their operands after them. Bytes past the end read as zero.
#include "budget.h"
#include "session_core.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using Clock = SessionCore::Clock;
using Offered = SessionCore::Offered;
using Taken = SessionCore::Taken;

[[noreturn]] void fail(const char* what, int line) {
    std::fprintf(stderr, "fuzz_core: check failed at line %d: %s\n", line, what);
    std::abort();
}
#define CORE_CHECK(condition) ((condition) ? void() : fail(#condition, __LINE__))

// With FUZZ_CORE_TRACE set, each event and the core's answers go to
// standard error: what an input does, when a check fails.
const bool g_trace = std::getenv("FUZZ_CORE_TRACE") != nullptr;
template <class... Args> void trace(const char* format, Args... args) {
    if (g_trace)
        std::fprintf(stderr, format, args...);
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : at(data), end(data + size) {}
    bool done() const { return at == end; }
    std::uint8_t byte() { return at == end ? 0 : *at++; }

  private:
    const std::uint8_t* at;
    const std::uint8_t* end;
};

constexpr std::uint32_t kSessionId = 7;
constexpr std::size_t kLinks = 3;
// Where a downstream frame's parts lie in its packet buffer.
constexpr std::size_t kHeaderAt = wire::kLengthSize;
constexpr std::size_t kSizeAt = wire::kLengthSize + wire::kHeaderSize;
constexpr std::size_t kPayloadAt = kSizeAt + wire::kLengthSize;

// The upstream frame of an id: its length field, then its payload, which
// starts with the id; every copy of an id carries the same bytes.
wire::Bytes upstreamFrame(std::uint32_t id, std::size_t payload) {
    wire::Bytes bytes(wire::kLengthSize + payload);
    wire::writeU16(bytes.data(), static_cast<std::uint16_t>(payload));
    wire::writeU32(bytes.data() + wire::kLengthSize, id);
    for (std::size_t i = 4; i < payload; ++i)
        bytes[wire::kLengthSize + i] = static_cast<std::uint8_t>(id * 7 + i);
    return bytes;
}

// A fake link: an owner the attachments can tell apart and see go, the
// packet at the front of its reader while it is held, and the model's view
// of its part in the session.
struct FakeLink {
    std::shared_ptr<int> owner;
    std::shared_ptr<Proxy> link;
    bool following = false;
    bool clientClosed = false; // its packets are forced
    enum class Hold : std::uint8_t { None, Waiting, Offered } hold = Hold::None;
    Clock::time_point since;
    std::shared_ptr<Attachment> heldBy;
    std::uint64_t generation = 0;
    std::uint32_t heldId = 0;
    std::uint32_t heldLast = 0;

    void renew() {
        owner = std::make_shared<int>(0);
        // Not null, as the core takes a null link for one that is gone; never
        // dereferenced.
        link = std::shared_ptr<Proxy>(owner, reinterpret_cast<Proxy*>(owner.get()));
        following = false;
        clientClosed = false;
        hold = Hold::None;
        heldBy.reset();
        ++generation;
    }
};

class World {
  public:
    explicit World(Input& input) : input(input) {
        const std::uint8_t limit = input.byte();
        limits.storeBytes = 1024 * (1 + (limit & 7));
        limits.hardBytes = limits.storeBytes * (2 + (limit >> 3) % 3);
        const std::uint8_t flags = input.byte();
        if (flags & 1)
            limits.firstUpstreamId = wire::kLastDataId - (flags >> 2) % 4;
        upNext = limits.firstUpstreamId;
        highest = upNext - 1;
        charge = std::make_unique<Charge>(budget);
        charge->open(ClientId{"fuzz-core", {}}, std::weak_ptr<Session>());
        core = std::make_unique<SessionCore>(kSessionId, limits, metrics, *charge);
        reader = std::make_unique<FrameReader>();
        if (flags & 2) {
            nextDown = wire::kLastDataId - (flags >> 4) % 4;
            downFirst = nextDown;
            core->restore(
                {SessionStage::Connecting, nextDown, upNext, nextDown, false, false, 0, 0},
                Clock::time_point());
        }
        for (auto& link : links)
            link.renew();
        check();
    }

    ~World() {
        // The traffic is done: the shell ends the session, and every gauge is
        // back where it started.
        terminate(false);
        runPosted();
        CORE_CHECK(!core->anyHeld());
        CORE_CHECK(metrics.gapFrames == 0);
        CORE_CHECK(metrics.unacknowledgedBytes == 0);
        CORE_CHECK(charge->bytes() == 0);
        core.reset();
        CORE_CHECK(metrics.gapFrames == 0 && metrics.unacknowledgedBytes == 0);
        charge->retire();
    }

    void step() {
        const unsigned op = input.byte() % 16;
        trace("event %u: stage %d, upstream next %u, downstream next %u\n", op,
              static_cast<int>(stage), upNext, nextDown);
        switch (op) {
        case 0:
            advanceStage();
            break;
        case 1:
        case 2:
        case 3:
            send(links[input.byte() % kLinks]);
            break;
        case 4:
        case 5:
            writeRun();
            break;
        case 6:
        case 7:
            feedLocal();
            break;
        case 8:
            closeLocal();
            break;
        case 9:
            passTime();
            break;
        case 10:
            drainLocal();
            break;
        case 11:
            attachOrLeave(links[input.byte() % kLinks]);
            break;
        case 12:
            linkEvent(links[input.byte() % kLinks]);
            break;
        case 13:
            resumeHolds();
            break;
        case 14:
            handover();
            break;
        default: {
            // Ends sessions more rarely than the rest.
            const std::uint8_t what = input.byte() % 4;
            if (what == 0)
                terminate(input.byte() & 1);
            else if (what == 1)
                acknowledgeAlone(links[input.byte() % kLinks]);
            break;
        }
        }
        runPosted();
    }

  private:
    // --- the shell's side ---

    void advanceStage() {
        if (stage == SessionStage::Connecting) {
            core->beginPreamble();
            stage = SessionStage::Preamble;
        } else if (stage == SessionStage::Preamble) {
            core->open();
            stage = SessionStage::Open;
        }
        check();
    }

    // A new packet from the link's client, unless the link holds one.
    void send(FakeLink& link) {
        const std::uint8_t how = input.byte();
        if (link.hold != FakeLink::Hold::None || !link.owner)
            return;
        const std::uint32_t id = chooseId(how & 3);
        const std::uint32_t last = chooseLast(how >> 2);
        offer(link, id, last);
    }

    std::uint32_t chooseId(unsigned how) {
        const std::uint8_t operand = input.byte();
        std::uint32_t id = highest + 1;
        if (how == 1 && highest < wire::kLastDataId - 8)
            id = highest + 2 + operand % 4;                // a gap
        if (how == 2 && highest >= limits.firstUpstreamId) // a copy, maybe of one delivered
            id = std::max(limits.firstUpstreamId,
                          highest - std::min<std::uint32_t>(highest, operand % 8));
        if (how == 3) {
            // The first one missing, to fill a gap.
            id = upNext;
            while (up.count(id) && id < highest)
                ++id;
        }
        if (id > wire::kLastDataId)
            id = highest;
        if (id > highest) {
            for (std::uint32_t fresh = highest + 1; fresh <= id; ++fresh)
                payloadOf[fresh] = 4 + (input.byte() * 5u) % 1100;
            highest = id;
        }
        return id;
    }

    std::uint32_t chooseLast(unsigned how) {
        const std::uint8_t operand = input.byte();
        const std::uint32_t sent = nextDown - 1;
        switch (how % 16) {
        case 12:
        case 13: // part of what is unacknowledged
            return downFirst - 1 + operand % (nextDown - downFirst + 1);
        case 14: // stale
            return downFirst - 1 - std::min<std::uint32_t>(downFirst - 1, operand % 4);
        case 15: // past the last frame sent
            return operand % 2 ? wire::kSessionEndId : nextDown + operand % 3;
        default:
            return sent;
        }
    }

    // Session::offer and Proxy::deliver/hold/release.
    void offer(FakeLink& link, std::uint32_t id, std::uint32_t last) {
        const wire::Bytes frame = upstreamFrame(id, payloadOf.at(id));
        const bool force = link.clientClosed;
        const Expected expected = expect(id, last, force, frame.size());
        const std::size_t before = upBytes;
        const SessionCore::Offer offer =
            core->offer(id, last, wire::FrameView{frame.data(), frame.size()}, force, now);
        checkRoundTrips(true);
        trace("  link %d offers %u (last %u%s): %d\n", static_cast<int>(&link - links), id, last,
              force ? ", forced" : "", static_cast<int>(offer.what));
        CORE_CHECK(offer.what == expected.what);
        CORE_CHECK(offer.readResumes == expected.readResumes);
        // Past the hard cap only the awaited frame and forced ones are taken;
        // below the limit nothing is held.
        if (upBytes > before && !force && id != upNext)
            CORE_CHECK(before < limits.hardBytes);
        if (offer.what == Offered::Held)
            CORE_CHECK(!force && before >= limits.storeBytes);
        check();

        if (offer.readResumes)
            posted.push_back([this] { resumeRead(); });
        if (offer.what == Offered::Held) {
            hold(link, id, last);
        } else {
            release(link);
            if (offer.what == Offered::Mismatch || offer.what == Offered::TailAcknowledged)
                terminate(false);
        }
    }

    // Session::onAcknowledgement: a link's acknowledgement packet, unless
    // the link holds a packet (it reads nothing behind it).
    void acknowledgeAlone(FakeLink& link) {
        const std::uint32_t last = chooseLast(input.byte());
        if (link.hold != FakeLink::Hold::None || !link.owner)
            return;
        const Expected expected = expectAcknowledgement(last);
        const SessionCore::Offer answer = core->acknowledge(last, now);
        checkRoundTrips(true);
        trace("  link %d acknowledges %u: %d\n", static_cast<int>(&link - links), last,
              static_cast<int>(answer.what));
        CORE_CHECK(answer.what == expected.what);
        CORE_CHECK(answer.readResumes == expected.readResumes);
        check();
        if (answer.readResumes)
            posted.push_back([this] { resumeRead(); });
        if (answer.what == Offered::Mismatch || answer.what == Offered::TailAcknowledged)
            terminate(false);
    }

    void hold(FakeLink& link, std::uint32_t id, std::uint32_t last) {
        if (link.hold == FakeLink::Hold::None)
            link.since = now;
        if (link.hold != FakeLink::Hold::Waiting)
            queue.push_back({&link, link.generation});
        link.hold = FakeLink::Hold::Waiting;
        link.heldId = id;
        link.heldLast = last;
        const auto attachment = core->hold(link.link, std::weak_ptr<Session>(), now);
        CORE_CHECK(attachment && attachment->isOf(link.link));
        CORE_CHECK(!link.heldBy || link.heldBy == attachment);
        CORE_CHECK(attachment->waiting());
        CORE_CHECK(attachment->heldSince() == link.since);
        CORE_CHECK(attachment->following() == link.following);
        link.heldBy = attachment;
        check();
    }

    void release(FakeLink& link) {
        if (link.heldBy)
            link.heldBy->release();
        link.heldBy.reset();
        link.hold = FakeLink::Hold::None;
    }

    // Session::resumeProxies: each waiting link in hold order, as a handler
    // of its own.
    void resumeHolds() {
        const auto turns = core->takeTurns();
        std::vector<FakeLink*> expected;
        for (const Queued& entry : queue)
            if (entry.link->generation == entry.generation &&
                entry.link->hold == FakeLink::Hold::Waiting) {
                expected.push_back(entry.link);
                entry.link->hold = FakeLink::Hold::Offered;
            }
        queue.clear();
        CORE_CHECK(turns.size() == expected.size());
        for (std::size_t i = 0; i < turns.size(); ++i) {
            CORE_CHECK(turns[i] == expected[i]->heldBy);
            CORE_CHECK(!turns[i]->waiting() && turns[i]->held());
            posted.push_back([this, link = expected[i]] { resume(*link); });
        }
        check();
    }

    // Proxy::resume: the held packet again, to its session.
    void resume(FakeLink& link) {
        if (link.hold == FakeLink::Hold::None)
            return; // it acted meanwhile
        if (core->ended())
            release(link); // answered with a session end
        else
            offer(link, link.heldId, link.heldLast);
    }

    // Session::write and onSent: some frames of the run have been written.
    void writeRun() {
        const std::uint8_t count = input.byte();
        if (stage != SessionStage::Open || !core->canDrain())
            return;
        const std::size_t frames = 1 + count % core->run().size();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const wire::Packet& frame = core->run()[i];
            const wire::Bytes expected = upstreamFrame(upNext, payloadOf.at(upNext));
            CORE_CHECK(frame->size() == expected.size());
            CORE_CHECK(std::equal(expected.begin(), expected.end(), frame->data()));
            bytes += frame->size();
            upBytes -= bounds::cost(frame);
            up.erase(upNext++);
            payloadUp += frame->size() - wire::kLengthSize;
        }
        const SessionCore::Written done = core->written(frames, bytes);
        CORE_CHECK(done.idsExhausted == (upNext == wire::kSessionEndId));
        CORE_CHECK(done.resumeHolds == (upBytes < limits.storeBytes / 2 || !up.count(upNext)));
        check();
        if (done.idsExhausted)
            terminate(false);
        else if (done.resumeHolds)
            resumeHolds();
    }

    // The application sends up to three frames, the last one maybe cut
    // short (the rest comes with the next ones), then the shell reads them.
    void feedLocal() {
        const std::uint8_t how = input.byte();
        wire::Bytes bytes;
        bytes.swap(unfed);
        for (unsigned i = 0; i <= how % 3; ++i) {
            const std::uint8_t operand = input.byte();
            std::size_t size = 1 + (operand * 9u) % 1200;
            if (operand == 0xff)
                size = input.byte() % 2 ? 0 : wire::kMaxLocalPayload + 1 + input.byte() % 16;
            const std::size_t at = bytes.size();
            bytes.resize(at + wire::kLengthSize);
            wire::writeU16(bytes.data() + at, static_cast<std::uint16_t>(size));
            if (size == 0 || size > wire::kMaxLocalPayload)
                break;
            for (std::size_t j = 0; j < size; ++j)
                bytes.push_back(static_cast<std::uint8_t>(localFrames * 13 + j));
            ++localFrames;
        }
        if (how & 0x80 && bytes.size() > 1) {
            const std::size_t cut = 1 + input.byte() * bytes.size() / 256;
            unfed.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
            bytes.resize(cut);
        }
        if (stage == SessionStage::Ended || stage == SessionStage::Closing)
            return;                      // the local connection is gone
        Inbox& inbox = reader->buffer(); // as a read would
        const auto room = inbox.space(inbox.size() + bytes.size());
        std::memcpy(room.data(), bytes.data(), bytes.size());
        inbox.commit(bytes.size());
        unread.insert(unread.end(), bytes.begin(), bytes.end());
        if (stage == SessionStage::Open && !readHeld)
            consumeFrames();
    }

    // Session::consumeFrames. False when the session ended.
    bool consumeFrames() {
        const Expected expected = expectFrames();
        const std::uint32_t firstNew = nextDown;
        const SessionCore::Frames frames = core->takeFrames(*reader);
        trace("  frames: %d, %u stored\n", static_cast<int>(frames.what), expected.count);
        CORE_CHECK(frames.what == expected.taken);
        CORE_CHECK(frames.stored == expected.stored);
        CORE_CHECK(frames.what != Taken::BadSize || frames.size == expected.size);
        // Commit the model's frames, checking each against what was stored.
        std::uint32_t id = firstNew;
        core->unacknowledged().walkFrom(firstNew, [&](std::uint32_t frameId,
                                                      const wire::Packet& p) {
            CORE_CHECK(frameId == id);
            const auto header = wire::readPacketHeader(p->data() + kHeaderAt);
            CORE_CHECK(header.sessionId == kSessionId && header.packetId == id);
            CORE_CHECK(header.last == upNext - 1);
            const std::size_t size = wire::readU16(unread.data());
            CORE_CHECK(wire::readU16(p->data() + kSizeAt) == size);
            CORE_CHECK(wire::readU16(p->data()) == size + wire::kDataHeaderSize);
            CORE_CHECK(p->size() == kPayloadAt + size);
            const auto payload = unread.begin() + wire::kLengthSize;
            CORE_CHECK(std::equal(payload, payload + static_cast<std::ptrdiff_t>(size),
                                  p->data() + kPayloadAt));
            down.push_back(bounds::cost(p));
            downBytes += down.back();
            payloadDown += size;
            unread.erase(unread.begin(),
                         unread.begin() + static_cast<std::ptrdiff_t>(wire::kLengthSize + size));
            ++id;
            return true;
        });
        nextDown = id;
        CORE_CHECK(id - firstNew == expected.count);
        if (frames.stored)
            written(firstNew);
        if (frames.what == Taken::ReadHeld) {
            readHeld = true;
            ++readHolds;
        }
        reader->settle();
        check();
        if (frames.what == Taken::BadSize || frames.what == Taken::IdsExhausted) {
            terminate(false);
            return false;
        }
        if (frames.what == Taken::ReadHeld)
            resumeHolds();
        return true;
    }

    // Session::resumeRead.
    void resumeRead() {
        if (readHeld || stage != SessionStage::Open)
            return;
        consumeFrames();
    }

    // Session::onWatch: the application closed its side while the read waits.
    void drainLocal() {
        if (!readHeld || stage == SessionStage::Ended)
            return;
        core->drain();
        drained = true;
        readHeld = false;
        check();
        resumeRead();
    }

    // Session::closeLocal.
    void closeLocal() {
        const Clock::duration linger = std::chrono::milliseconds(1 + input.byte());
        if (stage != SessionStage::Open)
            return;
        core->drain();
        drained = true;
        readHeld = false;
        if (!consumeFrames())
            return;
        const bool keeps = core->close(now, linger);
        CORE_CHECK(keeps == !down.empty());
        if (!keeps) {
            terminate(false);
            return;
        }
        stage = SessionStage::Closing;
        deadline = now + linger;
        up.clear();
        upBytes = 0;
        check();
        resumeHolds();
    }

    // Time passes; the linger timer fires when it is due.
    void passTime() {
        now += std::chrono::milliseconds(input.byte());
        CORE_CHECK(core->lingerPassed(now) == (stage == SessionStage::Closing && now >= deadline));
        if (core->lingerPassed(now))
            terminate(false);
    }

    // A link attaches to the session, or leaves it.
    void attachOrLeave(FakeLink& link) {
        if (!link.owner)
            return;
        if (!link.following) {
            const auto attachment = core->attach(link.link, std::weak_ptr<Session>());
            CORE_CHECK(attachment && attachment->isOf(link.link) && attachment->following());
            CORE_CHECK(!link.heldBy || attachment == link.heldBy);
            if (!core->unacknowledged().empty())
                attachment->written(downFirst, now);
            link.following = true;
            followers.erase(std::remove(followers.begin(), followers.end(), &link),
                            followers.end());
            followers.push_back(&link);
        } else if (input.byte() % 2) {
            CORE_CHECK(!core->attach(link.link, std::weak_ptr<Session>()));
        } else {
            const auto attachment = core->detach(link.link);
            CORE_CHECK(attachment && attachment->isOf(link.link) && !attachment->following());
            link.following = false;
            followers.erase(std::remove(followers.begin(), followers.end(), &link),
                            followers.end());
        }
        checkFollowers();
    }

    // The link's client closes (a held packet is taken whatever the limits,
    // Proxy::check), or the link goes (its hold released first) and a new
    // one takes its place.
    void linkEvent(FakeLink& link) {
        const std::uint8_t what = input.byte() % 3;
        if (what == 0 && link.owner && !link.clientClosed) {
            link.clientClosed = true;
            resume(link);
        } else if (what == 1 && link.owner) {
            release(link);
            followers.erase(std::remove(followers.begin(), followers.end(), &link),
                            followers.end());
            link.owner.reset();
            link.link.reset();
            link.following = false;
            core->dropGoneLinks();
            for (const auto& attachment : core->links())
                CORE_CHECK(!attachment->linkGone());
        } else if (what == 2 && !link.owner) {
            link.renew();
        }
        checkFollowers();
    }

    // Session::terminate: the session ends, its stores are emptied, and the
    // links waiting for it read on.
    void terminate(bool evicted) {
        if (stage == SessionStage::Ended) {
            CORE_CHECK(!core->end(evicted));
            return;
        }
        CORE_CHECK(core->end(evicted));
        CORE_CHECK(core->wasEvicted() == evicted);
        stage = SessionStage::Ended;
        core->emptyStores();
        up.clear();
        upBytes = 0;
        down.clear();
        downFirst = nextDown;
        downBytes = 0;
        readHeld = false;
        check();
        CORE_CHECK(charge->bytes() == 0);
        resumeHolds();
    }

    // A handover: the session's state and frames into a fresh core, whose
    // charge is its own; the old core goes, the links with it, and new ones
    // take their place. The local bytes read and not acted on go along.
    void handover() {
        if (stage == SessionStage::Ended)
            return;
        const SessionCore::Snapshot snapshot = core->snapshot();
        auto nextCharge = std::make_unique<Charge>(budget);
        nextCharge->open(ClientId{"fuzz-core", {}}, std::weak_ptr<Session>());
        auto next = std::make_unique<SessionCore>(kSessionId, limits, metrics, *nextCharge);
        next->restore(snapshot, core->lingerDeadline());
        std::uint32_t id = snapshot.recvNext;
        for (const auto& frame : core->run())
            next->restoreReceived(id++, frame);
        for (const auto& [frameId, frame] : core->framesBeyondGap())
            next->restoreReceived(frameId, frame);
        core->unacknowledged().walkFrom(0, [&](std::uint32_t, const wire::Packet& frame) {
            next->restoreSent(frame);
            return true;
        });
        auto nextReader = std::make_unique<FrameReader>();
        nextReader->restore(reader->buffer().data(), reader->buffer().size());

        core = std::move(next); // the old one takes its figures off the gauges
        charge->retire();
        charge = std::move(nextCharge);
        reader = std::move(nextReader);
        for (auto& link : links)
            link.renew();
        followers.clear();
        queue.clear();
        check();
        CORE_CHECK(core->links().empty() && !core->anyHeld());
    }

    // Handlers posted on the strand run after the event, in order.
    void runPosted() {
        for (std::size_t ran = 0; !posted.empty(); ++ran) {
            CORE_CHECK(ran < 100000);
            auto handler = std::move(posted.front());
            posted.pop_front();
            handler();
        }
    }

    // --- the reference model ---

    struct Expected {
        Offered what = Offered::Taken;
        bool readResumes = false;
        Taken taken = Taken::ReadOn;
        bool stored = false;
        std::size_t size = 0;
        std::uint32_t count = 0;
    };

    // What the core must answer to a packet, and the model's state after it.
    Expected expect(std::uint32_t id, std::uint32_t last, bool force, std::size_t frameSize) {
        Expected e;
        // An ended session drops everything; a live one ends on an
        // acknowledgement of a frame it never sent.
        if (stage == SessionStage::Ended || last >= nextDown) {
            e.what = stage == SessionStage::Ended ? Offered::Dropped : Offered::Mismatch;
            return e;
        }
        if (stage == SessionStage::Closing) {
            acknowledge(last, e);
            e.what = down.empty() ? Offered::TailAcknowledged : Offered::Dropped;
            return e;
        }
        if (id < upNext) {
            ++copies;
            e.what = Offered::Copy;
            return e;
        }
        acknowledge(last, e);
        if (up.count(id)) {
            ++copies;
            e.what = Offered::Copy;
            return e;
        }
        const bool room = upBytes < limits.storeBytes || (readHeld && upBytes < limits.hardBytes);
        if (!force && !room && id != upNext) {
            e.what = Offered::Held;
            return e;
        }
        const std::size_t cost = frameSize + bounds::kEntryCost;
        up[id] = cost;
        upBytes += cost;
        e.what = id == upNext && stage == SessionStage::Open ? Offered::WriteDue : Offered::Taken;
        return e;
    }

    // What the core must answer to an acknowledgement alone: what a data
    // packet's acknowledgement does, and nothing upstream.
    Expected expectAcknowledgement(std::uint32_t last) {
        Expected e;
        if (stage == SessionStage::Ended || last >= nextDown) {
            e.what = stage == SessionStage::Ended ? Offered::Dropped : Offered::Mismatch;
            return e;
        }
        acknowledge(last, e);
        if (stage == SessionStage::Closing && down.empty())
            e.what = Offered::TailAcknowledged;
        return e;
    }

    void acknowledge(std::uint32_t last, Expected& e) {
        while (!down.empty() && downFirst <= last) {
            downBytes -= down.front();
            down.pop_front();
            ++downFirst;
        }
        if (readHeld && downBytes < limits.storeBytes / 2) {
            readHeld = false;
            e.readResumes = true;
        }
    }

    // What takeFrames must answer, from the bytes the reader holds.
    Expected expectFrames() const {
        Expected e;
        std::size_t at = 0;
        std::size_t bytes = downBytes;
        std::uint32_t id = nextDown;
        while (unread.size() - at >= wire::kLengthSize) {
            const std::size_t size = wire::readU16(unread.data() + at);
            if (size == 0 || size > wire::kMaxLocalPayload) {
                e.taken = Taken::BadSize;
                e.size = size;
                return e;
            }
            if (unread.size() - at < wire::kLengthSize + size)
                break;
            if (id == wire::kSessionEndId) {
                e.taken = Taken::IdsExhausted;
                return e;
            }
            at += wire::kLengthSize + size;
            bytes += kPayloadAt + size + bounds::kEntryCost;
            ++id;
            ++e.count;
            e.stored = true;
            if (bytes >= limits.storeBytes && !drained) {
                e.taken = Taken::ReadHeld;
                return e;
            }
        }
        return e;
    }

    std::size_t gapFrames() const {
        std::size_t run = 0;
        while (up.count(upNext + static_cast<std::uint32_t>(run)))
            ++run;
        return up.size() - run;
    }

    // The core against the model.
    void check() {
        CORE_CHECK(core->stage() == stage);
        CORE_CHECK(core->nextUpstream() == upNext);
        CORE_CHECK(core->nextDownstream() == nextDown);
        CORE_CHECK(core->upstreamFrames() == up.size());
        CORE_CHECK(core->upstreamBytes() == upBytes);
        CORE_CHECK(core->canDrain() == (up.count(upNext) > 0));
        CORE_CHECK(core->gapFrames() == gapFrames());
        CORE_CHECK(metrics.gapFrames == gapFrames());
        const UnackedStore& sent = core->unacknowledged();
        CORE_CHECK(sent.size() == down.size());
        CORE_CHECK(sent.bytes() == downBytes);
        CORE_CHECK(sent.firstId() == downFirst && downFirst + down.size() == nextDown);
        CORE_CHECK(metrics.unacknowledgedBytes == downBytes);
        CORE_CHECK(core->heldBytes() == upBytes + downBytes);
        CORE_CHECK(charge->bytes() == upBytes + downBytes);
        CORE_CHECK(core->readHeld() == readHeld);
        CORE_CHECK(core->draining() == drained);
        CORE_CHECK(core->anyHeld() == !queue.empty());
        CORE_CHECK(core->upstreamPayload() == payloadUp);
        CORE_CHECK(core->downstreamPayload() == payloadDown);
        CORE_CHECK(metrics.duplicatePackets == copies);
        CORE_CHECK(metrics.downstreamHolds == readHolds);
        if (stage == SessionStage::Closing)
            CORE_CHECK(core->lingerDeadline() == deadline);
        checkRoundTrips(false);
    }

    // The followers put the frames from firstId on in a write.
    void written(std::uint32_t firstId) {
        for (const auto& attachment : core->links())
            if (attachment->following())
                attachment->written(firstId, now);
    }

    // Each link's round trip against what was seen of it: a new sample only
    // when an acknowledgement was applied (acknowledged), one at a time.
    void checkRoundTrips(bool acknowledged) {
        timed.erase(std::remove_if(timed.begin(), timed.end(),
                                   [](const Timed& t) { return t.attachment.expired(); }),
                    timed.end());
        for (const auto& attachment : core->links()) {
            auto t = std::find_if(timed.begin(), timed.end(), [&](const Timed& t) {
                return !t.attachment.owner_before(attachment) &&
                       !attachment.owner_before(t.attachment);
            });
            if (t == timed.end())
                t = timed.insert(timed.end(), Timed{attachment, 0, {}, {}});
            const RoundTrip& rtt = attachment->roundTrip();
            if (rtt.samples() != t->samples) {
                CORE_CHECK(acknowledged && rtt.samples() == t->samples + 1);
                const Clock::duration sample = rtt.last();
                trace("  a round trip sample: %lld ms\n",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(sample).count()));
                CORE_CHECK(sample >= Clock::duration::zero());
                CORE_CHECK(sample <= now - kStart);
                t->least = t->samples == 0 ? sample : std::min(t->least, sample);
                t->most = t->samples == 0 ? sample : std::max(t->most, sample);
                t->samples = rtt.samples();
            }
            if (t->samples > 0) {
                CORE_CHECK(rtt.least() == t->least);
                CORE_CHECK(rtt.least() <= rtt.smoothed() && rtt.smoothed() <= t->most);
            }
        }
    }

    // The links that follow the session, in the order they attached.
    void checkFollowers() {
        std::vector<FakeLink*> visited;
        core->forEachFollower([&](const std::shared_ptr<Proxy>& proxy) {
            for (auto& link : links)
                if (link.owner && !link.link.owner_before(proxy) && !proxy.owner_before(link.link))
                    visited.push_back(&link);
        });
        CORE_CHECK(visited == followers);
        check();
    }

    Input& input;
    SessionLimits limits;
    Metrics metrics;
    Budget budget;
    std::unique_ptr<Charge> charge;
    std::unique_ptr<SessionCore> core;
    std::unique_ptr<FrameReader> reader;
    std::deque<std::function<void()>> posted;
    FakeLink links[kLinks];
    static constexpr Clock::time_point kStart{std::chrono::hours(1)};
    Clock::time_point now{kStart};
    // What each attachment's round trip has shown: its samples, the least
    // and the longest of them.
    struct Timed {
        std::weak_ptr<Attachment> attachment;
        std::uint64_t samples;
        Clock::duration least, most;
    };
    std::vector<Timed> timed;

    // The model: the stage, the upstream store by id (each frame's cost), the
    // downstream store in id order, the application's bytes not acted on yet.
    SessionStage stage = SessionStage::Connecting;
    std::map<std::uint32_t, std::size_t> up;
    std::size_t upBytes = 0;
    std::uint32_t upNext = 1;
    std::uint32_t highest = 0; // the highest upstream id a client has sent
    std::map<std::uint32_t, std::size_t> payloadOf;
    std::deque<std::size_t> down;
    std::size_t downBytes = 0;
    std::uint32_t downFirst = 1;
    std::uint32_t nextDown = 1;
    wire::Bytes unread;
    wire::Bytes unfed;
    std::uint32_t localFrames = 0;
    bool readHeld = false;
    bool drained = false;
    Clock::time_point deadline;
    std::uint64_t payloadUp = 0;
    std::uint64_t payloadDown = 0;
    std::uint64_t copies = 0;
    std::uint64_t readHolds = 0;
    // Links in the order they were held; a link renewed is another link.
    struct Queued {
        FakeLink* link;
        std::uint64_t generation;
    };
    std::vector<Queued> queue;
    std::vector<FakeLink*> followers; // in the order they attached
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    World world(input);
    while (!input.done())
        world.step();
    return 0;
}
