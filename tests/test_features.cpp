// Features a link announces in its opens, against a running braid: a link
// that announces none gets exactly the base protocol's bytes; one that
// announces acknowledgements and reasons gets braid's features answer, may
// acknowledge with packets that reach no application, and reads why each
// session ended. braid_tuned with small session stores, so that a held local
// read takes a few frames.
#include "frames.h"
#include "local_server.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testkit::Link;
using tools::LocalMode;
using tools::LocalServer;
using wire::Bytes;
using Reason = wire::EndReason;

constexpr auto kWait = 5s;
// Long enough for a packet braid would send to arrive; what does not by then
// was not sent.
constexpr auto kQuiet = 300ms;
constexpr std::uint32_t kBoth = wire::kFeatureAcknowledgements | wire::kFeatureReasons;
constexpr std::size_t kFrameBytes = 8000;
constexpr std::size_t kStoreBytes = 64 * 1024;
constexpr std::chrono::milliseconds kLinger = 500ms;

Bytes payload(std::uint32_t n) {
    Bytes bytes(kFrameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(n * 31 + i);
    return bytes;
}

Bytes downstream(std::uint32_t session, std::uint32_t id) {
    const Bytes body = payload(id);
    return wire::dataFrame(session, id, 0, body.data(), body.size());
}

class Features : public testing::Test {
  protected:
    Features()
        : braid(BRAID_TUNED_BINARY,
                {{{"BRAID_TEST_LIMITS", "session-bytes=" + std::to_string(kStoreBytes) +
                                            " linger-limit-ms=" + std::to_string(kLinger.count())},
                  // The linger limit is the test limit's, not the linkless timeout's.
                  {"BRAID_LINKLESS_TIMEOUT", "0"},
                  {"BRAID_LOCAL_PORTS",
                   std::to_string(local.port()) + "," + std::to_string(unreachable)}}}) {}

    void TearDown() override {
        if (HasFailure())
            std::cerr << braid.describe() << "\n";
    }

    std::unique_ptr<Link> link() {
        auto made = std::make_unique<Link>(braid.port());
        made->sendProxyHeader();
        return made;
    }

    // Opens the session on the link, announcing features; waits for its
    // local connection (the n-th).
    void open(Link& on, std::uint32_t session, std::uint32_t features, std::size_t n) {
        on.send(wire::openFrame(session, local.port(), features));
        ASSERT_TRUE(local.waitConnections(n, kWait)) << "no local connection";
        ASSERT_TRUE(local.waitFrames(n - 1, 0, kWait));
    }

    // The next frame, which must be there.
    Bytes next(Link& on) {
        auto frame = on.readFrame(kWait);
        return frame ? *frame : Bytes();
    }

    LocalServer local{LocalMode::Script};
    // Allowed, with nothing listening: a session for it cannot connect.
    std::uint16_t unreachable = testkit::freePort();
    std::uint16_t forbidden = testkit::freePort();
    testkit::Braid braid;
};

// A link that announces nothing: no answer to its open, packets of session 0
// are pings whatever they carry (none acknowledges anything), and every
// session end says nothing but its id.
TEST_F(Features, ALinkThatAnnouncesNothingSeesTheBaseProtocol) {
    auto old = link();
    open(*old, 5, 0, 1);
    ASSERT_TRUE(local.sendFrame(0, payload(1)));
    EXPECT_EQ(next(*old), downstream(5, 1)) << "the open was answered";

    // Shaped as acknowledgements of session 5: pings all the same.
    old->send(wire::acknowledgementFrame(5, 1));
    old->send(wire::headerFrame(0, 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_EQ(next(*old), wire::pingReply());
    EXPECT_EQ(next(*old), wire::pingReply());
    // Frame 1 is still unacknowledged: a link that attaches gets it.
    auto second = link();
    second->send(wire::openFrame(5, local.port()));
    EXPECT_EQ(next(*second), downstream(5, 1)) << "a ping acknowledged frame 1";

    const struct {
        const char* name;
        Bytes packet;
        std::uint32_t session;
    } refused[] = {
        {"data for an unknown session", wire::dataFrame(77, 1, 0, nullptr, 0), 77},
        {"an open for a port not allowed", wire::openFrame(78, forbidden), 78},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.name);
        old->send(test.packet);
        EXPECT_EQ(next(*old), wire::sessionEnd(test.session));
    }
    EXPECT_FALSE(old->readFrame(kQuiet).has_value());

    // The application closes, everything acknowledged: the plain session end.
    old->send(wire::dataFrame(5, 1, 1, nullptr, 0));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait));
    local.close(0);
    EXPECT_EQ(next(*old), wire::sessionEnd(5));
    EXPECT_EQ(next(*second), wire::sessionEnd(5));
}

