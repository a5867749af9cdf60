// Batched intake: braid reads whatever a socket holds and acts on every
// complete frame in it, keeping a frame cut by a read for the next one.
// These tests choose where the reads fall: frames split at every byte
// position, hundreds of frames in one read, a bad frame with good ones
// behind it in the same read, and a held packet with frames read behind it.
#include "frames.h"
#include "local_server.h"
#include "proxy_header.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::Braid;
using testkit::Link;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes data(std::uint32_t session, std::uint32_t id, const Bytes& payload) {
    return wire::dataFrame(session, id, 0, payload.data(), payload.size());
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

class Intake : public testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }

    // Waits until braid has read everything sent on link so far, so that
    // what is sent next arrives in a read of its own.
    bool waitTaken(const Link& link) {
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            if (link.unsentBytes() == 0 &&
                testkit::unreadBytes(braid.port(), link.localPort()) == 0)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    Braid braid;
    LocalServer local{LocalMode::Script};
};

// The PROXY header, an open, three data packets and a ping between them,
// sent in two reads split at every byte position: each split delivers the
// three payloads in order and answers the ping.
TEST_F(Intake, UpstreamSplitAtEveryBytePosition) {
    const Bytes small = text("alpha"), large = pattern(300, 1), last = text("omega");
    auto stream = [&](std::uint32_t session) {
        Bytes all = wire::proxyHeaderV4({192, 168, 1, 20}, {10, 0, 0, 1}, 40000, 7162);
        append(all, wire::openFrame(session, local.port()));
        append(all, data(session, 1, small));
        append(all, wire::pingFrame());
        append(all, data(session, 2, large));
        append(all, data(session, 3, last));
        return all;
    };
    const std::size_t length = stream(1).size();
    for (std::size_t cut = 1; cut < length; ++cut) {
        SCOPED_TRACE("split after byte " + std::to_string(cut));
        const auto session = static_cast<std::uint32_t>(cut);
        const Bytes all = stream(session);
        Link link(braid.port());
        link.send(Bytes(all.begin(), all.begin() + cut));
        ASSERT_TRUE(waitTaken(link)) << "braid did not read the first part";
        link.send(Bytes(all.begin() + cut, all.end()));

        const auto reply = link.readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "ping unanswered";
        EXPECT_EQ(*reply, wire::pingReply());
        const std::size_t connection = cut - 1;
        ASSERT_TRUE(local.waitFrames(connection, 3, kWait));
        EXPECT_EQ(local.frames(connection), (std::vector<Bytes>{small, large, last}));
    }
    for (const char* refusal :
         {"not from haproxy", "onProxyHeader", "invalid size", "beyond frame length"})
        EXPECT_EQ(braid.count(refusal), 0u) << refusal;
}

// The local application's frames split at every byte position: the link gets
// each as one downstream frame, in order.
TEST_F(Intake, DownstreamSplitAtEveryBytePosition) {
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(9, local.port()));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(local.waitFrames(0, 0, kWait));
    const std::vector<Bytes> payloads{text("a"), pattern(700, 2), text("zz")};
    Bytes stream;
    for (const Bytes& p : payloads)
        append(stream, wire::localFrame(p.data(), p.size()));

    std::uint32_t next = 1;
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("split after byte " + std::to_string(cut));
        ASSERT_TRUE(local.sendRaw(0, Bytes(stream.begin(), stream.begin() + cut)));
        std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(local.sendRaw(0, Bytes(stream.begin() + cut, stream.end())));
        for (const Bytes& p : payloads) {
            const auto frame = link.readFrame(kWait);
            ASSERT_TRUE(frame.has_value()) << "downstream packet " << next << " missing";
            EXPECT_EQ(*frame, wire::dataFrame(9, next, 0, p.data(), p.size()));
            ++next;
        }
    }
}

