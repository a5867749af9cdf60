// A link's write queue, driven in-process: one write in flight, ping replies
// jump the queue (but never the write in flight), session ends go last. And
// the queue the stores are made of, against a deque, and the buffer reads
// land in.
#include "fifo.h"
#include "frames.h"
#include "inbox.h"
#include "server.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testkit::hex;
using wire::Bytes;

namespace {

Bytes bytesOf(const Packet& packet) {
    return Bytes(packet->data(), packet->data() + packet->size());
}

TEST(WriteQueue, PingRepliesFollowTheWriteInFlightAndSessionEndGoesLast) {
    Context context;
    boost::asio::io_context ioContext;
    Strand strand(ioContext);
    tcp::acceptor acceptor(ioContext, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(ioContext);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted(ioContext);
    acceptor.accept(accepted);

    auto proxy = std::make_shared<Proxy>(context, std::move(accepted), ioContext, strand);

    // The largest frame: payload 65519, 65535 bytes in all.
    Bytes payload(wire::kMaxLocalPayload);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 251);
    const Packet a = wire::makePacket(wire::dataFrame(5, 1, 0, payload.data(), payload.size()));
    ASSERT_EQ(a->size(), 65535u);

    // The io_context is not running: A's write has started but cannot complete.
    proxy->send(a, false);
    proxy->sendPing();
    ASSERT_EQ(proxy->queue().size(), 2u);
    const Packet ping1 = proxy->queue().front();
    proxy->sendPing();
    proxy->sendSessionEnd(5, wire::EndReason::UnknownSession);

    const auto& queue = proxy->queue();
    ASSERT_EQ(queue.size(), 4u);
    EXPECT_NE(queue[0], ping1); // the later reply first
    EXPECT_EQ(bytesOf(queue[0]), wire::pingReply());
    EXPECT_EQ(queue[1], ping1);
    EXPECT_EQ(bytesOf(queue[1]), wire::pingReply());
    EXPECT_EQ(queue[2], a); // by identity: the write in flight stays where it is
    EXPECT_EQ(bytesOf(queue[3]), wire::sessionEnd(5));

    // Run the writes; the peer reads A whole, then both replies, then the end.
    Bytes expected = bytesOf(a);
    for (const Bytes& b : {wire::pingReply(), wire::pingReply(), wire::sessionEnd(5)})
        expected.insert(expected.end(), b.begin(), b.end());
    Bytes received(expected.size());
    ErrorCode error = boost::asio::error::timed_out;
    std::size_t n = 0;
    boost::asio::async_read(peer, boost::asio::buffer(received),
                            [&](const ErrorCode& e, std::size_t bytes) {
                                error = e;
                                n = bytes;
                            });
    ioContext.run_for(10s); // the deadline: nothing here outlives it
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(n, expected.size());
    EXPECT_TRUE(received == expected)
        << "tail: " << hex(Bytes(received.end() - 42, received.end()));
    EXPECT_TRUE(proxy->queue().empty());
}

// Long runs of every operation, bursts that grow the queue past the point
// where it compacts, and emptying it: the same elements in the same order as
// a deque after every step, and an element taken out is held by nobody else.
TEST(Fifo, KeepsOrderThroughEveryOperation) {
    std::mt19937 random(7);
    Fifo<std::shared_ptr<int>> fifo;
    std::deque<std::shared_ptr<int>> model;
    int next = 0;
    for (int step = 0; step < 40000; ++step) {
        // Phases of a few hundred steps lean to growing, then to draining.
        const bool growing = (step / 300) % 2 == 0;
        const unsigned op = random() % 100;
        if (op < (growing ? 65u : 30u)) {
            auto item = std::make_shared<int>(next++);
            model.push_back(item);
            fifo.push_back(std::move(item));
        } else if (op < 99u) {
            if (model.empty())
                continue;
            const auto taken = fifo.take();
            ASSERT_EQ(taken, model.front()) << "step " << step;
            model.pop_front();
            EXPECT_EQ(taken.use_count(), 1) << "step " << step;
        } else {
            fifo.clear();
            model.clear();
        }
        ASSERT_EQ(fifo.size(), model.size()) << "step " << step;
        ASSERT_EQ(fifo.empty(), model.empty());
        if (!model.empty()) {
            ASSERT_EQ(fifo.front(), model.front()) << "step " << step;
            ASSERT_EQ(fifo[model.size() - 1], model.back()) << "step " << step;
        }
        if (step % 97 == 0) {
            ASSERT_TRUE(std::equal(fifo.begin(), fifo.end(), model.begin(), model.end()))
                << "step " << step;
        }
    }
}

// Bytes arriving in the given pieces, read into an inbox as a link reads
// them: each read takes what the socket holds, up to the room given (for the
// rest of the frame begun, at least); every complete frame (a length field
// and that many bytes) is taken out in order, and the inbox settles before
// the next read. The capacity once each piece has been read.
std::vector<std::size_t> capacitiesAfterPieces(Inbox& inbox, const std::vector<std::size_t>& pieces,
                                               const Bytes& stream) {
    std::vector<std::size_t> capacities;
    std::size_t arrived = 0, read = 0, checked = 0;
    for (std::size_t piece : pieces) {
        arrived += piece;
        while (read < arrived) {
            std::size_t front = 0;
            if (inbox.size() >= 2)
                front = 2 + wire::readU16(inbox.data());
            const auto room = inbox.space(front);
            EXPECT_GE(inbox.size() + room.size(), front);
            const std::size_t n = std::min(arrived - read, room.size());
            std::memcpy(room.data(), stream.data() + read, n);
            read += n;
            inbox.commit(n);
            while (inbox.size() >= 2 && inbox.size() >= 2u + wire::readU16(inbox.data())) {
                const std::size_t frame = 2u + wire::readU16(inbox.data());
                EXPECT_TRUE(
                    std::equal(inbox.data(), inbox.data() + frame, stream.begin() + checked))
                    << "frame at " << checked;
                checked += frame;
                inbox.consume(frame);
            }
            inbox.settle();
        }
        capacities.push_back(inbox.capacity());
    }
    EXPECT_EQ(checked, stream.size());
    return capacities;
}

// Large frames often arrive as a large read and a short tail. The buffer they
// need stays with the connection through such reads (given back on every
// tail, it would be mapped and faulted in again for each frame), and is given
// back once the connection has gone quiet: several small reads in a row.
TEST(Inbox, KeepsItsBufferThroughLargeFramesAndGivesItBackWhenQuiet) {
    constexpr std::size_t kFrame = 2 + 16398; // a 16 KB payload under its headers
    constexpr std::size_t kPing = 2 + 16;
    constexpr int kFrames = 40;
    constexpr int kPings = 12;
    Bytes stream;
    std::mt19937 random(3);
    for (int i = 0; i < kFrames + kPings; ++i) {
        const std::size_t size = i < kFrames ? kFrame : kPing;
        const std::size_t at = stream.size();
        stream.resize(at + size);
        wire::writeU16(stream.data() + at, static_cast<std::uint16_t>(size - 2));
        for (std::size_t j = at + 2; j < stream.size(); ++j)
            stream[j] = static_cast<std::uint8_t>(random());
    }
    std::vector<std::size_t> pieces;
    for (int i = 0; i < kFrames; ++i) {
        pieces.push_back(16384);
        pieces.push_back(kFrame - 16384);
    }
    pieces.insert(pieces.end(), kPings, kPing);

    Inbox inbox;
    const auto capacities = capacitiesAfterPieces(inbox, pieces, stream);
    // From the second frame on, one buffer large enough for a frame.
    EXPECT_GE(capacities[2], kFrame);
    for (std::size_t i = 3; i < 2 * kFrames; ++i)
        EXPECT_EQ(capacities[i], capacities[2]) << "after piece " << i;
    // A few pings leave it; by the eighth small read in a row it is given
    // back, and the connection keeps a small one from then on.
    for (int i = 0; i < kPings; ++i) {
        if (i < 5) {
            EXPECT_EQ(capacities[2 * kFrames + i], capacities[2]) << "after ping " << i;
        } else if (i >= 7) {
            EXPECT_LT(capacities[2 * kFrames + i], 4096u) << "after ping " << i;
        }
    }
}

// Whatever a caller asks of an inbox, its arithmetic stays within what it
// holds: room for a frame already whole (more frames behind it, as when a
// handler asks for a read in the middle of them) is no more than a read's
// worth, a size worked out below zero is refused before anything is
// allocated, and more taken out or said to have arrived than there is counts
// as all there is. Either way the bytes held are left as they were.
TEST(Inbox, ItsArithmeticNeverWraps) {
    struct Case {
        std::string name;
        std::size_t held;
        std::function<void(Inbox&)> ask;
        std::size_t heldAfter;
    };
    constexpr std::size_t kHeld = 100;
    const std::vector<Case> cases = {
        {"room for a frame already whole, frames behind it", kHeld,
         [](Inbox& inbox) {
             const auto room = inbox.space(20);
             EXPECT_LE(room.size(), inbox.capacity());
         },
         kHeld},
        {"room for a frame worked out below zero", kHeld,
         [](Inbox& inbox) {
             // 2 + a 20-byte frame - the 100 bytes held, in size_t.
             EXPECT_THROW(inbox.space(std::size_t{22} - kHeld), std::bad_alloc);
         },
         kHeld},
        {"more taken out than held", kHeld, [](Inbox& inbox) { inbox.consume(kHeld + 50); }, 0},
        {"more arrived than the room given", 0,
         [](Inbox& inbox) {
             const auto room = inbox.space(0);
             inbox.commit(room.size() + 10);
         },
         2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        Bytes held(c.held);
        for (std::size_t i = 0; i < held.size(); ++i)
            held[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const auto first = inbox.space(0);
        ASSERT_GE(first.size(), held.size());
        std::memcpy(first.data(), held.data(), held.size());
        inbox.commit(held.size());

        c.ask(inbox);
        EXPECT_EQ(inbox.size(), c.heldAfter);
        EXPECT_LE(inbox.size(), inbox.capacity());
        EXPECT_LE(inbox.capacity(), 4096u);
        const std::size_t kept = std::min(held.size(), inbox.size());
        EXPECT_TRUE(std::equal(held.begin(), held.begin() + kept, inbox.data()));
        // The next read's room lies within the buffer (a sanitizer build sees
        // any write past it).
        const auto room = inbox.space(0);
        EXPECT_LE(inbox.size() + room.size(), inbox.capacity());
        std::memset(room.data(), 0xAB, room.size());
        EXPECT_TRUE(std::equal(held.begin(), held.begin() + kept, inbox.data()));
    }
}

} // namespace
