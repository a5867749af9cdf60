// The session's protocol without sockets or timers: tables of packets offered
// and frames read, against what the core answers and what its stores, its
// charge and the figures hold after each step. Time is passed in, so the
// linger limit and the held link's age take no waiting.
#include "core_rig.h"
#include "link_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Offered = SessionCore::Offered;
using Taken = SessionCore::Taken;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A local frame's bytes: its length field, then payload bytes of value tag.
wire::Bytes localFrame(std::size_t payload, std::uint8_t tag = 0x61) {
    wire::Bytes bytes(wire::kLengthSize + payload, tag);
    wire::writeU16(bytes.data(), static_cast<std::uint16_t>(payload));
    return bytes;
}

// Stands for a link: an owner the attachments can tell apart and see go,
// without a socket behind it.
std::shared_ptr<Proxy> fakeLink(std::shared_ptr<int>& owner) {
    owner = std::make_shared<int>(0);
    return std::shared_ptr<Proxy>(owner, static_cast<Proxy*>(nullptr));
}

struct Core : CoreRig {
    explicit Core(const SessionLimits& limits = {}) : CoreRig(7, limits, "core-test") {}
    SessionCore::Offer offer(std::uint32_t id, std::uint32_t last, std::size_t payload = 10,
                             bool force = false) {
        const wire::Bytes frame = localFrame(payload);
        return core->offer(id, last, wire::FrameView{frame.data(), frame.size()}, force, now);
    }
    // The application sends `count` frames of `payload` bytes.
    SessionCore::Frames read(std::size_t count, std::size_t payload = 10) {
        for (std::size_t i = 0; i < count; ++i) {
            const wire::Bytes frame = localFrame(payload);
            reader.restore(frame.data(), frame.size());
        }
        return core->takeFrames(reader);
    }
    // Ids of the run the application can be written next.
    std::size_t run() const { return core->run().size(); }
    // The fake clock: what offer passes as the time of arrival.
    SessionCore::Clock::time_point now{std::chrono::hours(1)};
};

// What the core's frames cost, as the budget counts them.
std::size_t upstreamCost(std::size_t payload) {
    return wire::kLengthSize + payload + bounds::kEntryCost;
}

TEST(SessionCore, UpstreamPacketsAreOrderedDeduplicatedAndAcknowledged) {
    struct Step {
        std::uint32_t id;
        Offered expected;
        std::size_t run;  // frames ready for the application after it
        std::size_t gaps; // frames beyond a gap
    };
    // The first id the application waits for is 1; only the packet that
    // makes the run start asks for a write.
    const std::vector<Step> steps = {
        {3, Offered::Taken, 0, 1},    {2, Offered::Taken, 0, 2}, {3, Offered::Copy, 0, 2},
        {1, Offered::WriteDue, 3, 0}, {1, Offered::Copy, 3, 0},  {5, Offered::Taken, 3, 1},
        {4, Offered::Taken, 5, 0},    {4, Offered::Copy, 5, 0},
    };
    Core c;
    c.open();
    std::uint64_t copies = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("packet " + std::to_string(step.id));
        EXPECT_EQ(c.offer(step.id, 0).what, step.expected);
        EXPECT_EQ(c.run(), step.run);
        EXPECT_EQ(c.core->gapFrames(), step.gaps);
        EXPECT_EQ(c.metrics.gapFrames, step.gaps);
        copies += step.expected == Offered::Copy;
    }
    EXPECT_EQ(c.metrics.duplicatePackets, copies);
    EXPECT_EQ(c.core->upstreamBytes(), 5 * upstreamCost(10));

    // Written: the frames leave the store, and a copy of one is still a copy.
    const auto done = c.core->written(5, 5 * (wire::kLengthSize + 10));
    EXPECT_FALSE(done.idsExhausted);
    EXPECT_TRUE(done.resumeHolds);
    EXPECT_EQ(c.core->upstreamBytes(), 0u);
    EXPECT_EQ(c.core->upstreamPayload(), 50u);
    EXPECT_EQ(c.metrics.upstreamPayloadBytes, 50u);
    EXPECT_EQ(c.offer(2, 0).what, Offered::Copy);
    EXPECT_EQ(c.offer(6, 0).what, Offered::WriteDue);
}

