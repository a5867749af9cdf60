// One session against a reference model. The input is a sequence of events:
// data packets with chosen ids and acknowledgements on one to three links
// (duplicates, reordering, gaps, bursts in one write), links attaching,
// leaving and failing, pings, clients that stop reading, frames from the
// local application, the application pausing or closing. The real Proxy and
// Session objects run them; the model, which knows only what the client sent,
// predicts what the application and the links must have received:
//
// - the application gets payload 1, 2, 3 ... in order, each once, never one
//   that was not sent; once it reads, at least the prefix that no legitimate
//   wait can hold back (a link waits only on a packet beyond a gap, and only
//   while the packets beyond the gap can fill the store);
// - every downstream frame a link gets is frame k of the application, k
//   rising on each link except where the link attached again;
// - after a well-behaved end (the application reads, a fresh link sends
//   every id in order and acknowledges what it got), the application has
//   every payload, the client every frame, and both stores are empty;
// - once the application has closed, the session keeps its tail: events go
//   on (links fail, re-attach, acknowledge), no second application
//   connection is made, a session end comes only once the client has
//   acknowledged every frame, and after an orderly close every frame the
//   application wrote reaches the client (a fresh link re-attaches for what
//   is left at the end);
// - a handover between two events (World::handover: the session's state
//   through the byte format, its local connection kept) closes every link
//   and changes nothing else: the application keeps its one connection and
//   gets every payload once and in order, a frame it had half written when
//   it came arrives whole, and the links that re-attach get every frame not
//   acknowledged.
//
// Input: 8 bytes of upstream payload sizes and 8 of downstream sizes (by id
// modulo 8), then events of 2 bytes each (see run()).
#include "frames.h"
#include "harness.h"
#include "preamble.h"
#include "proxy_header.h"

#include "bounds.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace {

using namespace fuzz;

constexpr std::uint32_t kSession = 7;
constexpr std::size_t kSlots = 3;
// The bytes one input may send each way, so that every input stays quick.
constexpr std::size_t kMaxVolume = 4u << 20;

constexpr std::uint16_t kSizes[16] = {0,    1,     2,     13,    100,   257,   1000,  2048,
                                      4096, 10000, 16384, 30000, 50000, 65000, 65519, 65521};

struct Sizes {
    std::array<std::uint16_t, 8> up{}, down{};
};

Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return bytes;
}

struct Item {
    enum Kind { Data, Open, Leave, Ping } kind;
    std::uint32_t id;
};

// One link as the client knows it.
struct LinkModel {
    Client* client = nullptr;
    std::vector<Item> sent;
    // Items the server has certainly acted on (as of the last check); for a
    // failed link, the most it may have acted on before it failed.
    std::size_t certain = 0;
    bool failed = false;
    bool following = false; // attached and not left, as the client sent it
    std::size_t attaches = 0, restarts = 0;
    std::uint32_t lastFrame = 0; // downstream id last received
    std::size_t pings = 0, replies = 0, sessionEnds = 0;
    std::size_t seen = 0; // client frames checked so far
};

class Model {
  public:
    Model(World& world, const Sizes& sizes) : world(world), sizes(sizes) {}

    std::size_t upSize(std::uint32_t id) const { return sizes.up[id % 8]; }
    std::size_t downSize(std::uint32_t k) const {
        return std::clamp<std::size_t>(sizes.down[k % 8], 1, wire::kMaxLocalPayload);
    }
    Bytes upPayload(std::uint32_t id) const { return pattern(upSize(id), id); }
    Bytes downPayload(std::uint32_t k) const { return pattern(downSize(k), k + 0x5000); }
    std::size_t cost(std::uint32_t id) const {
        return wire::kLengthSize + upSize(id) + bounds::kEntryCost;
    }

    void start() {
        LinkModel& link = attach(0);
        (void)link;
        world.settle();
        fuzz::check(world.app.connections.size() == 1,
                    "the session did not connect to the application");
        verify();
    }

