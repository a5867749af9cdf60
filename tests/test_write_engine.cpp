// A link's write engine driven without sockets: the writes it gathers, in
// order, as its own packets are queued, stores fill and are acknowledged,
// feeds come and go and writes complete or fail. Each case is a script of
// steps and the trace of what the writes carried.
#include "link_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string labelOf(const wire::Packet& packet);

// What the feeds were told of timed writes: " A1 B3" (each store's first
// frame in the write).
std::string g_told;

// The test's feeds: stores of its own, which a case may destroy.
struct TestStores {
    using Key = std::weak_ptr<UnackedStore>;
    using Holder = std::shared_ptr<UnackedStore>;
    static Holder lock(const Key& store) { return store.lock(); }
    static const UnackedStore& store(const Holder& store) { return *store; }
    static bool gone(const Key& store) { return store.expired(); }
    static bool same(const Key& a, const Key& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }
    static void written(const Key& key, std::uint32_t frameId,
                        std::chrono::steady_clock::time_point) {
        key.lock()->walkFrom(frameId, [](std::uint32_t, const wire::Packet& frame) {
            g_told += " " + labelOf(frame);
            return false;
        });
    }
};

constexpr std::size_t kSmall = 24; // bytes of a small packet
constexpr std::size_t kSmallCost = kSmall + bounds::kEntryCost;
// The largest tunnel frame: four fill a write (256 KiB), a fifth does not fit.
constexpr std::size_t kLarge = 65535;

// A packet whose first bytes are its label ("p1", "A3").
wire::Packet packet(const std::string& label, std::size_t size) {
    wire::Bytes bytes(size, 0);
    std::copy(label.begin(), label.end(), bytes.begin());
    return wire::makePacket(bytes);
}

std::string labelOf(const wire::Packet& packet) {
    std::string label;
    for (std::size_t i = 0; i < packet->size() && packet->data()[i] != 0; ++i)
        label += static_cast<char>(packet->data()[i]);
    return label;
}

// One link's writer and the stores it may follow, named by a letter; each
// store's frames are labelled with its letter and id ("A1", "A2", ...).
class Rig {
  public:
    void own(const std::string& label, bool front = false, std::size_t size = kSmall) {
        writer.push(packet(label, size), front);
    }
    void follow(char name) {
        if (!stores[name])
            stores[name] = std::make_shared<UnackedStore>(bounds::kSessionBytes);
        writer.follow(stores[name]);
    }
    void store(char name, std::size_t count, std::size_t size = kSmall) {
        UnackedStore& store = *stores.at(name);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t id = store.firstId() + static_cast<std::uint32_t>(store.size());
            store.push(packet(std::string(1, name) + std::to_string(id), size));
        }
    }
    // The client acknowledged up to id (on any link).
    void acknowledge(char name, std::uint32_t id) { stores.at(name)->acknowledge(id); }
    void unfollow(char name, bool keepUnsent) {
        const std::size_t cost =
            writer.unfollow(stores.at(name), keepUnsent ? stores.at(name).get() : nullptr);
        trace += "owes " + costOf(cost) + "; ";
    }
    // The store's session ends with no word to the link.
    void destroy(char name) { stores.erase(name); }

    // Gathers the next write: "write p1 | A1 A2; " (the link's own packets,
    // then the stored frames), or "idle; " with nothing to write.
    void write() { gather(false); }
    // The same with the time, and what the feeds were told: "told A1; ".
    void timedWrite() { gather(true); }
    void gather(bool timed) {
        g_told.clear();
        if (!(timed ? writer.prepare(std::chrono::steady_clock::time_point()) : writer.prepare())) {
            trace += "idle; ";
            return;
        }
        ASSERT_TRUE(writer.writing());
        trace += "write";
        std::size_t bytes = 0;
        const std::size_t own = writer.frames().size() - writer.storedInFlight();
        for (std::size_t i = 0; i < writer.frames().size(); ++i) {
            trace += (i == own ? " | " : " ") + labelOf(writer.frames()[i]);
            bytes += writer.frames()[i]->size();
        }
        EXPECT_EQ(writer.gather().totalBytes(), bytes);
        trace += "; ";
        if (timed)
            trace += "told" + g_told + "; ";
        else
            EXPECT_EQ(g_told, "");
    }
    // The write in flight completes: what the packets it took out of the
    // queue cost (in small packets, or bytes).
    void sent() {
        ASSERT_TRUE(writer.writing());
        trace += "sent " + costOf(writer.onSent()) + "; ";
        EXPECT_FALSE(writer.writing());
    }
    // The frames of the write in flight, as they are now.
    void inFlight() {
        trace += "in flight";
        for (const auto& frame : writer.frames())
            trace += " " + labelOf(frame);
        trace += "; ";
    }
    void failed() {
        writer.onFailed();
        trace += "failed; ";
    }
    // The link ends: its queue goes.
    void clear() { writer.clearQueue(); }
    // Whether the writer holds anything: a packet, a write, a feed.
    void idle() { trace += writer.idle() ? "nothing left; " : "holds more; "; }
    // The queue in order, and its own and owed costs in small packets.
    void queue() {
        trace += "queue";
        for (const auto& entry : writer.queued())
            trace += " " + labelOf(entry);
        trace +=
            " (own " + costOf(writer.ownBytes()) + ", owed " + costOf(writer.owedBytes()) + "); ";
    }
    static std::string costOf(std::size_t bytes) {
        return bytes % kSmallCost == 0 ? std::to_string(bytes / kSmallCost)
                                       : std::to_string(bytes) + " B";
    }

    // What the writer's meter heard: what the queue holds, as a link's
    // charge counts it.
    struct Counted final : StoreMeter {
        void added(std::size_t bytes) override { held += bytes; }
        void removed(std::size_t bytes) override {
            EXPECT_LE(bytes, held);
            held -= bytes;
        }
        std::size_t held = 0;
    } meter;
    LinkWriter<TestStores> writer{&meter};
    std::map<char, std::shared_ptr<UnackedStore>> stores;
    std::string trace;
};

