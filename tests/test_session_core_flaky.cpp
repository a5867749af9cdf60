// A session over a flaky network, simulated around one SessionCore with no
// socket and a fake clock (seeded, deterministic): a client sends every
// upstream packet on every link, and reads what the links send it of the
// downstream store; its acknowledgements ride on its packets (on empty ones
// when it has nothing else to send). Links fail at random, losing what they
// carried either way, and the client replaces them as a client must: the new
// link is sent everything it has not seen acknowledged, and follows the
// session from its oldest unacknowledged frame. Links deliver at their own
// random pace, so packets arrive out of order across links, and some are
// carried twice. The application writes in random chunks, sends frames cut
// anywhere, writes before it reads on (while its own write waits, it reads
// nothing), and closes once it has everything; the session ends when the
// client has acknowledged its tail. Small stores make the links wait for
// their turns and the local read wait for acknowledgements.
//
// Every upstream frame must reach the application once and in order, every
// downstream frame the client in order, acknowledged; no link may be left
// waiting and every gauge and the charge must be back to zero. While each
// link keeps its packets in order, as TCP does, every wait must end with a
// turn: no link is held past the held limit, and nothing stalls. A network
// that also reorders packets within a link (which TCP never does) may leave
// the packet the application waits for behind a held one on every link:
// then the held limit and the client's replacing of links must recover.
//
// BRAID_CORE_FLAKY_SEEDS=N runs N seeds of the default mix (200 unless set).
#include "core_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Offered = SessionCore::Offered;
using Taken = SessionCore::Taken;
using Clock = SessionCore::Clock;
using namespace std::chrono_literals;

struct Network {
    std::uint32_t seed;
    double failure;   // of each link in each tick
    double duplicate; // an upstream packet carried twice on a link
    double reorder;   // an upstream packet overtaking some sent before it on its link
    std::size_t links;
    std::size_t storeBytes;
    // What the client keeps unacknowledged at most, in stores (braid-connect
    // keeps half of one).
    double window;
    // The application writes before it reads on: only a client within half
    // a store can count on getting its acknowledgements to braid then (a
    // greedy one fills the store beyond the hard cap and waits for the
    // application, which waits for braid).
    bool appWritesFirst;
};

// What a run saw, for the table to show that it reached every mechanism.
struct Seen {
    std::size_t holds = 0, turns = 0, readHolds = 0, copies = 0, linkFailures = 0;
    std::size_t heldTooLong = 0, stalls = 0; // links replaced for either
    std::size_t ticks = 0;
};

constexpr std::uint32_t kSessionId = 9;
// braid-connect's acknowledgement delay, in ticks.
constexpr std::size_t kAcknowledgeDelayTicks = 20;
// While the local read waits for acknowledgements and the application, which
// writes first, reads nothing, the empty packets that bring them fill the
// upstream store's slack above the client's window (to the hard cap) at
// bounds::kEntryCost each: braid's own stores (16 MiB, acknowledgements per
// MiB taken) leave room for some 100 000 of them, against a few dozen per
// held read. A store of a few KiB would leave room for a dozen, so the rows
// with such an application take stores of at least this.
constexpr std::size_t kSlackStore = 16384;
constexpr std::size_t kUpstreamFrames = 200;   // with data; empty ones carry acknowledgements
constexpr std::size_t kDownstreamFrames = 200; // with data; Nops carry acknowledgements
constexpr Clock::duration kTick = 1ms;
constexpr Clock::duration kHeldLimit = 20ms; // the link's held limit, shrunk
constexpr std::size_t kStallTicks = 40;      // the client replaces a link after this
constexpr std::size_t kMaxTicks = 200000;

// Stores of the network's size, the upstream one growing to twice it.
SessionLimits storesOf(const Network& net) {
    SessionLimits limits;
    limits.setStoreBytes(net.storeBytes);
    return limits;
}