// A thousand data packets and a thousand pings in one write: every payload
// reaches the application once and in order, every ping is answered.
TEST_F(Intake, ManyFramesInOneRead) {
    constexpr std::uint32_t kCount = 1000;
    Link link(braid.port());
    Bytes all = wire::proxyHeaderV4({192, 168, 1, 20}, {10, 0, 0, 1}, 40000, 7162);
    append(all, wire::openFrame(4, local.port()));
    for (std::uint32_t id = 1; id <= kCount; ++id) {
        append(all, data(4, id, pattern(id % 97, static_cast<std::uint8_t>(id))));
        append(all, wire::pingFrame());
    }
    link.send(all);

    for (std::uint32_t i = 0; i < kCount; ++i) {
        const auto reply = link.readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "ping " << i + 1 << " unanswered";
        ASSERT_EQ(*reply, wire::pingReply());
    }
    ASSERT_TRUE(local.waitFrames(0, kCount, kWait)) << local.frameCount(0) << " frames arrived";
    const auto frames = local.frames(0);
    ASSERT_EQ(frames.size(), kCount);
    for (std::uint32_t id = 1; id <= kCount; ++id)
        ASSERT_EQ(frames[id - 1], pattern(id % 97, static_cast<std::uint8_t>(id)))
            << "frame " << id;
}

// Frames of two sessions alternating in one read: each session's frames
// leave for its application in order, whichever session the read ends on.
TEST_F(Intake, TwoSessionsAlternatingInOneRead) {
    constexpr std::uint32_t kCount = 300;
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(11, local.port()));
    link.send(wire::openFrame(12, local.port()));
    ASSERT_TRUE(local.waitConnections(2, kWait));
    ASSERT_TRUE(waitTaken(link));

    auto payload = [](std::uint32_t session, std::uint32_t id) {
        return pattern(1 + id % 50, static_cast<std::uint8_t>(session * 100 + id));
    };
    Bytes all;
    for (std::uint32_t id = 1; id <= kCount; ++id) {
        append(all, data(11, id, payload(11, id)));
        append(all, data(12, id, payload(12, id)));
    }
    link.send(all);

    ASSERT_TRUE(local.waitFrames(0, kCount, kWait)) << local.frameCount(0) << " frames arrived";
    ASSERT_TRUE(local.waitFrames(1, kCount, kWait)) << local.frameCount(1) << " frames arrived";
    for (std::size_t connection = 0; connection < 2; ++connection) {
        const auto frames = local.frames(connection);
        ASSERT_EQ(frames.size(), kCount);
        const std::uint32_t session = frames[0] == payload(11, 1) ? 11 : 12;
        for (std::uint32_t id = 1; id <= kCount; ++id)
            ASSERT_EQ(frames[id - 1], payload(session, id))
                << "session " << session << ", frame " << id;
    }
}

// A read whose last packet ends its session (an acknowledgement of a frame
// the session never sent): the frames taken before it reach the
// application, in order, before its connection closes. (Frames queued
// behind a write still in flight are dropped with the session.)
TEST_F(Intake, FramesTakenBeforeTheSessionEndsInTheSameRead) {
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(13, local.port()));
    // Delivered, so the session's connection is up before the read that
    // matters; and its write done with (a frame the application sends back
    // acknowledges it), so that no write is in flight when that read comes.
    link.send(data(13, 1, text("one")));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait));
    std::uint32_t acknowledged = 0;
    for (int round = 0; round < 50 && acknowledged < 1; ++round) {
        ASSERT_TRUE(local.sendFrame(0, text("back")));
        const auto reply = link.readFrame(kWait);
        ASSERT_TRUE(reply.has_value()) << "no frame came back";
        acknowledged = wire::readPacketHeader(reply->data() + wire::kLengthSize).last;
    }
    ASSERT_EQ(acknowledged, 1u);
    ASSERT_TRUE(waitTaken(link));

    Bytes all;
    append(all, data(13, 2, text("two")));
    append(all, data(13, 3, text("three")));
    append(all, wire::dataFrame(13, 4, 1000, nullptr, 0));
    link.send(all);

    ASSERT_TRUE(braid.waitFor("[Session 13] incarnation mismatch", kWait));
    ASSERT_TRUE(local.waitClosedByPeer(0, kWait));
    EXPECT_EQ(local.frames(0), (std::vector<Bytes>{text("one"), text("two"), text("three")}));
    EXPECT_EQ(braid.count("onSent error"), 0u);
}