// Stores of `frames` frames of 100 bytes, growing to `hard` while the local
// read waits.
SessionLimits smallStores(std::size_t frames, std::size_t hard) {
    SessionLimits limits;
    limits.storeBytes = frames * upstreamCost(100);
    limits.hardBytes = hard * upstreamCost(100);
    return limits;
}

TEST(SessionCore, ThePacketAwaitedIsTakenEvenWhenTheStoreIsFull) {
    Core c(smallStores(4, 8));
    c.open();
    for (std::uint32_t id = 2; id <= 5; ++id)
        EXPECT_EQ(c.offer(id, 0, 100).what, Offered::Taken);
    // Full, behind a gap: more beyond the gap wait with their links...
    EXPECT_EQ(c.offer(6, 0, 100).what, Offered::Held);
    // ...unless their client has closed (force)...
    EXPECT_EQ(c.offer(6, 0, 100, true).what, Offered::Taken);
    // ...but the one that fills the gap is always taken.
    EXPECT_EQ(c.offer(1, 0, 100).what, Offered::WriteDue);
    EXPECT_EQ(c.run(), 6u);
    EXPECT_EQ(c.offer(7, 0, 100).what, Offered::Held);
}

TEST(SessionCore, WhileTheLocalReadWaitsTheUpstreamStoreGrowsToItsHardCap) {
    // Downstream frames of 100 bytes fill the downstream store alike.
    Core c(smallStores(4, 6));
    c.open();
    const auto read = c.read(10, 100);
    EXPECT_EQ(read.what, Taken::ReadHeld);
    EXPECT_TRUE(read.stored);
    EXPECT_TRUE(c.core->readHeld());
    EXPECT_EQ(c.metrics.downstreamHolds, 1u);
    const std::size_t stored = c.core->unacknowledged().size();
    EXPECT_LT(stored, 10u); // the rest waits in the reader

    // Packets beyond a gap, acknowledging nothing: taken up to the hard cap.
    std::vector<Offered> answers;
    for (std::uint32_t id = 2; id <= 8; ++id)
        answers.push_back(c.offer(id, 0, 100).what);
    EXPECT_EQ(answers,
              (std::vector<Offered>{Offered::Taken, Offered::Taken, Offered::Taken, Offered::Taken,
                                    Offered::Taken, Offered::Taken, Offered::Held}));
    // The acknowledgement rides on a held packet all the same, and brings the
    // store below its low mark: the read resumes.
    const auto offer = c.offer(8, static_cast<std::uint32_t>(stored), 100);
    EXPECT_EQ(offer.what, Offered::Held);
    EXPECT_TRUE(offer.readResumes);
    EXPECT_FALSE(c.core->readHeld());
    EXPECT_TRUE(c.core->unacknowledged().empty());
    // The frames that waited in the reader come next.
    EXPECT_TRUE(c.core->takeFrames(c.reader).stored);
    EXPECT_EQ(c.core->unacknowledged().firstId(), stored + 1);
}