class FlakySession : CoreRig {
  public:
    explicit FlakySession(const Network& net)
        : CoreRig(kSessionId, storesOf(net), "flaky"), net(net), random(net.seed) {
        open();
        for (std::size_t i = 0; i < kDownstreamFrames; ++i) {
            wire::Bytes payload(1 + random() % 900);
            for (std::size_t j = 0; j < payload.size(); ++j)
                payload[j] = static_cast<std::uint8_t>(i * 31 + j);
            appFrame(payload);
        }
        links.resize(net.links);
        for (auto& link : links)
            connect(link);
    }

    Seen run() {
        while (!core->ended() && seen.ticks < kMaxTicks && !::testing::Test::HasFailure()) {
            tick();
            ++seen.ticks;
            now += kTick;
        }
        EXPECT_TRUE(core->ended()) << "no end after " << seen.ticks << " ticks";
        // Every upstream frame with data reached the application (each was
        // checked in order as it came), and the client has every downstream
        // frame, in order: it acknowledged the tail.
        EXPECT_GE(appNext - 1, lastDataId);
        EXPECT_EQ(clientInOrder, appFrames.size());
        EXPECT_TRUE(endedBy == SessionEnd::TailAcknowledged || endedBy == SessionEnd::LocalClose)
            << "ended by " << static_cast<int>(endedBy);
        EXPECT_FALSE(core->anyHeld());
        for (const auto& link : links)
            EXPECT_FALSE(link.heldBy) << "a link is left waiting";
        EXPECT_EQ(metrics.gapFrames, 0u);
        EXPECT_EQ(metrics.unacknowledgedBytes, 0u);
        EXPECT_EQ(charge.bytes(), 0u);
        EXPECT_EQ(core->heldBytes(), 0u);
        if (net.reorder == 0) {
            EXPECT_EQ(seen.stalls, 0u);
        }
        seen.readHolds = metrics.downstreamHolds;
        seen.copies = metrics.duplicatePackets;
        return seen;
    }

