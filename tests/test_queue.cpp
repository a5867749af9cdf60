// A link's write queue, driven in-process: one write in flight, ping replies
// jump the queue (but never the write in flight), session ends go last. And
// the queue the stores are made of, against a deque.
#include "fifo.h"
#include "server.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <random>

using namespace std::chrono_literals;
using testkit::hex;
using wire::Bytes;

namespace {

Bytes bytesOf(const Packet& packet) {
    return Bytes(packet->data(), packet->data() + packet->size());
}

TEST(WriteQueue, PingRepliesFollowTheWriteInFlightAndSessionEndGoesLast) {
    boost::asio::io_context ioContext;
    Strand strand(ioContext);
    tcp::acceptor acceptor(ioContext, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(ioContext);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted(ioContext);
    acceptor.accept(accepted);

    auto proxy = std::make_shared<Proxy>(std::move(accepted), ioContext, strand);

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
    proxy->sendSessionEnd(5);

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

} // namespace