TEST(SessionCore, DownstreamFramesAreNumberedStoredAndCharged) {
    Core c;
    c.open();
    const std::size_t before = c.charge.bytes();
    EXPECT_EQ(c.offer(1, 0).what, Offered::WriteDue);
    const auto read = c.read(3, 20);
    EXPECT_EQ(read.what, Taken::ReadOn);
    EXPECT_TRUE(read.stored);
    const UnackedStore& sent = c.core->unacknowledged();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::uint32_t> ids, lasts;
    sent.walkFrom(0, [&](std::uint32_t id, const wire::Packet& frame) {
        const auto header = wire::readPacketHeader(frame->data() + wire::kLengthSize);
        EXPECT_EQ(header.sessionId, 7u);
        ids.push_back(header.packetId);
        lasts.push_back(header.last);
        EXPECT_EQ(id, header.packetId);
        return true;
    });
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    // Each carries the acknowledgement of what the application was given so
    // far: nothing, as frame 1 is still in the store.
    EXPECT_EQ(lasts, (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(c.metrics.downstreamPackets, 3u);
    EXPECT_EQ(c.metrics.downstreamPayloadBytes, 60u);
    // The stores and the figures move together: the charge and the gauge
    // are fed by the stores themselves.
    EXPECT_EQ(c.metrics.unacknowledgedBytes, sent.bytes());
    EXPECT_EQ(c.charge.bytes() - before, c.core->heldBytes());
    EXPECT_EQ(c.offer(2, 2).what, Offered::Taken);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(c.metrics.unacknowledgedBytes, sent.bytes());
    EXPECT_EQ(c.charge.bytes() - before, c.core->heldBytes());
    c.core->end();
    c.core->emptyStores();
    EXPECT_EQ(c.metrics.unacknowledgedBytes, 0u);
    EXPECT_EQ(c.metrics.gapFrames, 0u);
    EXPECT_EQ(c.charge.bytes(), before);
}

TEST(SessionCore, WhatEndsASession) {
    struct Case {
        const char* name;
        std::size_t payload; // of the frame the application sends
        Taken expected;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"empty frame", 0, Taken::BadSize, 0},
        {"largest frame", wire::kMaxLocalPayload, Taken::ReadOn, 0},
        {"too large", wire::kMaxLocalPayload + 1, Taken::BadSize, wire::kMaxLocalPayload + 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Core c;
        c.open();
        const auto frames = c.read(1, test.payload);
        EXPECT_EQ(frames.what, test.expected);
        EXPECT_EQ(frames.size, test.size);
    }

    // An acknowledgement of a frame never sent is another incarnation's.
    Core c;
    c.open();
    c.read(2);
    EXPECT_EQ(c.offer(1, 3).what, Offered::Mismatch);
    EXPECT_EQ(c.core->unacknowledged().size(), 2u); // nothing applied
    EXPECT_EQ(c.offer(1, 2).what, Offered::WriteDue);
    // Once ended, packets have nowhere to go, and end happens once.
    EXPECT_TRUE(c.core->end());
    EXPECT_FALSE(c.core->end());
    EXPECT_EQ(c.offer(2, 0).what, Offered::Dropped);
}

TEST(SessionCore, IdsRunOutInBothDirections) {
    SessionLimits limits;
    limits.firstUpstreamId = wire::kLastDataId;
    Core c(limits);
    c.open();
    EXPECT_EQ(c.offer(wire::kLastDataId, 0).what, Offered::WriteDue);
    EXPECT_TRUE(c.core->written(1, wire::kLengthSize + 10).idsExhausted);

    // Downstream: the id before the session end is the last one handed out.
    Core d;
    d.core->restore(
        {SessionStage::Open, wire::kLastDataId, 1, wire::kLastDataId, false, false, 0, 0},
        Clock::time_point());
    const auto frames = d.read(2);
    EXPECT_EQ(frames.what, Taken::IdsExhausted);
    EXPECT_TRUE(frames.stored);
    EXPECT_EQ(d.core->unacknowledged().size(), 1u);
}

TEST(SessionCore, AClosedSessionKeepsItsTailUntilAcknowledgedOrTheLingerLimit) {
    const Clock::time_point start{std::chrono::hours(1)};
    // Nothing unacknowledged: nothing to keep.
    {
        Core c;
        c.open();
        EXPECT_FALSE(c.core->close(start, 30s));
        EXPECT_TRUE(c.core->isOpen());
    }
    Core c;
    c.open();
    c.offer(2, 0); // beyond a gap: dropped at the close
    c.read(3);
    EXPECT_TRUE(c.core->close(start, 30s));
    EXPECT_TRUE(c.core->closing());
    EXPECT_EQ(c.core->upstreamBytes(), 0u);
    EXPECT_EQ(c.metrics.gapFrames, 0u);
    EXPECT_FALSE(c.core->lingerPassed(start + 29s));
    EXPECT_TRUE(c.core->lingerPassed(start + 30s));
    // Packets count only for their acknowledgements; the last one ends it.
    EXPECT_EQ(c.offer(1, 1).what, Offered::Dropped);
    EXPECT_EQ(c.core->upstreamBytes(), 0u);
    EXPECT_EQ(c.offer(2, 3).what, Offered::TailAcknowledged);
    EXPECT_TRUE(c.core->unacknowledged().empty());
}

// A link's acknowledgement packet: the `last` of a data packet without the
// packet. It drops what it covers, resumes the held read, is checked against
// the last frame sent and ends a closed session's tail, and touches nothing
// upstream (no id, no store, no copy counted).
TEST(SessionCore, AnAcknowledgementAloneActsAsADataPacketsLastDoes) {
    enum class Before { Nothing, ReadOn, Close, End };
    struct Step {
        const char* name;
        Before before;
        std::uint32_t last;
        Offered expected;
        bool readResumes;
        std::size_t unacknowledged; // after it
        bool readHeld;
    };
    // Four frames of 100 bytes fill the downstream store (the read waits);
    // one alone is below its low mark.
    const std::vector<Step> steps = {
        {"nothing yet", Before::Nothing, 0, Offered::Taken, false, 4, true},
        {"beyond the last sent", Before::Nothing, 5, Offered::Mismatch, false, 4, true},
        {"two of four", Before::Nothing, 2, Offered::Taken, false, 2, true},
        {"stale", Before::Nothing, 1, Offered::Taken, false, 2, true},
        {"below the low mark", Before::Nothing, 3, Offered::Taken, true, 1, false},
        {"the rest read", Before::ReadOn, 4, Offered::Taken, false, 2, false},
        {"closed, part of the tail", Before::Close, 5, Offered::Taken, false, 1, false},
        {"closed, beyond", Before::Nothing, 7, Offered::Mismatch, false, 1, false},
        {"closed, the whole tail", Before::Nothing, 6, Offered::TailAcknowledged, false, 0, false},
        {"ended", Before::End, 9, Offered::Dropped, false, 0, false},
    };
    Core c(smallStores(4, 8));
    c.open();
    ASSERT_EQ(c.read(6, 100).what, Taken::ReadHeld);
    ASSERT_EQ(c.core->unacknowledged().size(), 4u);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before == Before::ReadOn) {
            EXPECT_EQ(c.core->takeFrames(c.reader).what, Taken::ReadOn);
        } else if (step.before == Before::Close) {
            EXPECT_TRUE(c.core->close(Clock::time_point{std::chrono::hours(1)}, 30s));
        } else if (step.before == Before::End) {
            EXPECT_TRUE(c.core->end());
        }
        const SessionCore::Offer answer = c.core->acknowledge(step.last, Clock::time_point());
        EXPECT_EQ(answer.what, step.expected);
        EXPECT_EQ(answer.readResumes, step.readResumes);
        EXPECT_EQ(c.core->unacknowledged().size(), step.unacknowledged);
        EXPECT_EQ(c.core->readHeld(), step.readHeld);
        EXPECT_EQ(c.metrics.unacknowledgedBytes, c.core->unacknowledged().bytes());
        EXPECT_EQ(c.core->nextUpstream(), 1u);
        EXPECT_EQ(c.core->upstreamFrames(), 0u);
        EXPECT_EQ(c.metrics.duplicatePackets, 0u);
    }
    // Upstream it took nothing: the first data packet is still the one the
    // application waits for (were the session open).
    Core d;
    d.open();
    d.read(1);
    EXPECT_EQ(d.core->acknowledge(1, Clock::time_point()).what, Offered::Taken);
    EXPECT_EQ(d.offer(1, 1).what, Offered::WriteDue);
}