    void run(Input& input) {
        while (!input.empty() && !ended && !over() && !world.stalled()) {
            const std::uint8_t op = input.byte(), arg = input.byte();
            const std::size_t slot = (op >> 4) % kSlots;
            switch (op & 0x0F) {
            case 0:
            case 1: // one data packet: an id near the top, an acknowledgement
                if (LinkModel* link = live(slot))
                    sendData(*link, pickId(arg & 0x0F), 1, ack(arg >> 4));
                break;
            case 2:
                if (LinkModel* link = live(slot)) {
                    if (arg == 0xFF)
                        sendMismatch(*link);
                    else
                        sendData(*link, pickId(arg & 0x0F), 1, ack(arg >> 4));
                }
                break;
            case 3: // a burst of packets in one write
                if (LinkModel* link = live(slot))
                    sendData(*link, pickId(arg & 0x07), 1 + ((arg >> 3) & 0x07), ack(arg >> 6));
                break;
            case 4:
                attach(slot);
                break;
            case 5:
                if (LinkModel* link = live(slot)) {
                    link->client->send(wire::leaveFrame(kSession));
                    link->sent.push_back({Item::Leave, 0});
                    link->following = false;
                }
                break;
            case 6:
                if (LinkModel* link = live(slot)) {
                    link->client->reset();
                    link->failed = true;
                    slots[slot] = -1;
                }
                break;
            case 7:
            case 8: // frames from the application
                if (!closed)
                    writeLocal(1 + (arg & 0x07));
                break;
            case 9:
                world.app.paused = !world.app.paused;
                break;
            case 10:
                if (LinkModel* link = live(slot)) {
                    link->client->send(wire::pingFrame());
                    link->sent.push_back({Item::Ping, 0});
                    ++link->pings;
                }
                break;
            case 11:
                if (LinkModel* link = live(slot))
                    link->client->reading = !link->client->reading;
                break;
            case 12:
                if ((arg & 0x0F) == 0 && !closed) {
                    closedByReset = (arg & 0x10) != 0;
                    world.app.close(0, closedByReset);
                    closed = true;
                }
                break;
            case 13: // with bit 0, the application's next frame cut across it
                handover((arg & 0x01) != 0, arg >> 1);
                break;
            default:
                break;
            }
            world.settle();
            verify();
        }
    }

    // The application reads, and a fresh link does everything right: the
    // session must deliver everything and end with empty stores.
    void finish() {
        if (world.stalled())
            return;
        if (ended) {
            finishEnded();
            return;
        }
        if (closed) {
            finishClosed();
            return;
        }
        capped = false;
        world.app.paused = false;
        for (auto& link : links)
            if (link.client)
                link.client->reading = true;
        world.settle();
        verify();
        // A slot of its own: the fuzzed links stay as they are.
        LinkModel& fresh = attach(kSlots);
        world.settle();
        verify();
        sendUnacknowledged(fresh, received());
        // Acknowledgements of everything received, on packets of new ids,
        // until every frame is in.
        for (int stalled = 0; stalled < 3;) {
            const std::size_t before = frameCount();
            sendData(fresh, top + 1, 1, highest());
            world.settle();
            verify();
            if (complete() && delivered() == top)
                break;
            stalled = frameCount() > before ? 0 : stalled + 1;
        }
        sendData(fresh, top + 1, 1, highest());
        world.settle();
        verify();

        fuzz::check(delivered() == top, "the application got ", delivered(), " of ", top,
                    " packets after every one was sent in order on a fresh link");
        for (std::uint32_t k = aheadAck + 1; k <= written; ++k)
            fuzz::check(k < got.size() && got[k], "downstream frame ", k, " of ", written,
                        " never reached the client");
        auto session = world.session(kSession);
        fuzz::check(session != nullptr, "the session ended");
        fuzz::check(session->heldBytes() == 0, "the session still holds ", session->heldBytes(),
                    " bytes once everything is delivered and acknowledged");
        for (const auto& link : links)
            if (!link.failed)
                fuzz::check(link.replies == link.pings, "a link answered ", link.replies, " of ",
                            link.pings, " pings");
    }

  private:
    // The session closed by its application has ended: an open would make
    // a new one.
    bool over() const { return closed && logCount("[Session 7] terminate\n") > 0; }

    LinkModel* live(std::size_t slot) { return slots[slot] >= 0 ? &links[slots[slot]] : nullptr; }