// One step of a case's script: a verb and its words, e.g. "store A 2 large".
void step(Rig& r, const std::string& text) {
    std::istringstream words(text);
    std::string verb, a, b, c;
    words >> verb >> a >> b >> c;
    const auto count = [](const std::string& n) { return static_cast<std::size_t>(std::stoul(n)); };
    // The steps of no words.
    static const std::map<std::string, void (Rig::*)()> plain = {
        {"write", &Rig::write},   {"sent", &Rig::sent},        {"inflight", &Rig::inFlight},
        {"failed", &Rig::failed}, {"idle", &Rig::idle},        {"queue", &Rig::queue},
        {"clear", &Rig::clear},   {"timed", &Rig::timedWrite},
    };
    if (const auto entry = plain.find(verb); entry != plain.end())
        (r.*entry->second)();
    else if (verb == "own" || verb == "front")
        r.own(a, verb == "front", b == "large" ? kLarge : kSmall);
    else if (verb == "follow")
        r.follow(a[0]);
    else if (verb == "store")
        r.store(a[0], count(b), c == "large" ? kLarge : kSmall);
    else if (verb == "acknowledge")
        r.acknowledge(a[0], static_cast<std::uint32_t>(count(b)));
    else if (verb == "unfollow")
        r.unfollow(a[0], b == "keeping");
    else if (verb == "destroy")
        r.destroy(a[0]);
    else
        ADD_FAILURE() << "no step " << text;
}

// A case: its steps, separated by semicolons, and the trace they leave.
struct Case {
    std::string name;
    std::string script;
    std::string trace;
};