TEST(SessionCore, DrainingReadsEverythingWhateverTheLimit) {
    Core c(smallStores(2, 4));
    c.open();
    EXPECT_EQ(c.read(5, 100).what, Taken::ReadHeld);
    c.core->drain();
    EXPECT_FALSE(c.core->readHeld());
    EXPECT_EQ(c.core->takeFrames(c.reader).what, Taken::ReadOn);
    EXPECT_EQ(c.core->unacknowledged().size(), 5u);
}

TEST(SessionCore, HeldLinksTakeTheirTurnsInTheOrderTheyWereHeld) {
    Core c;
    c.open();
    std::shared_ptr<int> ownerA, ownerB, ownerC;
    auto a = fakeLink(ownerA), b = fakeLink(ownerB), d = fakeLink(ownerC);
    const std::weak_ptr<Session> self;
    const Clock::time_point t0{std::chrono::hours(2)};

    ASSERT_TRUE(c.core->attach(a, self));
    EXPECT_FALSE(c.core->attach(a, self)); // follows already
    const auto heldB = c.core->hold(b, self, t0);
    const auto heldA = c.core->hold(a, self, t0 + 1s);
    const auto heldD = c.core->hold(d, self, t0 + 2s);
    EXPECT_TRUE(c.core->anyHeld());
    // D acted by itself meanwhile (its client closed): passed over.
    heldD->release();

    const auto turns = c.core->takeTurns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0], heldB);
    EXPECT_EQ(turns[1], heldA);
    EXPECT_FALSE(c.core->anyHeld());
    // Offered its turn, a link is held until it acts: B is not taken and
    // waits again, keeping the time it was first held.
    EXPECT_TRUE(heldB->held());
    EXPECT_FALSE(heldB->waiting());
    EXPECT_EQ(c.core->hold(b, self, t0 + 10s), heldB);
    EXPECT_EQ(heldB->heldSince(), t0);
    heldA->release();
    EXPECT_EQ(c.core->takeTurns(), (std::vector<std::shared_ptr<Attachment>>{heldB}));
    // A link that leaves follows no more, held or not.
    ASSERT_TRUE(c.core->attach(d, self));
    const auto leftD = c.core->detach(d);
    ASSERT_TRUE(leftD);
    EXPECT_FALSE(leftD->following());
    EXPECT_FALSE(c.core->detach(d));

    // B attaches now: it follows after A, the link that attached first.
    EXPECT_EQ(c.core->attach(b, self), heldB);
    std::vector<std::shared_ptr<Attachment>> following;
    for (const auto& attachment : c.core->links())
        if (attachment->following())
            following.push_back(attachment);
    ASSERT_EQ(following.size(), 2u);
    EXPECT_TRUE(following[0]->isOf(a));
    EXPECT_EQ(following[1], heldB);
    // A held link that leaves keeps its attachment until its turn; links
    // gone drop out.
    EXPECT_EQ(c.core->detach(b), heldB);
    EXPECT_FALSE(heldB->following());
    a.reset();
    ownerA.reset();
    c.core->dropGoneLinks();
    ASSERT_EQ(c.core->links().size(), 1u);
    EXPECT_EQ(c.core->links()[0], heldB);
}