    // Connects a link in the slot if it has none, and opens the session on it.
    LinkModel& attach(std::size_t slot) {
        if (slot >= kSlots || slots[slot] < 0) {
            links.emplace_back();
            links.back().client = &world.connect();
            links.back().client->send(
                wire::proxyHeaderV4({192, 168, 1, 20}, {10, 0, 0, 1}, 40000, 7162));
            if (slot < kSlots)
                slots[slot] = static_cast<int>(links.size() - 1);
        }
        LinkModel& link = slot < kSlots ? links[slots[slot]] : links.back();
        link.client->send(wire::openFrame(kSession, App::port()));
        link.sent.push_back({Item::Open, 0});
        if (!link.following) {
            link.following = true;
            ++link.attaches;
        }
        return link;
    }

    // braid hands its sessions to a new process: every link closes, and
    // what the client sent on one but the server did not certainly act on
    // may be lost (the client sends it again); the application's connection,
    // the bytes on their way either way and the session go on. With `cut`,
    // the application's next frame is half written (and, as far as the
    // session reads, half read) when it happens.
    void handover(bool cut, unsigned at) {
        Bytes rest;
        if (cut && !closed) {
            rest = writeLocalPart(at);
            world.settle();
        }
        handedConnections = world.app.connections.size();
        endsAtHandover = logCount("[Session 7] terminate\n");
        world.handover();
        for (auto& link : links)
            link.failed = true;
        for (auto& slot : slots)
            slot = -1;
        if (!rest.empty())
            world.app.send(0, rest);
    }

    // As a client does on a link that attaches: every packet braid has not
    // acknowledged, in order (a handover loses what the links had read but
    // not taken).
    void sendUnacknowledged(LinkModel& link, std::uint32_t last) {
        const std::uint32_t sentTop = top;
        for (std::uint32_t id = upAcknowledged + 1; id <= sentTop; id += 8) {
            sendData(link, id, std::min<std::uint32_t>(8, sentTop - id + 1), last);
            world.settle();
            verify();
        }
    }

    // Ids from four below the highest sent to ten above it.
    std::uint32_t pickId(unsigned offset) const {
        const std::int64_t id = std::int64_t(top) + 1 + offset - 5;
        return static_cast<std::uint32_t>(std::max<std::int64_t>(1, id));
    }

    // What the client acknowledges: all it has received, a little less, or
    // (rarely) frames the session sent that have not arrived yet (past a gap;
    // never beyond what the session sent, which would end it).
    std::uint32_t ack(unsigned choice) {
        const std::uint32_t have = received();
        if (choice == 0x0F) {
            const std::uint32_t ahead = std::min(have + 3, highest());
            aheadAck = std::max(aheadAck, ahead);
            return ahead;
        }
        return have - std::min<std::uint32_t>(have, choice & 0x03);
    }

    // A data packet from the client of another session under the same id:
    // it acknowledges a frame beyond every frame the application wrote. The
    // session must end as soon as it reads it, deliver nothing more, and
    // give every link it has its session end.
    void sendMismatch(LinkModel& link) {
        mismatchAck = written + 1;
        const std::uint32_t id = pickId(5);
        const Bytes payload = upPayload(id);
        link.client->send(
            wire::dataFrame(kSession, id, mismatchAck, payload.data(), payload.size()));
        link.sent.push_back({Item::Data, id});
        deliveredBefore = delivered();
        mismatchLink = static_cast<int>(&link - links.data());
        ended = true;
    }

    void sendData(LinkModel& link, std::uint32_t first, std::uint32_t count, std::uint32_t last) {
        Bytes all;
        for (std::uint32_t id = first; id < first + count; ++id) {
            if (capped && volumeUp + upSize(id) > kMaxVolume)
                break;
            volumeUp += upSize(id);
            const Bytes payload = upPayload(id);
            const Bytes frame = wire::dataFrame(kSession, id, last, payload.data(), payload.size());
            all.insert(all.end(), frame.begin(), frame.end());
            link.sent.push_back({Item::Data, id});
            sentIds.insert(id);
            acknowledged = std::max(acknowledged, last);
            top = std::max(top, id);
        }
        link.client->send(all);
    }