// braid answers each open that announces features it knows with those it
// speaks, reserved bits left out, behind the open's own effects; an open
// that announces only reserved bits, or is refused, gets no answer.
TEST_F(Features, AnOpenThatAnnouncesFeaturesIsAnswered) {
    const struct {
        const char* name;
        std::uint32_t announced;
        std::optional<std::uint32_t> answer;
    } cases[] = {
        {"acknowledgements", wire::kFeatureAcknowledgements, wire::kFeatureAcknowledgements},
        {"reasons", wire::kFeatureReasons, wire::kFeatureReasons},
        {"both and a reserved bit", kBoth | 0x8000, kBoth},
        {"reserved bits only", 0xFFFC, std::nullopt},
    };
    std::uint32_t session = 10;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto on = link();
        ++session;
        open(*on, session, test.announced, session - 10);
        // Joining the session again is answered as well.
        on->send(wire::openFrame(session, local.port(), test.announced));
        for (int answered = 0; test.answer && answered < 2; ++answered)
            EXPECT_EQ(next(*on), wire::featuresFrame(session, *test.answer));
        EXPECT_FALSE(on->readFrame(kQuiet).has_value());
    }
    // Joining a session with frames stored: the answer comes first.
    ASSERT_TRUE(local.sendFrame(0, payload(1)));
    auto joining = link();
    joining->send(wire::openFrame(11, local.port(), kBoth));
    EXPECT_EQ(next(*joining), wire::featuresFrame(11, kBoth));
    EXPECT_EQ(next(*joining), downstream(11, 1));

    // Refused: the session end (with its reason) instead.
    auto on = link();
    on->send(wire::openFrame(30, forbidden, kBoth));
    EXPECT_EQ(next(*on), wire::sessionEnd(30, Reason::PortNotAllowed));
    EXPECT_FALSE(on->readFrame(kQuiet).has_value());
}

// The client reads without sending anything up but acknowledgement packets:
// braid's store fills, the local read is held, and each acknowledgement
// drains the store and lets the read resume, while the application receives
// not a single frame (an empty data packet would reach it as one). An
// acknowledgement gets no ping reply.
TEST_F(Features, AcknowledgementPacketsDrainTheStoreAndResumeTheHeldRead) {
    constexpr std::uint32_t kFrames = 3 * kStoreBytes / kFrameBytes;
    auto on = link();
    open(*on, 7, kBoth, 1);
    EXPECT_EQ(next(*on), wire::featuresFrame(7, kBoth));
    for (std::uint32_t id = 1; id <= kFrames; ++id)
        ASSERT_TRUE(local.sendFrame(0, payload(id)));

    std::uint32_t received = 0;
    int stalls = 0;
    while (received < kFrames) {
        auto frame = on->readFrame(kQuiet);
        if (frame) {
            ASSERT_EQ(*frame, downstream(7, received + 1));
            ++received;
            continue;
        }
        // Nothing more without an acknowledgement: the read is held.
        ASSERT_LT(++stalls, 10) << "the acknowledgements did not resume the read";
        on->send(wire::acknowledgementFrame(7, received));
    }
    EXPECT_GE(stalls, 2) << "braid never stopped reading the application";

    // Everything acknowledged: a link that attaches gets nothing of the old.
    on->send(wire::acknowledgementFrame(7, received));
    on->send(wire::pingFrame());
    EXPECT_EQ(next(*on), wire::pingReply());
    EXPECT_FALSE(on->readFrame(kQuiet).has_value()) << "an acknowledgement was answered";
    auto late = link();
    late->send(wire::openFrame(7, local.port()));
    ASSERT_TRUE(local.sendFrame(0, payload(kFrames + 1)));
    EXPECT_EQ(next(*late), downstream(7, kFrames + 1)) << "the store kept acknowledged frames";
    EXPECT_EQ(local.frameCount(0), 0u) << "an acknowledgement reached the application";
}

