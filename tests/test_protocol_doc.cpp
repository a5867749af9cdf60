// docs/PROTOCOL.md holds the protocol's bytes as hex examples. Each one is
// checked here: against the code that builds it, and the worked session
// against a running braid (with the local server stand-in) and a running
// braid-forward (with socat's echo behind it). An example the document
// gains or loses without a check here fails too.
#include "forwarding.h"
#include "frames.h"
#include "local_server.h"
#include "preamble.h"
#include "proxy_header.h"
#include "stream_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using testkit::hex;
using testkit::Link;
using wire::Bytes;

constexpr auto kWait = 10s;

// name -> bytes of every <!-- example: name --> block of the document.
std::map<std::string, Bytes> examples() {
    std::ifstream file(BRAID_PROTOCOL_DOC);
    std::stringstream text;
    text << file.rdbuf();
    const std::string doc = text.str();
    std::map<std::string, Bytes> found;
    const std::string marker = "<!-- example: ";
    for (auto at = doc.find(marker); at != std::string::npos; at = doc.find(marker, at + 1)) {
        const auto nameEnd = doc.find(" -->", at);
        const std::string name = doc.substr(at + marker.size(), nameEnd - at - marker.size());
        const auto open = doc.find("```", nameEnd);
        const auto body = doc.find('\n', open) + 1;
        const auto close = doc.find("```", body);
        std::istringstream digits(doc.substr(body, close - body));
        Bytes bytes;
        std::string pair;
        while (digits >> pair)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
        EXPECT_TRUE(found.emplace(name, bytes).second) << "example " << name << " twice";
    }
    return found;
}

class ProtocolDoc : public testing::Test {
  protected:
    void SetUp() override { all = examples(); }

    // The example's bytes; marks it checked.
    const Bytes& example(const std::string& name) {
        checked.insert(name);
        static const Bytes none;
        auto entry = all.find(name);
        if (entry == all.end()) {
            ADD_FAILURE() << "docs/PROTOCOL.md has no example " << name;
            return none;
        }
        return entry->second;
    }

    std::map<std::string, Bytes> all;
    std::set<std::string> checked;
};

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

constexpr std::uint32_t kBothFeatures = wire::kFeatureAcknowledgements | wire::kFeatureReasons;

const std::uint8_t kNonce[wire::kHelloNonceSize] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST_F(ProtocolDoc, EveryExampleIsWhatTheCodeBuilds) {
    const Bytes ab = text("AB"), ok = text("OK"), hi = text("hi");
    const std::uint8_t client[] = {203, 0, 113, 7};
    const std::vector<std::pair<std::string, Bytes>> built = {
        {"proxy-header", wire::proxyHeaderV4({203, 0, 113, 7}, {192, 0, 2, 1}, 40000, 443)},
        {"ping", wire::pingFrame()},
        {"open", wire::openFrame(5, 80)},
        {"leave", wire::leaveFrame(5)},
        {"data-up", wire::dataFrame(5, 1, 0, ab.data(), ab.size())},
        {"session-end", wire::sessionEnd(5)},
        {"preamble", wire::preamble(wire::clientIpFromBytes(client))},
        {"preamble-proxy-v2",
         wire::proxyHeader(IpEndpoint::from({boost::asio::ip::make_address("2001:db8::7"), 40000}),
                           IpEndpoint::from({boost::asio::ip::make_address("2001:db8::1"), 443}))},
        {"local-frame-up", wire::localFrame(ab.data(), ab.size())},
        {"local-frame-empty", wire::localFrame(nullptr, 0)},
        {"local-frame-down", wire::localFrame(ok.data(), ok.size())},
        {"data-down", wire::dataFrame(5, 1, 1, ok.data(), ok.size())},
        {"acknowledgement", wire::dataFrame(5, 2, 1, nullptr, 0)},
        {"stream-hello", wire::streamLocalFrame(wire::Stream::Hello, kNonce, sizeof kNonce)},
        {"stream-data", wire::streamLocalFrame(wire::Stream::Data, hi.data(), hi.size())},
        {"stream-end", wire::streamLocalFrame(wire::Stream::End, nullptr, 0)},
        {"stream-abort", wire::streamLocalFrame(wire::Stream::Abort, nullptr, 0)},
        {"stream-nop", wire::streamLocalFrame(wire::Stream::Nop, nullptr, 0)},
        {"stream-hello-up",
         wire::streamDataFrame(5, 1, 0, wire::Stream::Hello, kNonce, sizeof kNonce)},
        {"stream-data-up",
         wire::streamDataFrame(5, 2, 1, wire::Stream::Data, hi.data(), hi.size())},
        {"features-open", wire::openFrame(5, 80, kBothFeatures)},
        {"features-answer", wire::featuresFrame(5, kBothFeatures)},
        {"acknowledgement-packet", wire::acknowledgementFrame(5, 1)},
        {"session-end-reason", wire::sessionEnd(5, wire::EndReason::ApplicationClosed)},
    };
    for (const auto& [name, bytes] : built) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hex(example(name)), hex(bytes));
    }
    // The ping reply is the ping of the example, and a leave has the bytes
    // of a session end.
    EXPECT_EQ(example("ping"), wire::pingReply());
    EXPECT_EQ(example("leave"), example("session-end"));
    for (const auto& [name, bytes] : all)
        EXPECT_TRUE(checked.count(name)) << "example " << name << " is not checked";
}