    void writeLocal(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t k = written + 1;
            if (volumeDown + downSize(k) > kMaxVolume)
                return;
            volumeDown += downSize(k);
            const Bytes payload = downPayload(k);
            world.app.send(0, wire::localFrame(payload.data(), payload.size()));
            written = k;
        }
    }

    // The first part of the application's next frame, cut `at` 128ths of
    // the way; the rest is returned, for the caller to write (nothing when
    // the volume is used up).
    Bytes writeLocalPart(unsigned at) {
        const std::uint32_t k = written + 1;
        if (volumeDown + downSize(k) > kMaxVolume)
            return {};
        volumeDown += downSize(k);
        const Bytes payload = downPayload(k);
        const Bytes frame = wire::localFrame(payload.data(), payload.size());
        const std::size_t cut = 1 + at * (frame.size() - 1) / 128;
        world.app.send(0, Bytes(frame.begin(), frame.begin() + cut));
        written = k;
        return Bytes(frame.begin() + cut, frame.end());
    }

    std::size_t delivered() const {
        return world.app.connections.empty() ? 0 : world.app.connections[0].frames.size();
    }

    // The client has every downstream frame up to this one.
    std::uint32_t received() const {
        std::uint32_t k = 0;
        while (k + 1 < got.size() && got[k + 1])
            ++k;
        return k;
    }

    // What the session may take whatever its limits: a link held back and
    // then reset by its client is read to its end (seen within a second),
    // and so is an application that closed.
    std::size_t forcible() const {
        std::size_t bytes = ended || closed ? volumeDown : 0;
        for (const auto& link : links)
            if (link.failed)
                for (const Item& item : link.sent)
                    bytes += item.kind == Item::Data ? cost(item.id) : 0;
        return bytes;
    }

    // The highest downstream frame received, how many, and whether every
    // frame not acknowledged ahead of its arrival is in.
    std::uint32_t highest() const {
        for (std::size_t k = got.size(); k-- > 1;)
            if (got[k])
                return static_cast<std::uint32_t>(k);
        return 0;
    }
    std::size_t frameCount() const { return std::count(got.begin(), got.end(), true); }
    bool complete() const {
        for (std::uint32_t k = aheadAck + 1; k <= written; ++k)
            if (k >= got.size() || !got[k])
                return false;
        return true;
    }

    // The highest id below which every id was sent on some link.
    std::uint32_t sentPrefix() const {
        std::uint32_t k = 0;
        while (sentIds.count(k + 1))
            ++k;
        return k;
    }

    // The prefix the server must have delivered once the application reads:
    // each link's items in order, a packet beyond the gap at `next` possibly
    // waiting (and every item behind it) while the packets beyond the gap
    // could fill the store. Records how far each link certainly got.
    std::uint32_t certainPrefix() {
        std::set<std::uint32_t> taken;
        std::uint32_t next = 1;
        std::vector<std::size_t> at(links.size(), 0);
        auto mayBeFull = [&] {
            std::size_t bytes = 0;
            for (auto id = sentIds.upper_bound(next); id != sentIds.end(); ++id)
                bytes += cost(*id);
            return bytes >= fuzz::kStoreBytes;
        };
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t i = 0; i < links.size(); ++i) {
                const LinkModel& link = links[i];
                const std::size_t end = link.failed ? link.certain : link.sent.size();
                while (at[i] < end) {
                    const Item& item = link.sent[at[i]];
                    if (item.kind == Item::Data && item.id > next && mayBeFull())
                        break;
                    if (item.kind == Item::Data) {
                        taken.insert(item.id);
                        while (taken.count(next))
                            ++next;
                    }
                    ++at[i];
                    moved = true;
                }
            }
        }
        for (std::size_t i = 0; i < links.size(); ++i)
            if (!links[i].failed)
                links[i].certain = at[i];
        return next - 1;
    }

    // After every step: what arrived is right, and nothing is held back that
    // may not be.
    void verify() {
        if (world.stalled())
            return;
        checkApplication();
        for (auto& link : links)
            checkLink(link);
        world.checkStores(forcible());
        // The client acknowledges only what it has (or, rarely, frames
        // ahead of it): a closed session that ends before every frame is
        // acknowledged may have lost one.
        if (closed && !closedByReset && mismatchLink < 0 && over())
            fuzz::check(acknowledged >= written, "the closed session ended with downstream frame ",
                        acknowledged + 1, " of ", written, " not acknowledged");
        if (ended || closed || world.app.paused)
            return;
        const std::uint32_t least = certainPrefix(), most = sentPrefix();
        fuzz::check(delivered() >= least && delivered() <= most, "the application got ",
                    delivered(), " packets in order; the client sent ", most,
                    " without a gap, and no legitimate wait holds back any of the first ", least);
        for (const auto& link : links) {
            if (link.failed || !link.client->reading)
                continue;
            std::size_t due = 0;
            for (std::size_t i = 0; i < link.certain; ++i)
                due += link.sent[i].kind == Item::Ping;
            fuzz::check(link.replies >= due, "a link answered ", link.replies, " of ", due,
                        " pings it has certainly read");
        }
    }

    void checkApplication() {
        const auto& connections = world.app.connections;
        fuzz::check(connections.size() <= 1 || ended || closed, connections.size(),
                    " connections to the application for one session");
        // An open read once the session has ended makes a new one (it may
        // have waited behind a held packet), never before; and each ends once.
        const std::size_t made = logCount("creating new session: 7\n"),
                          gone = logCount("[Session 7] terminate\n");
        fuzz::check(made <= gone + 1, "an open made a new session while the closing one lived");
        fuzz::check(gone <= made, "a session ended ", gone, " times");
        // The session taken over keeps the application's connection: no
        // new one until it ends.
        fuzz::check(handedConnections == 0 || gone > endsAtHandover ||
                        connections.size() == handedConnections,
                    "the session handed over made ", connections.size() - handedConnections,
                    " new connections to the application");
        if (connections.empty())
            return;
        const auto& c = connections[0];
        if (checkedFrames == 0 && c.preamble.size() == wire::kPreambleSize)
            fuzz::check(c.preamble == Bytes({0xFE, 0xFF, 192, 168, 1, 20}),
                        "the preamble does not carry the client's address");
        for (; checkedFrames < c.frames.size(); ++checkedFrames) {
            const auto id = static_cast<std::uint32_t>(checkedFrames + 1);
            fuzz::check(c.frames[checkedFrames] == upPayload(id), "the application's frame ", id,
                        " is not payload ", id, " (", c.frames[checkedFrames].size(), " bytes)");
        }
        fuzz::check(!c.ended || ended || closed, "the session closed its local connection");
    }

    void checkLink(LinkModel& link) {
        if (!link.client)
            return;
        const auto& frames = link.client->frames;
        for (; link.seen < frames.size(); ++link.seen) {
            const Bytes& frame = frames[link.seen];
            const auto h = headerOf(frame);
            if (frame == wire::pingReply()) {
                ++link.replies;
                fuzz::check(link.replies <= link.pings, "a ping reply without a ping");
                continue;
            }
            fuzz::check(h.sessionId == kSession, "a frame for session ", h.sessionId);
            if (h.packetId == wire::kSessionEndId && frame.size() == 14) {
                fuzz::check(ended || closed, "a session end while the application is connected");
                ++link.sessionEnds;
                continue;
            }
            const std::uint32_t k = h.packetId;
            fuzz::check(k >= 1 && k <= written, "downstream frame ", k, " of ", written,
                        " written");
            const Bytes payload = downPayload(k);
            fuzz::check(frame ==
                            wire::dataFrame(kSession, k, h.last, payload.data(), payload.size()),
                        "downstream frame ", k, " does not carry the application's frame ", k);
            fuzz::check(h.last <= sentPrefix(), "a frame acknowledges upstream packet ", h.last,
                        " of ", sentPrefix(), " sent in order");
            upAcknowledged = std::max(upAcknowledged, h.last);
            if (k <= link.lastFrame) {
                fuzz::check(link.restarts + 1 < link.attaches, "downstream frame ", k,
                            " after frame ", link.lastFrame, " on a link that did not reattach");
                ++link.restarts;
            }
            link.lastFrame = k;
            if (got.size() <= k)
                got.resize(k + 1, false);
            got[k] = true;
        }
    }

    // The packet is read unless its link waits at a store that may be full
    // (as the model of certain delivery tells); once read, nothing more
    // reaches the application.
    void checkMismatch() {
        const std::string line = "[Session 7] incarnation mismatch: acknowledgement " +
                                 std::to_string(mismatchAck) + " beyond last sent packet ";
        const bool seen = logCount(line) == 1;
        if (!world.app.paused) {
            certainPrefix();
            const LinkModel& link = links[mismatchLink];
            fuzz::check(seen || link.certain < link.sent.size(), "no \"", line,
                        "\" line for the acknowledgement of a frame never sent");
        }
        if (!seen)
            return;
        fuzz::check(delivered() == deliveredBefore, "the application got ",
                    delivered() - deliveredBefore,
                    " payloads after the session read an acknowledgement of a frame never sent");
        fuzz::check(logCount("[Session 7] terminate\n") > 0,
                    "the session went on after an acknowledgement of a frame never sent");
    }

    // The application closed its connection: once the session has ended,
    // every link that follows it has its session end.
    void finishEnded() {
        for (auto& link : links)
            if (link.client)
                link.client->reading = true;
        world.settle();
        verify();
        if (mismatchLink >= 0)
            checkMismatch();
        if (logCount("[Session 7] terminate\n") == 0)
            return; // still reading what the application sent before its end
        for (const auto& link : links)
            if (!link.failed && link.following)
                fuzz::check(link.sessionEnds > 0, "a link following the ended session got no end");
    }

    // The application closed: it reads what still comes (its packets would
    // hold back the acknowledgements behind them), and a fresh link
    // re-attaches to the closing session (unless it has ended), sends again
    // what braid has not acknowledged and acknowledges what arrives until
    // the session end comes. After an orderly close every frame the
    // application wrote must have reached the client; the session ends once,
    // with one local connection in all.
    void finishClosed() {
        world.app.paused = false;
        for (auto& link : links)
            if (link.client)
                link.client->reading = true;
        world.settle();
        verify();
        if (mismatchLink >= 0 || world.stalled())
            return;
        if (!over()) {
            capped = false;
            LinkModel& fresh = attach(kSlots);
            world.settle();
            verify();
            // Acknowledging nothing new, so that the session cannot end
            // within a burst (each packet behind the end would be answered
            // with one more).
            sendUnacknowledged(fresh, 0);
            for (int stalled = 0; stalled < 3 && !over() && !world.stalled();) {
                const std::size_t before = frameCount();
                sendData(fresh, top + 1, 1, highest());
                world.settle();
                verify();
                stalled = frameCount() > before ? 0 : stalled + 1;
            }
            if (world.stalled())
                return;
            fuzz::check(over(),
                        "the closing session did not end once the client acknowledged "
                        "every frame it got (",
                        highest(), " of ", written, " written)");
            fuzz::check(fresh.sessionEnds == 1, "the re-attached link got ", fresh.sessionEnds,
                        " session ends");
        }
        if (!closedByReset)
            for (std::uint32_t k = aheadAck + 1; k <= written; ++k)
                fuzz::check(k < got.size() && got[k], "downstream frame ", k, " of ", written,
                            " was lost in the closing tail");
    }

    World& world;
    const Sizes sizes;
    std::vector<LinkModel> links;
    int slots[kSlots] = {-1, -1, -1};
    std::set<std::uint32_t> sentIds;
    std::uint32_t top = 0;
    std::uint32_t written = 0;        // frames the application sent
    std::uint32_t aheadAck = 0;       // the highest acknowledgement of frames not yet received
    std::uint32_t acknowledged = 0;   // the highest acknowledgement sent
    std::uint32_t upAcknowledged = 0; // the highest acknowledgement received
    std::uint32_t mismatchAck = 0;    // an acknowledgement beyond every frame written, once sent
    std::size_t deliveredBefore = 0;  // payloads the application had before it
    int mismatchLink = -1;            // the link that carried it
    std::vector<bool> got;            // downstream frames received, by id
    std::size_t checkedFrames = 0;
    std::size_t volumeUp = 0, volumeDown = 0;
    std::size_t handedConnections = 0; // application connections at the last handover
    std::size_t endsAtHandover = 0;    // session ends logged by then
    bool ended = false;                // by an acknowledgement beyond every frame written
    bool closed = false;               // the application closed its connection
    bool closedByReset = false;        // with a RST: frames on their way may be lost
    bool capped = true;                // the volume limit holds until the well-behaved end
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Sizes sizes;
    for (auto& s : sizes.up)
        s = kSizes[input.byte() & 0x0F];
    for (auto& s : sizes.down)
        s = kSizes[input.byte() & 0x0F];
    World world;
    Model model(world, sizes);
    model.start();
    model.run(input);
    model.finish();
    world.finish();
    return 0;
}
