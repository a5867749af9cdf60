// braid-connect's side of the features a link announces, real processes on
// loopback: braid-connect's direct links to braid, with the application
// behind braid a socket of the test that speaks braid-forward's stream
// frames (so that every frame braid writes to it is counted); braid's
// session ends told with their reasons; and a stand-in for an older braid
// that ignores the announcement and never answers it.
#include "forwarding.h"
#include "frames.h"
#include "preamble.h"
#include "proxy_header.h"
#include "stream_protocol.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using testkit::Link;
using wire::Bytes;

constexpr auto kWait = 10s;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

testkit::ConnectOptions directLinks(std::size_t links) {
    testkit::ConnectOptions options;
    options.direct = true;
    options.links = links;
    return options;
}

// The application behind braid sends far more than braid holds for a
// session unacknowledged (so the transfer ends only if the acknowledgements
// reach braid) while the client only receives: braid-connect acknowledges
// in acknowledgement packets, and no empty frame reaches the application.
TEST(ConnectFeatures, AReceivingClientWritesNoEmptyFrameToTheApplication) {
    testkit::Braid braid;
    testkit::Listener application;
    testkit::Connect connect(braid.port(), application.port(), directLinks(3));
    Link client(connect.port());
    auto app = application.accept(kWait);
    ASSERT_TRUE(app) << braid.describe() << connect.describe();
    ASSERT_TRUE(app->readExact(wire::kPreambleSize, kWait)) << braid.describe();
    const std::uint8_t nonce[wire::kHelloNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    app->send(wire::streamLocalFrame(wire::Stream::Hello, nonce, sizeof nonce));

    const std::size_t total = 40u << 20;
    const Bytes sent = pattern(total);
    std::thread writer([&] {
        for (std::size_t at = 0; at < total; at += wire::kMaxStreamChunk) {
            const std::size_t size = std::min(wire::kMaxStreamChunk, total - at);
            if (!app->trySend(wire::streamLocalFrame(wire::Stream::Data, sent.data() + at, size),
                              30s))
                return;
        }
    });
    const auto received = client.readExact(total, 60s);
    writer.join();
    ASSERT_TRUE(received) << braid.describe() << connect.describe();
    EXPECT_TRUE(*received == sent);

    // Past braid-connect's acknowledgement delay: every frame that came up.
    std::this_thread::sleep_for(500ms);
    std::size_t frames = 0, empty = 0;
    while (const auto frame = app->readFrame(300ms)) {
        ++frames;
        if (frame->size() == wire::kLengthSize)
            ++empty;
    }
    EXPECT_EQ(frames, 1u) << "only braid-connect's Hello";
    EXPECT_EQ(empty, 0u) << connect.describe();
}

// A session braid ends with a reason: braid-connect's line for it says why.
struct ReasonCase {
    const char* name;
    bool portAllowed;     // else BRAID_LOCAL_PORTS names another port
    const char* expected; // the end of the session's line
};

void PrintTo(const ReasonCase& param, std::ostream* os) {
    *os << param.name;
}

class ConnectReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ConnectReasons, TheSessionsLineSaysWhyBraidEndedIt) {
    const ReasonCase& param = GetParam();
    const std::uint16_t appPort = testkit::freePort(); // nothing listens there
    testkit::BraidOptions options;
    if (!param.portAllowed)
        options.env = {{"BRAID_LOCAL_PORTS", std::to_string(testkit::freePort())}};
    testkit::Braid braid(options);
    testkit::Connect connect(braid.port(), appPort, directLinks(2));
    Link client(connect.port());
    EXPECT_TRUE(client.waitClosed(kWait)) << connect.describe();
    EXPECT_TRUE(connect.waitFor(std::string("ended: session ended by braid: ") + param.expected +
                                    "; 0 bytes up, 0 bytes down",
                                kWait))
        << connect.describe() << braid.describe();
}

INSTANTIATE_TEST_SUITE_P(Reasons, ConnectReasons,
                         ::testing::Values(ReasonCase{"PortNotAllowed", false, "port not allowed"},
                                           ReasonCase{"ApplicationUnreachable", true,
                                                      "application unreachable"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An older braid (a stand-in here) takes the announcement for part of the
// port and never answers it: braid-connect acknowledges what the client
// took in empty data packets, as before, and sends no acknowledgement
// packet (an old braid would take it for a ping).
TEST(ConnectFeatures, AnOlderBraidGetsEmptyDataPackets) {
    testkit::Listener olderBraid;
    testkit::Connect connect(olderBraid.port(), testkit::freePort(), directLinks(1));
    Link client(connect.port());
    auto link = olderBraid.accept(kWait);
    ASSERT_TRUE(link) << connect.describe();
    ASSERT_TRUE(link->readExact(wire::kProxyFixedSize + wire::kProxyTcp4Size, kWait));
    const auto open = link->readFrame(kWait);
    ASSERT_TRUE(open && open->size() == wire::kLengthSize + wire::kHeaderSize);
    const auto header = wire::readPacketHeader(open->data() + wire::kLengthSize);
    ASSERT_EQ(wire::classify(header), wire::Kind::Open);
    EXPECT_EQ(wire::openFeatures(header.last), wire::kFeaturesKnown);
    const std::uint32_t session = header.sessionId;

    const std::uint8_t nonce[wire::kHelloNonceSize] = {8, 7, 6, 5, 4, 3, 2, 1};
    link->send(wire::streamDataFrame(session, 1, 0, wire::Stream::Hello, nonce, sizeof nonce));
    const std::size_t chunks = 20; // past bounds::kAcknowledgeBytes
    const Bytes body = pattern(wire::kMaxStreamChunk);
    for (std::uint32_t id = 2; id < 2 + chunks; ++id)
        link->send(
            wire::streamDataFrame(session, id, 0, wire::Stream::Data, body.data(), body.size()));
    const auto received = client.readExact(chunks * body.size(), kWait);
    ASSERT_TRUE(received) << connect.describe();

    // Upstream: the Hello, then empty data packets up to the last one taken.
    std::uint32_t acknowledged = 0;
    std::size_t acknowledgementPackets = 0;
    while (acknowledged < 1 + chunks) {
        const auto frame = link->readFrame(kWait);
        ASSERT_TRUE(frame) << "acknowledged " << acknowledged << "\n" << connect.describe();
        const auto up = wire::readPacketHeader(frame->data() + wire::kLengthSize);
        if (wire::isAcknowledgement(up))
            ++acknowledgementPackets;
        if (up.sessionId == session && frame->size() == wire::kLengthSize + wire::kDataHeaderSize)
            acknowledged = std::max(acknowledged, up.last);
    }
    EXPECT_EQ(acknowledgementPackets, 0u);
}

} // namespace