// The worked session of sections 1, 2 and 6 against braid: what the client
// sends, what the local application receives and answers, what comes back.
TEST_F(ProtocolDoc, TheWorkedSessionIsWhatBraidDoes) {
    testkit::Braid braid;
    tools::LocalServer local(tools::LocalMode::Script);
    Link link(braid.port());
    link.send(example("proxy-header"));
    // The example opens port 80; here the stand-in's port.
    link.send(wire::openFrame(5, local.port()));
    link.send(example("data-up"));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait)) << braid.describe();
    EXPECT_EQ(hex(local.preamble(0)), hex(example("preamble")));
    const Bytes up = local.frames(0).at(0);
    EXPECT_EQ(hex(wire::localFrame(up.data(), up.size())), hex(example("local-frame-up")));

    ASSERT_TRUE(local.sendRaw(0, example("local-frame-down")));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("data-down")));

    link.send(example("acknowledgement"));
    ASSERT_TRUE(local.waitFrames(0, 2, kWait));
    const Bytes empty = local.frames(0).at(1);
    EXPECT_EQ(hex(wire::localFrame(empty.data(), empty.size())), hex(example("local-frame-empty")));

    link.send(example("ping"));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("ping")));

    // The application closes: the session ends; a leave for it afterwards
    // is answered with a session end as well.
    local.close(0);
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("session-end")));
    link.send(example("leave"));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("session-end")));
}

// Section 9's packets against braid: the open announcing both features is
// answered, the acknowledgement packet drops what it covers without
// reaching the application (nor a ping reply), and the session end says
// why. The same acknowledgement on a link that announced nothing is a ping.
TEST_F(ProtocolDoc, TheFeaturesAreWhatBraidDoes) {
    testkit::Braid braid;
    tools::LocalServer local(tools::LocalMode::Script);
    Link link(braid.port());
    link.send(example("proxy-header"));
    // The example opens port 80; here the stand-in's port, the features
    // where the example has them.
    const Bytes& open = example("features-open");
    link.send(wire::openFrame(5, local.port(), wire::readU16(open.data() + 12)));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("features-answer")))
        << braid.describe();
    ASSERT_TRUE(local.waitConnections(1, kWait));
    ASSERT_TRUE(local.waitFrames(0, 0, kWait));
    const Bytes ok = text("OK");
    ASSERT_TRUE(local.sendFrame(0, ok));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})),
              hex(wire::dataFrame(5, 1, 0, ok.data(), ok.size())));

    link.send(example("acknowledgement-packet"));
    link.send(example("ping"));
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("ping")));
    // Acknowledged: the application's close ends the session at once.
    local.close(0);
    EXPECT_EQ(hex(link.readFrame(kWait).value_or(Bytes{})), hex(example("session-end-reason")))
        << braid.describe();
    EXPECT_EQ(local.frameCount(0), 0u) << "the acknowledgement reached the application";

    Link plain(braid.port());
    plain.sendProxyHeader();
    plain.send(example("acknowledgement-packet"));
    EXPECT_EQ(hex(plain.readFrame(kWait).value_or(Bytes{})), hex(example("ping")));
}