TEST(SessionCore, ASnapshotRestoresTheSameSession) {
    Core c;
    c.open();
    c.offer(1, 0, 30);
    c.offer(3, 0, 30);
    c.read(4, 25);
    c.offer(4, 2, 30); // acknowledges two
    const auto snapshot = c.core->snapshot();

    Core d;
    d.core->restore(snapshot, Clock::time_point());
    std::uint32_t next = snapshot.recvNext;
    for (const auto& frame : c.core->run())
        d.core->restoreReceived(next++, frame);
    for (const auto& [id, frame] : c.core->framesBeyondGap())
        d.core->restoreReceived(id, frame);
    c.core->unacknowledged().walkFrom(0, [&](std::uint32_t, const wire::Packet& frame) {
        d.core->restoreSent(frame);
        return true;
    });
    EXPECT_EQ(d.core->stage(), SessionStage::Open);
    EXPECT_EQ(d.core->nextUpstream(), 1u);
    EXPECT_EQ(d.core->nextDownstream(), 5u);
    EXPECT_EQ(d.core->unacknowledged().firstId(), 3u);
    EXPECT_EQ(d.core->heldBytes(), c.core->heldBytes());
    EXPECT_EQ(d.metrics.gapFrames, 2u);
    EXPECT_EQ(d.metrics.unacknowledgedBytes, c.core->unacknowledged().bytes());
    // It goes on where the first left off.
    EXPECT_EQ(d.offer(2, 4, 30).what, Offered::Taken);
    EXPECT_EQ(d.run(), 4u);
    EXPECT_TRUE(d.core->unacknowledged().empty());
}