TEST(LinkWriter, GathersOwnPacketsThenFeedsInTurn) {
    const std::vector<Case> cases = {
        {"own packets go first, then the stored frames",
         "follow A; store A 2; own p1; own e1; write; sent; write;",
         "write p1 e1 | A1 A2; sent 2; idle; "},
        {"a packet in front waits for the write in flight, no longer",
         "own a; own b; write; front p1; front p2; own e1; queue; sent; queue; write; sent; queue;",
         "write a b; queue p2 p1 a b e1 (own 5, owed 0); sent 2; queue p2 p1 e1 (own 3, owed 0); "
         "write p2 p1 e1; sent 3; queue (own 0, owed 0); "},
        {"stored frames wait behind a packet put in front",
         "follow A; store A 1; write; store A 1; front p1; sent; write;",
         "write | A1; sent 0; write p1 | A2; "},
        {"a full write leaves the rest of the own queue to the next",
         "own L1 large; own L2 large; own L3 large; own L4 large; own L5 large; write; sent; "
         "write;",
         "write L1 L2 L3 L4; sent " + std::to_string(4 * (kLarge + bounds::kEntryCost)) +
             " B; write L5; "},
        {"feeds take turns: each write starts one feed further on",
         "follow A; follow B; store A 6 large; store B 6 large; write; sent; write; sent; write; "
         "sent; write;",
         "write | A1 A2 A3 A4; sent 0; write | B1 B2 B3 B4; sent 0; write | A5 A6 B5 B6; sent 0; "
         "idle; "},
        {"small frames of every feed share a write, the first feed turning",
         "follow A; follow B; follow C; store A 1; store B 1; store C 1; write; sent; store A 1; "
         "store B 1; store C 1; write; sent; store A 1; store B 1; store C 1; write; sent;",
         "write | A1 B1 C1; sent 0; write | B2 C2 A2; sent 0; write | C3 A3 B3; sent 0; "},
        {"frames acknowledged meanwhile are skipped",
         "follow A; store A 2; write; store A 3; acknowledge A 4; sent; write;",
         "write | A1 A2; sent 0; write | A5; "},
        {"a feed starts at the first frame not acknowledged, again when followed again",
         "follow A; store A 4; acknowledge A 2; write; sent; follow A; write;",
         "write | A3 A4; sent 0; write | A3 A4; "},
        {"a completion takes out exactly the packets it carried",
         "own a; write; own b; front p1; own c; sent; queue;",
         "write a; sent 1; queue p1 b c (own 3, owed 0); "},
        {"a failed write takes nothing out, the next one carries it again",
         "own a; write; failed; queue; write;",
         "write a; failed; queue a (own 1, owed 0); write a; "},
        {"owed frames are counted apart and leave like own packets",
         "follow A; store A 1; write; store A 2; unfollow A keeping; own e1; queue; sent; write; "
         "sent; queue;",
         "write | A1; owes 2; queue A2 A3 e1 (own 1, owed 2); sent 0; write A2 A3 e1; sent 3; "
         "queue (own 0, owed 0); "},
        {"a feed removed mid-write sends nothing more",
         "follow A; follow B; store A 1; store B 1; write; unfollow B; store A 1; store B 1; sent; "
         "write;",
         "write | A1 B1; owes 0; sent 0; write | A2; "},
        {"a store gone mid-write: its frames in flight live on, the feed is dropped",
         "follow A; follow B; store A 1; store B 2; write; destroy B; inflight; sent; store A 1; "
         "write; sent; destroy A; write; idle;",
         "write | A1 B1 B2; in flight A1 B1 B2; sent 0; write | A2; sent 0; idle; nothing left; "},
        {"a queue emptied mid-write: the completion takes out none of what came later",
         "own a; own b; write; clear; own c; sent; queue;",
         "write a b; sent 0; queue c (own 1, owed 0); "},
        // What a link's round trip is timed from.
        {"a timed write tells each feed of its first frame in it, and a feed with none nothing",
         "follow A; follow B; follow C; store A 2; store C 1; own p1; timed; sent; store A 1; "
         "timed; sent; own p2; timed;",
         "write p1 | A1 A2 C1; told A1 C1; sent 1; write | A3; told A3; sent 0; write p2; told; "},
        {"a frame acknowledged before the write is not told of",
         "follow A; store A 3; acknowledge A 2; timed; sent; follow A; timed;",
         "write | A3; told A3; sent 0; write | A3; told A3; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::istringstream script(c.script);
        for (std::string text; std::getline(script, text, ';');)
            if (text.find_first_not_of(' ') != std::string::npos)
                step(rig, text);
        EXPECT_EQ(rig.trace, c.trace);
        EXPECT_EQ(rig.meter.held, rig.writer.ownBytes() + rig.writer.owedBytes());
        rig.writer.clearQueue();
        EXPECT_EQ(rig.meter.held, 0u);
    }
}

} // namespace
