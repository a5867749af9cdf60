// Sessions in production position: the client peer opens its links through a
// real HAProxy (send-proxy-v2) to braid, which talks to an echoing local
// server.
#include "bytes.h"
#include "local_server.h"
#include "peer.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

wire::Bytes payloadFor(std::uint32_t id) {
    // Sizes from 0 upwards, some of them large, bytes different per id.
    const std::size_t size = (id * 977u) % 3000u + (id % 10 == 0 ? 60000u : 0u);
    wire::Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(id * 31 + i);
    return b;
}

class ThroughHaproxy : public ::testing::Test {
  protected:
    void SetUp() override {
        local = std::make_unique<tools::LocalServer>(tools::LocalMode::Echo);
        haproxy = std::make_unique<testkit::Haproxy>(braid.port());
        tools::PeerOptions options;
        options.port = haproxy->port();
        options.sessionId = 5;
        options.localPort = local->port();
        options.links = 3;
        peer = std::make_unique<tools::Peer>(options);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << braid.describe() << "\n" << haproxy->describe() << "\n";
            for (const auto& e : peer->errors())
                std::cerr << "peer: " << e << "\n";
            for (const auto& e : local->errors())
                std::cerr << "local server: " << e << "\n";
        }
    }

    // Receives echoes up to id `upTo`, checking ids, bytes and acknowledgements
    // (never more than was sent, never going back). Returns the last `last`.
    std::uint32_t expectEchoes(std::uint32_t from, std::uint32_t upTo) {
        std::uint32_t previousLast = 0;
        for (std::uint32_t id = from; id <= upTo; ++id) {
            auto d = peer->receive(kWait);
            EXPECT_TRUE(d) << "no echo of packet " << id;
            if (!d)
                break;
            EXPECT_EQ(d->packetId, id);
            EXPECT_TRUE(d->payload == payloadFor(id)) << "echo " << id << " differs";
            EXPECT_LE(d->last, peer->lastPosted());
            EXPECT_GE(d->last, previousLast);
            previousLast = d->last;
        }
        return previousLast;
    }

    testkit::Braid braid;
    std::unique_ptr<tools::LocalServer> local;
    std::unique_ptr<testkit::Haproxy> haproxy;
    std::unique_ptr<tools::Peer> peer;
};

TEST_F(ThroughHaproxy, ThreeLinksCarryEveryFrameOnceAndInOrder) {
    peer->open();
    const std::uint32_t count = 60;
    std::vector<wire::Bytes> sent;
    for (std::uint32_t id = 1; id <= count; ++id) {
        sent.push_back(payloadFor(id));
        ASSERT_EQ(peer->send(sent.back()), id);
    }
    expectEchoes(1, count);
    // A packet sent once every echo is back is written after the others have
    // been (one write at a time), so its echo acknowledges all of them.
    sent.push_back(payloadFor(count + 1));
    peer->send(sent.back());
    EXPECT_GE(expectEchoes(count + 1, count + 1), count);

    ASSERT_EQ(local->connections(), 1u);
    EXPECT_EQ(testkit::hex(local->preamble(0)), "fe ff 7f 00 00 01");
    EXPECT_TRUE(local->frames(0) == sent) << local->frameCount(0) << " frames";
    EXPECT_EQ(braid.count("creating new session: 5"), 1u);
    EXPECT_TRUE(braid.waitForCount("[Session 5] addProxy", 3, kWait));
    EXPECT_EQ(peer->sessionEnds(), 0u);
    EXPECT_TRUE(peer->errors().empty());
    EXPECT_TRUE(local->errors().empty());
}

TEST_F(ThroughHaproxy, SessionOutlivesLosingEveryLink) {
    peer->open();
    std::vector<wire::Bytes> sent;
    auto sendUpTo = [&](std::uint32_t last) {
        while (sent.size() < last) {
            sent.push_back(payloadFor(static_cast<std::uint32_t>(sent.size() + 1)));
            peer->send(sent.back());
        }
    };
    sendUpTo(20);
    expectEchoes(1, 20);

    // One link reset mid-stream.
    sendUpTo(30);
    peer->killLink(1, true);
    peer->reopenLink(1);
    sendUpTo(40);
    expectEchoes(21, 40);

    // All links gone: packets wait in the peer, then go out on the new links.
    for (std::size_t link = 0; link < 3; ++link)
        peer->killLink(link, link % 2 == 0);
    sendUpTo(50);
    EXPECT_EQ(peer->liveLinks(), 0u);
    for (std::size_t link = 0; link < 3; ++link)
        peer->reopenLink(link);
    expectEchoes(41, 50);

    EXPECT_EQ(local->connections(), 1u);
    EXPECT_TRUE(local->frames(0) == sent) << local->frameCount(0) << " frames";
    EXPECT_EQ(braid.count("creating new session"), 1u);
    EXPECT_EQ(peer->sessionEnds(), 0u);
    EXPECT_TRUE(peer->errors().empty());
}

} // namespace