// --- round trips -------------------------------------------------------------

// A link's writer over the core's store, as braid's links have it: its feed
// is the link's attachment, told of the first frame of each write.
struct CoreFeed {
    struct Key {
        std::shared_ptr<Attachment> attachment;
        const SessionCore* core;
    };
    using Holder = const SessionCore*;
    static Holder lock(const Key& key) { return key.core; }
    static const UnackedStore& store(const Holder& core) { return core->unacknowledged(); }
    static bool gone(const Key& key) { return !key.attachment->following(); }
    static bool same(const Key& a, const Key& b) { return a.attachment == b.attachment; }
    static void written(const Key& key, std::uint32_t frameId, Clock::time_point now) {
        key.attachment->written(frameId, now);
    }
};

struct RttStep {
    enum Op {
        Read,   // the application sends n frames
        Write,  // the link writes what it has, and the write completes
        Ack,    // an upstream packet arrives (on any link) acknowledging up to n
        Wait,   // n ms pass
        Follow, // the link attaches and follows from the first unacknowledged frame
        Leave,  // the link leaves the session
        Hold,   // the link's packet waits for the session
    } op;
    int link;
    std::uint32_t n;
};
RttStep read(std::uint32_t frames) {
    return {RttStep::Read, 0, frames};
}
RttStep write(int link) {
    return {RttStep::Write, link, 0};
}
RttStep ack(std::uint32_t last) {
    return {RttStep::Ack, 0, last};
}
RttStep wait(std::uint32_t ms) {
    return {RttStep::Wait, 0, ms};
}
RttStep follow(int link) {
    return {RttStep::Follow, link, 0};
}
RttStep leave(int link) {
    return {RttStep::Leave, link, 0};
}
RttStep hold(int link) {
    return {RttStep::Hold, link, 0};
}

struct RttFigures {
    std::uint64_t samples;
    Clock::duration smoothed, variation, least;
};

struct RttCase {
    const char* name;
    std::vector<RttStep> steps;
    RttFigures a, b; // links 0 and 1 at the end
};

// Two links, each with its writer, driven by the steps on the fake clock.
struct RttRig : Core {
    RttRig() {
        open();
        for (auto& link : links)
            link.proxy = fakeLink(link.owner);
    }
    struct Link {
        std::shared_ptr<int> owner;
        std::shared_ptr<Proxy> proxy;
        LinkWriter<CoreFeed> writer;
        std::shared_ptr<Attachment> attachment; // the last one it had
    };
    void run(const RttStep& step) {
        Link& link = links[step.link];
        switch (step.op) {
        case RttStep::Read:
            ASSERT_EQ(read(step.n).what, Taken::ReadOn);
            break;
        case RttStep::Write:
            if (link.writer.prepare(now))
                link.writer.onSent();
            break;
        case RttStep::Ack:
            ASSERT_EQ(offer(nextUp++, step.n).what, Offered::WriteDue);
            core->written(1, localFrame(10).size());
            break;
        case RttStep::Wait:
            now += std::chrono::milliseconds(step.n);
            break;
        case RttStep::Follow:
            if (auto attachment = core->attach(link.proxy, self)) {
                link.attachment = attachment;
                link.writer.follow(CoreFeed::Key{attachment, core.get()});
            }
            break;
        case RttStep::Leave:
            if (auto attachment = core->detach(link.proxy))
                link.writer.unfollow(CoreFeed::Key{attachment, core.get()}, nullptr);
            break;
        case RttStep::Hold:
            link.attachment = core->hold(link.proxy, self, now);
            break;
        }
    }
    Link links[2];
    std::uint32_t nextUp = 1;
    const std::weak_ptr<Session> self;
};