  private:
    struct Packet {
        std::uint32_t id, last;
    };
    struct Link {
        std::shared_ptr<int> owner;
        std::shared_ptr<Proxy> proxy;
        std::shared_ptr<Attachment> heldBy;
        // The link writer's place in the session's store: the next id to send.
        std::uint32_t nextToSend = 0;
        std::deque<Packet> inFlight; // upstream, in the order the link delivers them
        std::deque<std::pair<std::uint32_t, wire::Packet>> toClient; // downstream, by id
    };

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }
    std::size_t upTo(std::size_t n) { return random() % (n + 1); }

    void tick() {
        clientSends();
        for (std::size_t i = 0, start = random(); i < links.size(); ++i)
            deliver(links[(start + i) % links.size()], 1 + upTo(7));
        runPosted();
        if (core->isOpen()) {
            // An application that writes before it reads on reads nothing
            // while its write waits.
            const bool writeWaits =
                net.appWritesFirst && core->readHeld() && appFed < appBytes.size();
            if (chance(0.5) && !writeWaits)
                appWrites();
            appSends();
            // It has taken bytes and has nothing to send: a frame of its
            // stream protocol that says nothing (a Nop) carries braid's
            // acknowledgement to the client.
            if (owesAcknowledgement && appFed == appBytes.size()) {
                appFrame(wire::Bytes{4});
                owesAcknowledgement = false;
            }
            runPosted();
        }
        for (auto& link : links) {
            linkSends(link, 1 + upTo(4));
            for (std::size_t n = 1 + upTo(4); n > 0 && !link.toClient.empty(); --n) {
                clientReceives(link.toClient.front().first, link.toClient.front().second);
                link.toClient.pop_front();
            }
        }
        appCloses();
        runPosted();
        watchLinks();
    }

    // --- the client ---

    void clientSends() {
        const bool dataLeft = dataSent < kUpstreamFrames;
        std::size_t unacknowledged = 0;
        for (std::uint32_t id = knownAcknowledged + 1; id < nextClientId; ++id)
            unacknowledged += upFrames[id - 1].size() + bounds::kEntryCost;
        const std::size_t size = 4 + random() % 700;
        const bool room =
            unacknowledged + wire::kLengthSize + size + bounds::kEntryCost <=
            static_cast<std::size_t>(net.window * static_cast<double>(net.storeBytes));
        if (dataLeft && room && chance(0.7)) {
            for (std::size_t n = 1; n > 0 && dataSent < kUpstreamFrames; --n) {
                wire::Bytes payload(size);
                wire::writeU32(payload.data(), nextClientId);
                for (std::size_t j = 4; j < payload.size(); ++j)
                    payload[j] = static_cast<std::uint8_t>(nextClientId + j);
                lastDataId = nextClientId;
                ++dataSent;
                clientSend(payload);
            }
        } else if (clientInOrder > ackSent && acknowledgementDue()) {
            clientSend({}); // an empty packet carries the acknowledgement
        }
    }

    // As braid-connect does: an empty packet carries what the client took
    // once it took a sixteenth of a store since the last acknowledgement
    // went up (kAcknowledgeBytes against kSessionBytes), or a while after it
    // took anything. Each costs braid a stored frame, so an empty packet
    // per frame taken would fill the upstream store's slack above its limit
    // while the application does not read.
    bool acknowledgementDue() {
        if (takenSinceAck >= net.storeBytes / 16)
            return true;
        return seen.ticks - firstTakenTick >= kAcknowledgeDelayTicks;
    }

    void clientSend(const wire::Bytes& payload) {
        takenSinceAck = 0;
        wire::Bytes frame(wire::kLengthSize + payload.size());
        wire::writeU16(frame.data(), static_cast<std::uint16_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), frame.begin() + wire::kLengthSize);
        upFrames.push_back(frame);
        upLasts.push_back(clientInOrder);
        ackSent = clientInOrder;
        const Packet packet{nextClientId++, clientInOrder};
        for (auto& link : links)
            carry(link, packet);
    }

    // The network's part: copies, and reordering within the link.
    void carry(Link& link, const Packet& packet) {
        for (int copies = chance(net.duplicate) ? 2 : 1; copies > 0; --copies) {
            auto at = link.inFlight.end();
            if (chance(net.reorder))
                at -= static_cast<std::ptrdiff_t>(std::min(upTo(3), link.inFlight.size()));
            link.inFlight.insert(at, packet);
        }
    }

    // A downstream frame reaches the client: its id, its bytes and the
    // acknowledgement it carries.
    void clientReceives(std::uint32_t id, const wire::Packet& frame) {
        const auto header = wire::readPacketHeader(frame->data() + wire::kLengthSize);
        ASSERT_EQ(header.sessionId, kSessionId);
        ASSERT_EQ(header.packetId, id);
        ASSERT_LE(id, appFrames.size());
        ASSERT_LT(header.last, nextClientId);
        knownAcknowledged = std::max(knownAcknowledged, header.last);
        const std::size_t at = wire::kLengthSize + wire::kHeaderSize;
        const std::size_t size = wire::readU16(frame->data() + at);
        const wire::Bytes& expected = appFrames[id - 1];
        ASSERT_EQ(size, expected.size()) << "downstream frame " << id;
        ASSERT_EQ(std::memcmp(frame->data() + at + wire::kLengthSize, expected.data(), size), 0);
        if (takenSinceAck == 0)
            firstTakenTick = seen.ticks;
        takenSinceAck += size + 1; // nothing taken is never due
        if (id > clientInOrder)
            clientEarly[id] = true;
        while (clientEarly.count(clientInOrder + 1))
            clientEarly.erase(++clientInOrder);
    }

    // A link fails; the client opens another, which follows the session,
    // and sends on it everything it has not seen acknowledged.
    void replace(Link& link) {
        release(link);
        core->detach(link.proxy);
        link.inFlight.clear();
        link.toClient.clear();
        connect(link);
        for (std::uint32_t id = knownAcknowledged + 1; id < nextClientId; ++id)
            carry(link, Packet{id, upLasts[id - 1]});
    }

    void connect(Link& link) {
        link.owner = std::make_shared<int>(0);
        // Not null: a null link reads as one that is gone. Never dereferenced.
        link.proxy = std::shared_ptr<Proxy>(link.owner, reinterpret_cast<Proxy*>(link.owner.get()));
        if (!core->ended()) {
            ASSERT_TRUE(core->attach(link.proxy, std::weak_ptr<Session>()));
            link.nextToSend = 0; // a link that follows sends from the first frame
        }
    }

    // Links fail at random. A link held past the held limit is closed (and
    // replaced), and so is one when no packet has been offered for a while.
    void watchLinks() {
        for (auto& link : links) {
            if (chance(net.failure)) {
                ++seen.linkFailures;
                replace(link);
            } else if (link.heldBy && link.heldBy->held() &&
                       now - link.heldBy->heldSince() > kHeldLimit) {
                // Waiting this long is the client's doing (more than the
                // store takes, or an application slow to read) only while
                // the store is at half its limit or more and can drain by
                // itself: otherwise the link's turn should have come.
                ++seen.heldTooLong;
                EXPECT_TRUE(!link.heldBy->waiting() ||
                            (core->upstreamBytes() >= net.storeBytes / 2 && core->canDrain()))
                    << "a link waited for a turn that never came: " << core->upstreamBytes()
                    << " bytes stored, " << core->run().size() << " ready";
                replace(link);
            }
        }
        const std::size_t progress = offered + clientInOrder + core->unacknowledged().size();
        if (progress != lastProgress) {
            lastProgress = progress;
            stalled = 0;
        } else if (++stalled > kStallTicks) {
            stalled = 0;
            ++seen.stalls;
            replace(links[random() % links.size()]);
        }
        runPosted();
    }

    // --- the links (Proxy) ---

    // Offers packets from the front of the link until it is held or has
    // delivered `count`.
    void deliver(Link& link, std::size_t count) {
        while (count-- > 0 && !link.inFlight.empty() && !link.heldBy && !core->ended())
            if (!offerFront(link))
                return;
    }

    // False when the link is held.
    bool offerFront(Link& link) {
        ++offered;
        const Packet packet = link.inFlight.front();
        const wire::Bytes& frame = upFrames[packet.id - 1];
        const auto offer = core->offer(packet.id, packet.last,
                                       wire::FrameView{frame.data(), frame.size()}, false, now);
        if (offer.readResumes)
            post([this] { appSends(); });
        switch (offer.what) {
        case Offered::Held:
            link.heldBy = core->hold(link.proxy, std::weak_ptr<Session>(), now);
            ++seen.holds;
            return false;
        case Offered::Mismatch:
            ADD_FAILURE() << "acknowledgement " << packet.last << " beyond what was sent";
            terminate(SessionEnd::Incarnation);
            break;
        case Offered::TailAcknowledged:
            terminate(SessionEnd::TailAcknowledged);
            break;
        default:
            break;
        }
        release(link);
        link.inFlight.pop_front();
        return true;
    }

    // Proxy::resume: the held packet again.
    void resume(Link& link) {
        if (!link.heldBy)
            return;
        if (core->ended()) {
            release(link);
            return;
        }
        if (offerFront(link))
            deliver(link, upTo(2));
    }

    void release(Link& link) {
        if (link.heldBy)
            link.heldBy->release();
        link.heldBy.reset();
    }

    // Proxy::sendStored: the session's frames from where the link left off.
    void linkSends(Link& link, std::size_t count) {
        const auto attachments = core->links();
        for (const auto& attachment : attachments) {
            if (!attachment->isOf(link.proxy) || !attachment->following())
                continue;
            core->unacknowledged().walkFrom(link.nextToSend,
                                            [&](std::uint32_t id, const wire::Packet& frame) {
                                                if (count-- == 0)
                                                    return false;
                                                link.nextToSend = id + 1;
                                                link.toClient.emplace_back(id, frame);
                                                return true;
                                            });
        }
    }

    // --- the session's shell ---

    void post(std::function<void()> handler) { posted.push_back(std::move(handler)); }
    void runPosted() {
        while (!posted.empty()) {
            auto handler = std::move(posted.front());
            posted.pop_front();
            handler();
        }
    }

    // Session::resumeProxies: each held link's turn, as a handler of its own.
    void resumeHolds() {
        for (const auto& attachment : core->takeTurns()) {
            ++seen.turns;
            for (auto& link : links)
                if (link.heldBy == attachment)
                    post([this, &link] { resume(link); });
        }
    }

    void terminate(SessionEnd reason) {
        if (!core->end())
            return;
        endedBy = reason;
        core->emptyStores();
        resumeHolds();
    }

    // --- the application ---

    // Some frames of the run have been written.
    void appWrites() {
        const std::size_t ready = core->run().size();
        if (ready == 0)
            return;
        const std::size_t frames = 1 + upTo(ready - 1);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < frames; ++i, ++appNext) {
            const wire::Packet& frame = core->run()[i];
            const wire::Bytes& expected = upFrames[appNext - 1];
            ASSERT_EQ(frame->size(), expected.size()) << "upstream frame " << appNext;
            ASSERT_EQ(std::memcmp(frame->data(), expected.data(), expected.size()), 0)
                << "upstream frame " << appNext;
            bytes += frame->size();
        }
        const auto done = core->written(frames, bytes);
        EXPECT_FALSE(done.idsExhausted);
        owesAcknowledgement = true;
        if (done.resumeHolds)
            resumeHolds();
    }

    void appFrame(const wire::Bytes& payload) {
        appFrames.push_back(payload);
        appBytes.push_back(static_cast<std::uint8_t>(payload.size()));
        appBytes.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        appBytes.insert(appBytes.end(), payload.begin(), payload.end());
    }

    // The application's bytes in a chunk cut anywhere, then the read.
    void appSends() {
        if (!core->isOpen() || core->readHeld())
            return;
        if (appFed < appBytes.size()) {
            const std::size_t n = std::min(appBytes.size() - appFed, 1 + upTo(2000));
            Inbox& inbox = reader.buffer();
            const auto room = inbox.space(inbox.size() + n);
            std::memcpy(room.data(), appBytes.data() + appFed, n);
            inbox.commit(n);
            appFed += n;
        }
        const auto frames = core->takeFrames(reader);
        ASSERT_NE(frames.what, Taken::BadSize);
        ASSERT_NE(frames.what, Taken::IdsExhausted);
        reader.settle();
        if (frames.what == Taken::ReadHeld)
            resumeHolds();
    }

    // Once it has every frame with data and has sent all of its own, the
    // application closes; its tail waits for the client.
    void appCloses() {
        if (!core->isOpen() || appNext <= lastDataId || dataSent < kUpstreamFrames ||
            appFed < appBytes.size())
            return;
        core->drain();
        const auto frames = core->takeFrames(reader);
        ASSERT_EQ(frames.what, Taken::ReadOn);
        if (!core->close(now, 1h)) {
            terminate(SessionEnd::LocalClose);
            return;
        }
        resumeHolds();
    }

    const Network net;
    std::mt19937 random;
    std::vector<Link> links;
    std::deque<std::function<void()>> posted;
    Clock::time_point now{std::chrono::hours(1)};
    Seen seen;
    SessionEnd endedBy = SessionEnd::Count;

    // The client: its upstream frames by id and the acknowledgement each
    // was built with, what it has received downstream.
    std::vector<wire::Bytes> upFrames;
    std::vector<std::uint32_t> upLasts;
    std::uint32_t nextClientId = 1;
    std::uint32_t lastDataId = 0;
    std::size_t dataSent = 0;
    std::uint32_t knownAcknowledged = 0; // upstream, from braid's last
    std::uint32_t clientInOrder = 0;
    std::uint32_t ackSent = 0;
    // Downstream bytes taken since the last upstream packet, and the tick
    // the first of them came.
    std::size_t takenSinceAck = 0;
    std::size_t firstTakenTick = 0;
    std::map<std::uint32_t, bool> clientEarly;
    std::size_t offered = 0; // packets the links have offered
    std::size_t lastProgress = 0;
    std::size_t stalled = 0;

    // The application: the next upstream id it is to get, its frames.
    std::uint32_t appNext = 1;
    std::vector<wire::Bytes> appFrames;
    wire::Bytes appBytes;
    std::size_t appFed = 0;
    bool owesAcknowledgement = false;
};