// A bad frame with good frames behind it in the same read: the link ends at
// the bad one and nothing behind it is acted on (no payload, no ping reply,
// no new session).
struct BadFrame {
    const char* name;
    Bytes frame;
    std::string line;
};

class BadFrameInARead : public Intake, public testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameInARead, EndsTheLinkAndNothingBehindItIsActedOn) {
    Link link(braid.port());
    Bytes all = wire::proxyHeaderV4({192, 168, 1, 20}, {10, 0, 0, 1}, 40000, 7162);
    append(all, wire::openFrame(6, local.port()));
    append(all, data(6, 1, text("before")));
    append(all, GetParam().frame);
    append(all, data(6, 2, text("after")));
    append(all, wire::pingFrame());
    append(all, wire::openFrame(7, local.port()));
    link.send(all);

    const auto rest = link.readToClose(kWait);
    ASSERT_TRUE(rest.has_value()) << "the link was not closed";
    EXPECT_TRUE(rest->empty()) << "braid answered behind the bad frame: " << testkit::hex(*rest);
    EXPECT_TRUE(braid.waitFor(GetParam().line, kWait));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(local.frames(0), std::vector<Bytes>{text("before")});
    EXPECT_EQ(braid.count("creating new session: 7"), 0u);
}

Bytes shortFrame() {
    Bytes frame(2 + 11, 0);
    wire::writeU16(frame.data(), 11);
    return frame;
}

Bytes oversizedData() {
    Bytes frame = data(6, 9, text("xy"));
    wire::writeU16(frame.data() + 14, 200); // payload size beyond the frame
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Intake, BadFrameInARead,
    testing::Values(BadFrame{"LengthBelowAPacketHeader", shortFrame(),
                             "] onHeader invalid size: 11\n"},
                    BadFrame{"DataSizeBeyondItsFrame", oversizedData(),
                             "] onPacket, session 6: data size 200 beyond frame length 16\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The application reads nothing, so the session's upstream store fills and
// the link is held on one packet while more (data and a ping) wait behind it
// in braid's buffer. Those are not acted on while the link is held: the ping
// is not answered. Once the application reads again, every payload arrives
// in order and the ping is answered.
TEST_F(Intake, HeldPacketKeepsWhatWasReadBehindIt) {
    constexpr std::size_t kSize = 60000;
    constexpr std::uint32_t kCount = 320; // 18 MiB, past the 16 MiB store
    Link link(braid.port());
    link.sendProxyHeader();
    link.send(wire::openFrame(3, local.port()));
    ASSERT_TRUE(local.waitConnections(1, kWait));
    local.pauseReading(true);

    Bytes all;
    for (std::uint32_t id = 1; id <= kCount; ++id)
        append(all, data(3, id, pattern(kSize, static_cast<std::uint8_t>(id))));
    append(all, wire::pingFrame());
    append(all, data(3, kCount + 1, text("tail")));
    bool sent = false;
    std::thread sender([&] { sent = link.trySend(all, 30s); });

    // Held: braid stops reading although the client has more to send.
    EXPECT_FALSE(link.readFrame(2s).has_value()) << "the ping behind the held packet was answered";
    EXPECT_LT(local.frameCount(0), kCount + 1);

    local.pauseReading(false);
    sender.join();
    ASSERT_TRUE(sent) << "the client could not hand over its packets";
    const auto reply = link.readFrame(30s);
    ASSERT_TRUE(reply.has_value()) << "the ping was never answered";
    EXPECT_EQ(*reply, wire::pingReply());
    ASSERT_TRUE(local.waitFrames(0, kCount + 1, 30s)) << local.frameCount(0) << " frames arrived";
    const auto frames = local.frames(0);
    for (std::uint32_t id = 1; id <= kCount; ++id)
        ASSERT_EQ(frames[id - 1], pattern(kSize, static_cast<std::uint8_t>(id))) << "frame " << id;
    EXPECT_EQ(frames[kCount], text("tail"));
}

} // namespace