void expectFigures(const RttRig::Link& link, const RttFigures& expected, const char* which) {
    SCOPED_TRACE(which);
    if (expected.samples == 0 && !link.attachment)
        return;
    ASSERT_TRUE(link.attachment);
    const RoundTrip& rtt = link.attachment->roundTrip();
    EXPECT_EQ(rtt.samples(), expected.samples);
    const auto us = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    EXPECT_EQ(us(rtt.smoothed()), us(expected.smoothed));
    EXPECT_EQ(us(rtt.variation()), us(expected.variation));
    EXPECT_EQ(us(rtt.least()), us(expected.least));
}

constexpr RttFigures kNoSample{0, {}, {}, {}};
constexpr RttFigures oneSample(Clock::duration r) {
    return {1, r, r / 2, r};
}

// The round trip of each link in the session: from a frame put in a write on
// the link to the first acknowledgement that covers it, one frame timed at a
// time per link, whichever link brings the acknowledgement.
TEST(SessionCore, EachLinkTimesItsFramesToTheirAcknowledgement) {
    const std::vector<RttCase> cases = {
        {"the acknowledgement times the probe of every link that wrote the frame",
         {follow(0), follow(1), read(3), write(0), wait(30), write(1), wait(20), ack(1)},
         oneSample(50ms),
         oneSample(20ms)},
        {"a late link times only the frames it wrote, not those acknowledged before",
         {follow(0), follow(1), read(3), write(0), wait(40), ack(1), write(1), wait(5), ack(3)},
         oneSample(40ms),
         oneSample(5ms)},
        {"a link that had nothing to write times nothing",
         {follow(0), follow(1), read(1), write(0), wait(10), ack(1), write(1), wait(10), read(1),
          write(0), wait(10), ack(2)},
         {2, 10ms, 3750us, 10ms},
         kNoSample},
        // 100, 60, 140 ms: srtt 100, 95, 100.625; rttvar 50, 47.5, 46.875.
        {"the smoothed round trip and its variation follow the samples, the least stays",
         {follow(0), read(1), write(0), wait(100), ack(1), read(1), write(0), wait(60), ack(2),
          read(1), write(0), wait(140), ack(3)},
         {3, 100625us, 46875us, 60ms},
         kNoSample},
        // Frame 2 goes out while 1 is timed; frame 3 is timed from its own
        // write, and the acknowledgement of 2 alone does not cover it.
        // Samples of 20 and 15 ms.
        {"one frame at a time: none timed while one is out, none below the probe",
         {follow(0), read(1), write(0), wait(10), read(1), write(0), wait(10), ack(1), read(1),
          write(0), wait(10), ack(2), wait(5), ack(3)},
         {2, 19375us, 8750us, 15ms},
         kNoSample},
        // Held, the link keeps its attachment while it leaves; following again
        // it writes from the first unacknowledged frame on, timed afresh.
        {"a link that follows again starts its probe afresh",
         {hold(0), follow(0), read(1), write(0), leave(0), wait(50), follow(0), write(0), wait(10),
          ack(1)},
         oneSample(10ms),
         kNoSample},
    };
    for (const RttCase& test : cases) {
        SCOPED_TRACE(test.name);
        RttRig rig;
        for (const RttStep& step : test.steps) {
            rig.run(step);
            if (testing::Test::HasFatalFailure())
                return;
        }
        expectFigures(rig.links[0], test.a, "link 0");
        expectFigures(rig.links[1], test.b, "link 1");
    }
}

} // namespace