std::string describe(const Network& net) {
    return "seed " + std::to_string(net.seed) + ", failure " + std::to_string(net.failure) +
           ", reorder " + std::to_string(net.reorder) + ", window " + std::to_string(net.window) +
           ", " + std::to_string(net.links) + " links, store " + std::to_string(net.storeBytes);
}

TEST(SessionCoreFlaky, EveryFrameArrivesOnceInOrderOverLossyLinks) {
    const std::vector<Network> table = {
        // One link that never fails, a client within half the store.
        {1, 0.0, 0.0, 0.0, 1, 4096, 0.5, true},
        // The usual mix, the same client.
        {2, 0.01, 0.1, 0.0, 3, kSlackStore, 0.5, true},
        {3, 0.05, 0.2, 0.0, 3, kSlackStore, 0.5, true}, // links failing often
        // A client that sends all it has: links held for their turns.
        {5, 0.01, 0.1, 0.0, 3, 2048, 100, false},
        {6, 0.2, 0.0, 0.0, 3, 4096, 100, false},    // a link fails every few ticks
        {7, 0.01, 0.05, 0.0, 4, 65536, 100, false}, // room enough
        // Reordering within links, which may need the held limit to recover.
        {8, 0.0, 0.3, 0.6, 3, 2048, 100, false},
    };
    Seen all;
    for (const Network& net : table) {
        SCOPED_TRACE(describe(net));
        const Seen seen = FlakySession(net).run();
        if (::testing::Test::HasFailure())
            return;
        all.holds += seen.holds;
        all.turns += seen.turns;
        all.readHolds += seen.readHolds;
        all.linkFailures += seen.linkFailures;
        all.heldTooLong += seen.heldTooLong;
        all.stalls += seen.stalls;
        all.copies += seen.copies;
    }
    // The table reaches every mechanism it is about.
    EXPECT_GT(all.holds, 0u);
    EXPECT_GT(all.turns, 0u);
    EXPECT_GT(all.readHolds, 0u);
    EXPECT_GT(all.linkFailures, 0u);
    EXPECT_GT(all.copies, 0u);
}

TEST(SessionCoreFlaky, ManySeeds) {
    std::size_t seeds = 200;
    if (const char* text = std::getenv("BRAID_CORE_FLAKY_SEEDS"))
        seeds = std::strtoul(text, nullptr, 10);
    for (std::uint32_t seed = 1000; seed < 1000 + seeds; ++seed) {
        std::mt19937 pick(seed);
        const double window = pick() % 2 ? 0.5 : 100.0;
        const Network net{seed,
                          (pick() % 6) / 100.0,
                          (pick() % 30) / 100.0,
                          pick() % 4 == 0 ? (pick() % 40) / 100.0 : 0.0,
                          1 + pick() % 4,
                          std::max(std::size_t{1024} << (1 + pick() % 4),
                                   window < 1 ? kSlackStore : std::size_t{0}),
                          window,
                          window < 1};
        SCOPED_TRACE(describe(net));
        FlakySession(net).run();
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