// Section 8's table of stray packets against braid: data on a link that
// never opened the session, data after a leave, and `last` in a leave.
TEST_F(ProtocolDoc, StrayPacketsAreWhatSectionEightSays) {
    testkit::Braid braid;
    tools::LocalServer local(tools::LocalMode::Script);
    Link opened(braid.port()), stranger(braid.port());
    opened.sendProxyHeader();
    stranger.sendProxyHeader();
    opened.send(wire::openFrame(5, local.port()));
    ASSERT_TRUE(local.waitConnections(1, kWait)) << braid.describe();

    // Data on a link that never sent an open is delivered.
    const Bytes a = text("a"), b = text("b"), down = text("down");
    stranger.send(wire::dataFrame(5, 1, 0, a.data(), a.size()));
    ASSERT_TRUE(local.waitFrames(0, 1, kWait)) << braid.describe();
    ASSERT_TRUE(local.sendFrame(0, down));
    const Bytes first = wire::dataFrame(5, 1, 1, down.data(), down.size());
    EXPECT_EQ(hex(opened.readFrame(kWait).value_or(Bytes{})), hex(first));

    // A leave whose `last` covers that frame acknowledges nothing: the frame
    // comes again when the link opens once more. Data sent between the leave
    // and the open is delivered.
    opened.send(wire::headerFrame(5, wire::kLeaveId, 1));
    opened.send(wire::dataFrame(5, 2, 0, b.data(), b.size()));
    ASSERT_TRUE(local.waitFrames(0, 2, kWait)) << braid.describe();
    EXPECT_EQ(local.frames(0).at(0), a);
    EXPECT_EQ(local.frames(0).at(1), b);
    opened.send(wire::openFrame(5, local.port()));
    EXPECT_EQ(hex(opened.readFrame(kWait).value_or(Bytes{})), hex(first));

    // Acknowledged by a data packet, the session ends with its application,
    // and its end reaches the attached link only; the stranger learns it
    // from its next packet.
    opened.send(wire::dataFrame(5, 3, 1, nullptr, 0));
    ASSERT_TRUE(local.waitFrames(0, 3, kWait)) << braid.describe();
    local.close(0);
    EXPECT_EQ(hex(opened.readFrame(kWait).value_or(Bytes{})), hex(example("session-end")))
        << braid.describe();
    stranger.send(wire::dataFrame(5, 4, 0, b.data(), b.size()));
    EXPECT_EQ(hex(stranger.readFrame(kWait).value_or(Bytes{})), hex(example("session-end")))
        << "the stranger got frames of a session it never opened";
    EXPECT_EQ(braid.count("incarnation mismatch"), 0u);
}

// Section 7 against braid-forward, standing in for braid on its connection:
// the preamble, the client's Hello, `hi` echoed by the backend, the ends.
TEST_F(ProtocolDoc, TheStreamFramesAreWhatBraidForwardDoes) {
    testkit::Process echo(
        {"/usr/bin/socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,fork", "PIPE"});
    ASSERT_TRUE(echo.waitFor("listening on", kWait)) << echo.describe();
    const std::string line = echo.err();
    const auto colon = line.rfind(':', line.find('\n', line.find("listening on")));
    const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
    testkit::Forward forward(port);

    Link tunnel(forward.port());
    tunnel.send(example("preamble"));
    // braid-forward's own Hello first, with a nonce of its own.
    const auto hello = tunnel.readFrame(kWait);
    ASSERT_TRUE(hello) << forward.describe();
    const Bytes& documented = example("stream-hello");
    EXPECT_EQ(hello->size(), documented.size());
    EXPECT_EQ(hex(Bytes(hello->begin(), hello->begin() + 3)),
              hex(Bytes(documented.begin(), documented.begin() + 3)));

    tunnel.send(example("stream-hello"));
    tunnel.send(example("local-frame-empty")); // an acknowledgement: ignored
    tunnel.send(example("stream-nop"));
    tunnel.send(example("stream-data"));
    EXPECT_EQ(hex(tunnel.readFrame(kWait).value_or(Bytes{})), hex(example("stream-data")));
    // The client ends its stream; the echo ends in turn; braid-forward
    // closes the session.
    tunnel.send(example("stream-end"));
    EXPECT_EQ(hex(tunnel.readFrame(kWait).value_or(Bytes{})), hex(example("stream-end")));
    EXPECT_TRUE(tunnel.waitClosed(kWait));
    EXPECT_TRUE(forward.waitFor("closed: both streams ended", kWait)) << forward.describe();
    EXPECT_TRUE(forward.waitFor("session from 203.0.113.7", kWait));

    // An Abort resets the backend at once.
    Link aborted(forward.port());
    aborted.send(example("preamble"));
    const std::uint8_t other[wire::kHelloNonceSize] = {9, 9, 9, 9, 9, 9, 9, 9};
    aborted.send(wire::streamLocalFrame(wire::Stream::Hello, other, sizeof other));
    aborted.send(example("stream-abort"));
    EXPECT_TRUE(aborted.waitClosed(kWait));
    EXPECT_TRUE(forward.waitFor("closed: the client's connection failed", kWait))
        << forward.describe();
}

} // namespace