// Why a session ended, to a link that asked, and the same ends to a link
// that did not: a session end with nothing in its last field.
TEST_F(Features, ASessionEndCarriesItsReasonToALinkThatAskedForIt) {
    auto told = link();
    auto plain = link();
    const auto both = [&](const Bytes& packet) {
        told->send(packet);
        plain->send(packet);
    };
    const auto expectEnd = [&](std::uint32_t session, Reason reason) {
        EXPECT_EQ(next(*told), wire::sessionEnd(session, reason));
        EXPECT_EQ(next(*plain), wire::sessionEnd(session));
    };
    told->send(wire::openFrame(1, local.port(), wire::kFeatureReasons));
    EXPECT_EQ(next(*told), wire::featuresFrame(1, wire::kFeatureReasons));

    {
        SCOPED_TRACE("unknown session");
        both(wire::dataFrame(40, 1, 0, nullptr, 0));
        expectEnd(40, Reason::UnknownSession);
    }
    {
        SCOPED_TRACE("port not allowed");
        both(wire::openFrame(41, forbidden));
        expectEnd(41, Reason::PortNotAllowed);
    }
    {
        // Told at once to the link that asked; the other learns it from
        // its next packet, as before.
        SCOPED_TRACE("application unreachable");
        told->send(wire::openFrame(42, unreachable));
        plain->send(wire::openFrame(43, unreachable));
        EXPECT_EQ(next(*told), wire::sessionEnd(42, Reason::ApplicationUnreachable));
        ASSERT_TRUE(braid.waitForCount("Can't establish connection with local server", 2, kWait));
        EXPECT_FALSE(plain->readFrame(kQuiet).has_value());
        plain->send(wire::dataFrame(43, 1, 0, nullptr, 0));
        EXPECT_EQ(next(*plain), wire::sessionEnd(43));
    }
    {
        SCOPED_TRACE("application closed");
        ASSERT_TRUE(local.waitConnections(1, kWait));
        plain->send(wire::openFrame(1, local.port()));
        plain->send(wire::pingFrame());
        EXPECT_EQ(next(*plain), wire::pingReply());
        local.close(0);
        expectEnd(1, Reason::ApplicationClosed);
    }
    {
        // The acknowledgement of a frame never sent: the incarnation check.
        SCOPED_TRACE("incarnation mismatch");
        told->send(wire::openFrame(2, local.port(), kBoth));
        ASSERT_TRUE(local.waitConnections(2, kWait));
        ASSERT_TRUE(local.waitFrames(1, 0, kWait));
        plain->send(wire::openFrame(2, local.port()));
        EXPECT_EQ(next(*told), wire::featuresFrame(2, kBoth));
        ASSERT_TRUE(local.sendFrame(1, payload(1)));
        EXPECT_EQ(next(*told), downstream(2, 1));
        EXPECT_EQ(next(*plain), downstream(2, 1));
        told->send(wire::acknowledgementFrame(2, 9));
        expectEnd(2, Reason::IncarnationMismatch);
        EXPECT_TRUE(braid.waitFor(
            "[Session 2] incarnation mismatch: acknowledgement 9 beyond last sent packet 1",
            kWait));
        EXPECT_EQ(local.frameCount(1), 0u);
    }
    {
        SCOPED_TRACE("acknowledgement for an unknown session");
        told->send(wire::acknowledgementFrame(44, 0));
        EXPECT_EQ(next(*told), wire::sessionEnd(44, Reason::UnknownSession));
    }
    {
        // The application closes with a frame unacknowledged; nobody
        // acknowledges it.
        SCOPED_TRACE("linger limit");
        both(wire::openFrame(3, local.port()));
        ASSERT_TRUE(local.waitConnections(3, kWait));
        ASSERT_TRUE(local.waitFrames(2, 0, kWait));
        ASSERT_TRUE(local.sendFrame(2, payload(1)));
        EXPECT_EQ(next(*told), downstream(3, 1));
        EXPECT_EQ(next(*plain), downstream(3, 1));
        local.close(2);
        ASSERT_TRUE(braid.waitFor("[Session 3] closing, 1 frames unacknowledged", kWait));
        expectEnd(3, Reason::LingerLimit);
    }
    {
        SCOPED_TRACE("bad frame from the application");
        both(wire::openFrame(4, local.port()));
        ASSERT_TRUE(local.waitConnections(4, kWait));
        ASSERT_TRUE(local.waitFrames(3, 0, kWait));
        ASSERT_TRUE(local.sendRaw(3, Bytes{0, 0}));
        expectEnd(4, Reason::BadFrame);
    }
    {
        SCOPED_TRACE("braid stopping");
        told->send(wire::openFrame(5, local.port()));
        ASSERT_TRUE(local.waitConnections(5, kWait));
        plain->send(wire::openFrame(5, local.port()));
        plain->send(wire::pingFrame());
        EXPECT_EQ(next(*plain), wire::pingReply());
        ASSERT_EQ(::kill(braid.pid(), SIGTERM), 0);
        expectEnd(5, Reason::Stopping);
    }
}

} // namespace
