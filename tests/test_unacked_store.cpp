// The store of frames sent and not acknowledged yet, driven without sockets:
// cumulative acknowledgements below, inside and beyond the stored ids, at
// the top of the id range (ids do not wrap), walks from an id, the byte
// count against the limit.
#include "unacked_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFrame = 40; // bytes of each test frame
constexpr std::size_t kCost = kFrame + bounds::kEntryCost;

// A frame whose first byte tells which push it came from.
wire::Packet frame(std::uint8_t tag) {
    wire::Bytes bytes(kFrame, 0);
    bytes[0] = tag;
    return wire::makePacket(bytes);
}

struct Walked {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint8_t> tags;
};

Walked walk(const UnackedStore& store, std::uint32_t from) {
    Walked walked;
    const bool all = store.walkFrom(from, [&](std::uint32_t id, const wire::Packet& packet) {
        walked.ids.push_back(id);
        walked.tags.push_back(packet->data()[0]);
        return true;
    });
    EXPECT_TRUE(all);
    return walked;
}

std::vector<std::uint32_t> run(std::uint32_t first, std::size_t count) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < count; ++i)
        ids.push_back(first + static_cast<std::uint32_t>(i));
    return ids;
}

struct AcknowledgeCase {
    std::string name;
    std::uint32_t first;  // id of the first frame pushed
    std::size_t pushed;   // frames pushed, tagged 0, 1, ...
    std::uint32_t acked;  // the cumulative acknowledgement
    std::size_t dropped;  // frames it drops
    std::uint32_t walkAt; // the id a link walks from afterwards
    std::vector<std::uint32_t> walked;
};

TEST(UnackedStore, AcknowledgesCumulativelyAndWalksFromAnId) {
    constexpr std::uint32_t kTop = wire::kLastDataId;
    const std::vector<AcknowledgeCase> cases = {
        {"empty store, nothing to acknowledge", 1, 0, 0, 0, 0, {}},
        {"empty store, an acknowledgement beyond it", 1, 0, 7, 0, 1, {}},
        {"acknowledgement below the first id", 10, 4, 3, 0, 0, run(10, 4)},
        {"acknowledgement just below the first id", 10, 4, 9, 0, 10, run(10, 4)},
        {"the first frame", 10, 4, 10, 1, 0, run(11, 3)},
        {"up to the middle, walk from the middle", 10, 4, 11, 2, 13, {13}},
        {"up to the last frame", 10, 4, 13, 4, 0, {}},
        {"beyond the last frame", 10, 4, 100, 4, 14, {}},
        {"walk from an acknowledged id", 10, 4, 11, 2, 5, run(12, 2)},
        {"walk from beyond the last frame", 10, 4, 0, 0, 14, {}},
        {"walk from far beyond", 10, 4, 0, 0, 0xFFFFFFFF, {}},
        // Ids do not wrap: at the top of the range they still compare as numbers.
        {"top of the range, an acknowledgement of a low id", kTop - 3, 4, 1, 0, 0,
         run(kTop - 3, 4)},
        {"top of the range, up to the last data id", kTop - 3, 4, kTop - 1, 3, kTop, {kTop}},
        {"top of the range, the session end's id", kTop - 3, 4, 0xFFFFFFFF, 4, kTop, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnackedStore store(1 << 20);
        store.restart(c.first);
        for (std::size_t i = 0; i < c.pushed; ++i)
            store.push(frame(static_cast<std::uint8_t>(i)));
        EXPECT_EQ(store.bytes(), c.pushed * kCost);

        EXPECT_EQ(store.acknowledge(c.acked), c.dropped * kCost);
        EXPECT_EQ(store.size(), c.pushed - c.dropped);
        EXPECT_EQ(store.empty(), c.pushed == c.dropped);
        EXPECT_EQ(store.bytes(), (c.pushed - c.dropped) * kCost);
        EXPECT_EQ(store.firstId(), c.first + static_cast<std::uint32_t>(c.dropped));

        // Each frame keeps its id: the tag tells which push it came from.
        const Walked walked = walk(store, c.walkAt);
        EXPECT_EQ(walked.ids, c.walked);
        for (std::size_t i = 0; i < walked.ids.size(); ++i)
            EXPECT_EQ(walked.tags[i], walked.ids[i] - c.first);

        // A second, equal acknowledgement drops nothing more.
        EXPECT_EQ(store.acknowledge(c.acked), 0u);
    }
}

TEST(UnackedStore, AWalkStopsWhereItsVisitorDoes) {
    UnackedStore store(1 << 20);
    for (std::uint8_t i = 0; i < 5; ++i)
        store.push(frame(i));
    std::vector<std::uint32_t> ids;
    const bool all = store.walkFrom(2, [&](std::uint32_t id, const wire::Packet&) {
        ids.push_back(id);
        return ids.size() < 2;
    });
    EXPECT_FALSE(all);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3}));
    // A walk leaves the store as it was.
    EXPECT_EQ(walk(store, 0).ids, run(1, 5));
}

TEST(UnackedStore, NewIdsFollowOnAfterAcknowledgementsClearsAndRestarts) {
    UnackedStore store(1 << 20);
    EXPECT_EQ(store.firstId(), 1u); // ids start at 1
    for (std::uint8_t i = 0; i < 3; ++i)
        store.push(frame(i));
    store.acknowledge(3); // empties the store
    store.push(frame(3));
    EXPECT_EQ(walk(store, 0).ids, (std::vector<std::uint32_t>{4}));

    store.push(frame(4));
    store.clear(); // drops 4 and 5; the next frame is 6
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_EQ(store.firstId(), 6u);
    store.push(frame(5));
    EXPECT_EQ(walk(store, 0).ids, (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(store.acknowledge(5), 0u);
    EXPECT_EQ(store.acknowledge(6), kCost);

    // Taken over from another process: ids go on from where it stood.
    store.push(frame(6));
    store.restart(1000);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.bytes(), 0u);
    store.push(frame(7));
    EXPECT_EQ(walk(store, 0).ids, (std::vector<std::uint32_t>{1000}));
}

TEST(UnackedStore, FullAtItsLimitAndReadOnBelowHalf) {
    // Room for four frames: full at the fourth, below half with one left.
    UnackedStore store(4 * kCost);
    struct Step {
        const char* what;
        int push;            // frames pushed in this step
        std::uint32_t acked; // then acknowledged up to (0: none)
        bool full, belowHalf;
    };
    const Step steps[] = {
        {"empty", 0, 0, false, true},
        {"one frame", 1, 0, false, true},
        {"half the limit", 1, 0, false, false},
        {"one frame short", 1, 0, false, false},
        {"at the limit", 1, 0, true, false},
        {"beyond the limit", 1, 0, true, false},
        {"two acknowledged, three left", 0, 2, false, false},
        {"one more, two left: half is not below half", 0, 3, false, false},
        {"one left", 0, 4, false, true},
        {"all acknowledged", 0, 5, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int i = 0; i < step.push; ++i)
            store.push(frame(0));
        if (step.acked > 0)
            store.acknowledge(step.acked);
        EXPECT_EQ(store.isFull(), step.full);
        EXPECT_EQ(store.isBelowHalf(), step.belowHalf);
    }
    // The cost of a frame is its bytes and what an entry costs beyond them.
    store.push(wire::makePacket(wire::Bytes(1000, 7)));
    EXPECT_EQ(store.bytes(), 1000 + bounds::kEntryCost);
}

} // namespace
