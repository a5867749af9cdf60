// What each format's parser says is wrong: for every way a PROXY header, a
// handover's state header or body, or a step of the handover's exchange can
// fail, the typed error it gives and the words the log lines say for it
// (docs/OPERATIONS.md lists the lines), and the exchange's fields as bytes.
#include "handover_state.h"
#include "preamble.h"
#include "proxy_header.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using testkit::hex;
using testkit::text;
using wire::Bytes;
using wire::ProxyFault;
using wire::StateFault;

namespace {

// Two TLVs end to end.
Bytes twice(const Bytes& first, const Bytes& second) {
    // The result starts as a copy of first, so neither argument is changed and both may be the
    // same object: twice(ssl, ssl) appends from ssl while only both grows.
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

// --- PROXY header ---------------------------------------------------------------

struct ProxyCase {
    // Goes into SCOPED_TRACE, so a failed check inside the loop says which row it belongs to.
    std::string name;
    Bytes bytes;
    // The fault expected, with None for rows that must parse.
    ProxyFault fault;
    // The whole text, compared for equality; it is empty exactly in the rows whose fault is None.
    std::string text;
};

// Each bad row differs from a header that parses in one field only, so the fault can come from
// nothing else. Bytes 0 to 11 are the signature, byte 12 holds the version in its high half and
// the command in its low half, and bytes 14 and 15 hold the length.
TEST(FormatErrors, ProxyFixedHeader) {
    const Bytes good = wire::proxyHeaderV4({192, 0, 2, 7}, {10, 0, 0, 1}, 40000, 443);
    // Works on a copy of good, so a row never sees the byte another row has changed.
    const auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes h = good;
        h[at] = value;
        return h;
    };
    // The length is written high byte first: 0x10 and 0x01 make 16 * 256 + 1 = 4097.
    const auto length = [&](std::uint8_t high, std::uint8_t low) {
        Bytes h = good;
        h[14] = high;
        h[15] = low;
        return h;
    };
    // In byte 12, 0x11 is version 1 with command 1, and 0x22 is version 2 with command 2, so each
    // row breaks one half and leaves the other acceptable. The 4097 row has no such block behind
    // it: the length is refused from the fixed header alone.
    const ProxyCase cases[] = {
        {"good", good, ProxyFault::None, ""},
        {"signature byte 0", with(0, 0x0C), ProxyFault::BadSignature, "bad signature byte 0"},
        {"signature byte 11", with(11, 0x00), ProxyFault::BadSignature, "bad signature byte 11"},
        {"version 1", with(12, 0x11), ProxyFault::UnsupportedVersion, "unsupported version 1"},
        {"command 2", with(12, 0x22), ProxyFault::UnsupportedCommand, "unsupported command 2"},
        {"length 4097", length(0x10, 0x01), ProxyFault::AddressBlockTooLong,
         "address block too long: 4097"},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        wire::ProxyFixedHeader fixed;
        // The parser gets a pointer and no size, so its caller must already hold the complete
        // fixed header.
        const wire::ProxyError error = wire::parseProxyFixed(c.bytes.data(), fixed);
        EXPECT_EQ(error.fault, c.fault);
        // An error converts to true exactly when it carries a fault, which lets callers test it
        // directly.
        EXPECT_EQ(static_cast<bool>(error), c.fault != ProxyFault::None);
        EXPECT_EQ(error.text(), c.text);
    }
}

TEST(FormatErrors, ProxyAddresses) {
    // The family decides how long the block must be: two addresses and two ports take 4 + 4 + 2 +
    // 2 = 12 bytes for IPv4 and 16 + 16 + 2 + 2 = 36 for IPv6.
    struct Case {
        std::uint8_t family;
        std::uint16_t length;
        ProxyFault fault;
        std::string text;
    };
    // Length 12 passes for IPv4 and is too short for IPv6, so the minimum has to follow the
    // family. An unsupported family is reported as such whatever its length, 0 as well as 216.
    const Case cases[] = {
        {wire::kProxyTcp4, 12, ProxyFault::None, ""},
        {wire::kProxyTcp6, 36, ProxyFault::None, ""},
        {0x00, 0, ProxyFault::UnsupportedFamily, "unsupported address family 0x00"},
        {0x31, 216, ProxyFault::UnsupportedFamily, "unsupported address family 0x31"},
        {wire::kProxyTcp4, 11, ProxyFault::AddressBlockTooShort, "address block too short: 11"},
        {wire::kProxyTcp6, 12, ProxyFault::AddressBlockTooShort, "address block too short: 12"},
    };
    // Long enough for the larger family, so rows that parse never read past it. The short rows
    // reuse it because the parser goes by fixed.length, not by what is in memory.
    const Bytes block(36, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled in by hand, so these rows depend on parseProxyAddresses alone and not on
        // parseProxyFixed.
        const wire::ProxyFixedHeader fixed{wire::kProxyCommandProxy, c.family, c.length};
        IpEndpoint ends[2];
        std::size_t size = 0;
        const wire::ProxyError error =
            wire::parseProxyAddresses(fixed, block.data(), ends[0], ends[1], size);
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(error.text(), c.text);
    }
}

// The TLVs after the addresses, and the SSL TLV's sub-TLVs in it.
TEST(FormatErrors, ProxyTlvs) {
    // The flags that, together with a verify result of 0, make the client count as verified in the
    // rows that parse.
    constexpr std::uint8_t kVerified =
        wire::kSslClientTls | wire::kSslClientCertConn | wire::kSslClientCertSess;
    const Bytes cn = wire::tlv(wire::kSslSubtypeCn, text("alice"));
    const Bytes ssl = wire::sslTlv(kVerified, 0, cn);
    // A TLV header is three bytes, a type and a length with the high byte first. Two bytes are
    // therefore a cut header, and 0x04, 0x00, 0x05 promises five bytes where two follow. The SSL
    // TLV needs five bytes, flags and verify result, before its sub-TLVs, so three are too few. In
    // the sub-TLV rows the outer length is right and only the inner walk can fail. A repeated SSL
    // TLV or CN is refused even when both copies are equal.
    const ProxyCase cases[] = {
        {"none", {}, ProxyFault::None, ""},
        {"SSL TLV with a CN", ssl, ProxyFault::None, ""},
        {"another TLV skipped", twice(wire::tlv(0x05, text("id")), ssl), ProxyFault::None, ""},
        {"header cut", {0x20, 0x00}, ProxyFault::TlvCutShort, "TLV cut short: 2 bytes left"},
        {"value cut",
         {0x04, 0x00, 0x05, 1, 2},
         ProxyFault::TlvTooLong,
         "TLV 0x04 of 5 bytes, only 2 left"},
        {"two SSL TLVs", twice(ssl, ssl), ProxyFault::SecondSslTlv, "second SSL TLV"},
        {"SSL TLV short", wire::tlv(wire::kTlvSsl, {kVerified, 0, 0}), ProxyFault::SslTlvTooShort,
         "SSL TLV too short: 3"},
        {"sub-TLV header cut", wire::sslTlv(kVerified, 0, {wire::kSslSubtypeCn}),
         ProxyFault::SubTlvCutShort, "SSL sub-TLV cut short: 1 bytes left"},
        {"sub-TLV value cut", wire::sslTlv(kVerified, 0, {wire::kSslSubtypeCn, 0, 9, 'a'}),
         ProxyFault::SubTlvTooLong, "SSL sub-TLV 0x22 of 9 bytes, only 1 left"},
        {"two CNs", wire::sslTlv(kVerified, 0, twice(cn, cn)), ProxyFault::SecondCn,
         "second client CN"},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, so a name or flag left by an earlier row cannot satisfy the checks
        // below.
        wire::ProxyClient client;
        // For the row without TLVs, data() may be a null pointer, so the size has to be looked at
        // before any byte is read.
        const wire::ProxyError error = wire::parseProxyTlvs(c.bytes.data(), c.bytes.size(), client);
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(error.text(), c.text);
        // The rows that pass with bytes both hold the SSL TLV; the one with another TLV in front
        // shows that the walk goes on after a type it skips. An empty list is no error but
        // identifies nobody.
        if (c.fault == ProxyFault::None && !c.bytes.empty()) {
            EXPECT_TRUE(client.verified);
            EXPECT_EQ(client.cn, "alice");
        }
    }
}

// The two that braid's intake finds in what the TLVs said.
TEST(FormatErrors, ProxyClientTexts) {
    // Built by hand, as only the wording is checked here. The extra parentheses keep the macro
    // from splitting its arguments at the comma inside the braces.
    EXPECT_EQ((wire::ProxyError{ProxyFault::CnTooLong, 257}).text(),
              "client CN too long: 257 bytes");
    EXPECT_EQ((wire::ProxyError{ProxyFault::VerifiedWithoutCn}).text(),
              "verified client certificate without CN");
}

// --- the handover's state -----------------------------------------------------------

TEST(FormatErrors, StateHeader) {
    // Eight magic bytes, then the version as four bytes with the low byte first, so 3 becomes 03
    // 00 00 00.
    const Bytes header = wire::stateHeader(3);
    EXPECT_EQ(hex(header), "42 52 41 49 44 48 4e 44 03 00 00 00");
    std::uint32_t version = 0;
    EXPECT_EQ(wire::parseStateHeader(header.data(), version).fault, StateFault::None);
    EXPECT_EQ(version, 3u);
    // Each magic byte is spoiled in turn, so a comparison that left one out would fail here. XOR
    // with 0x20 flips one bit and so gives a different value whatever the byte was.
    for (std::size_t at = 0; at < wire::kStateMagic.size(); ++at) {
        SCOPED_TRACE(at);
        Bytes other = header;
        other[at] ^= 0x20;
        const wire::StateError error = wire::parseStateHeader(other.data(), version);
        EXPECT_EQ(error.fault, StateFault::NoStateHeader);
        EXPECT_EQ(error.text(), "not a braid handover (no state header)");
    }
}

// A session that reads back whole: its local connection is descriptor 1.
wire::SessionState goodSession() {
    // The fields not set here keep their defaults, and the result must pass every check in
    // readState, since each row of StateBody spoils one thing in it. The id is the 7 in the
    // expected texts.
    wire::SessionState s;
    s.id = 7;
    s.stage = wire::SessionStage::Connected;
    s.descriptor = 1;
    return s;
}

// Where the bytes of goodSession() stand in a body: after pid, frozenAtNs
// and the count; its client's family byte, its stage, its received count.
constexpr std::size_t kSessionAt = 4 + 8 + 4;
// The family follows the session's four-byte id: 16 + 4 = 20. These offsets are kept by hand and
// must move with writeState's layout, or the patches below would hit a different field.
constexpr std::size_t kFamilyAt = kSessionAt + 4;
// 20 + 38 + 4 + 2 = 64.
constexpr std::size_t kStageAt = kFamilyAt + 2 * 19 + 4 + 2;
// 64 + 1 + 16 + 1 + 8 + 8 + 4 = 102, counted for goodSession() as it stands.
constexpr std::size_t kReceivedCountAt = kStageAt + 1 + 4 * 4 + 1 + 8 + 8 + 4;

// A row can spoil the state in two places: change edits the session before it is written, and
// patch edits the bytes afterwards, for cuts, extra bytes and values put straight into the body.
TEST(FormatErrors, StateBody) {
    struct Case {
        std::string name;
        std::function<void(wire::SessionState&)> change;
        std::function<void(Bytes&)> patch;
        // Handed to readState as an argument, because the version stands in the state header and
        // not in the body.
        std::uint32_t version;
        StateFault fault;
        std::string text;
    };
    // Both hooks are called for every row, and calling an empty std::function throws, so rows that
    // need only one of them get a no-op for the other.
    const auto nothing = [](wire::SessionState&) {};
    const auto asWritten = [](Bytes&) {};
    const auto frame =
        wire::makePacket(wire::localFrame(reinterpret_cast<const std::uint8_t*>("x"), 1));
    // Cutting the body to 15 bytes takes the last byte of the session count. A received count of
    // 0xFFFFFFFF must end as frames cut short, since the body cannot hold that many. An inFlight
    // of 1 exceeds an empty run, and a written of 1 exceeds an inFlight of 0. Faults of the body
    // as a whole carry no session id in their text.
    const Case cases[] = {
        {"good", nothing, asWritten, wire::kStateVersion, StateFault::None, ""},
        {"version 0", nothing, asWritten, 0, StateFault::VersionNotReadable,
         "state version 0 not readable"},
        {"a version too new", nothing, asWritten, wire::kStateVersion + 1,
         StateFault::VersionNotReadable,
         "state version " + std::to_string(wire::kStateVersion + 1) + " not readable"},
        {"no session count", nothing, [](Bytes& b) { b.resize(kSessionAt - 1); },
         wire::kStateVersion, StateFault::CutShort, "state body cut short"},
        {"session cut", nothing, [](Bytes& b) { b.resize(b.size() - 1); }, wire::kStateVersion,
         StateFault::CutShort, "state body cut short"},
        {"client family 5", nothing, [](Bytes& b) { b[kFamilyAt] = 5; }, wire::kStateVersion,
         StateFault::BadClientAddress, "session 7: bad client address"},
        {"stage 4", nothing, [](Bytes& b) { b[kStageAt] = 4; }, wire::kStateVersion,
         StateFault::UnknownStage, "session 7: unknown stage 4"},
        {"sent ids", [](wire::SessionState& s) { s.nextSendId = 3; }, asWritten,
         wire::kStateVersion, StateFault::DownstreamNotAddingUp,
         "session 7: downstream frames do not add up"},
        {"received count", nothing,
         [](Bytes& b) { wire::writeU32(b.data() + kReceivedCountAt, 0xFFFFFFFF); },
         wire::kStateVersion, StateFault::UpstreamCutShort, "session 7: upstream frames cut short"},
        {"received before recvNext",
         [&](wire::SessionState& s) {
             // recvNext keeps its default here, and a stored frame numbered 0 is refused against
             // it.
             s.received = {{0, frame}};
         },
         asWritten, wire::kStateVersion, StateFault::UpstreamOutOfOrder,
         "session 7: upstream frames out of order"},
        {"received twice",
         [&](wire::SessionState& s) {
             // The same number twice counts as out of order, so the numbers have to rise strictly.
             s.received = {{2, frame}, {2, frame}};
         },
         asWritten, wire::kStateVersion, StateFault::UpstreamOutOfOrder,
         "session 7: upstream frames out of order"},
        {"preamble while connected", [](wire::SessionState& s) { s.preamble = wire::preamble(0); },
         asWritten, wire::kStateVersion, StateFault::PreambleNotMatchingStage,
         "session 7: preamble does not match its stage"},
        {"write beyond the run", [](wire::SessionState& s) { s.inFlight = 1; }, asWritten,
         wire::kStateVersion, StateFault::WriteBeyondRun, "session 7: write beyond the run"},
        {"written beyond the write", [](wire::SessionState& s) { s.written = 1; }, asWritten,
         wire::kStateVersion, StateFault::WrittenBeyondFlight,
         "session 7: more written than in flight"},
        {"connected without descriptor",
         [](wire::SessionState& s) { s.descriptor = wire::kNoDescriptor; }, asWritten,
         wire::kStateVersion, StateFault::DescriptorNotMatchingStage,
         "session 7: descriptor does not match its stage"},
        {"tail with descriptor", [](wire::SessionState& s) { s.stage = wire::SessionStage::Tail; },
         asWritten, wire::kStateVersion, StateFault::DescriptorNotMatchingStage,
         "session 7: descriptor does not match its stage"},
        {"a byte beyond", nothing, [](Bytes& b) { b.push_back(0); }, wire::kStateVersion,
         StateFault::LongerThanSessions, "state body longer than its sessions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire::HandoverState state;
        state.sessions.push_back(goodSession());
        c.change(state.sessions.back());
        Bytes body;
        wire::writeState(body, state);
        // Has to come after writeState, which produces the bytes the offsets refer to.
        c.patch(body);
        wire::HandoverState read;
        const wire::StateError error = wire::readState(body.data(), body.size(), c.version, read);
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(static_cast<bool>(error), c.fault != StateFault::None);
        EXPECT_EQ(error.text(), c.text);
    }
}

// --- the handover's exchange ---------------------------------------------------------

TEST(FormatErrors, ExchangeTexts) {
    using wire::ExchangeError;
    using wire::ExchangeFault;
    // After the fault come the failed call and its errno, then the descriptors that arrived and
    // the number expected: 1 and 3 give "1 of 3".
    const struct {
        ExchangeError error;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{ExchangeFault::Closed}, "closed"},
        {{ExchangeFault::TimedOut}, "timed out"},
        {{ExchangeFault::CallFailed, "sendmsg", EBADF}, "sendmsg: Bad file descriptor"},
        {{ExchangeFault::DescriptorsLost, "", 0, 1, 3},
         "descriptors lost on the way (1 of 3 in a batch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        // Only the row without a fault has an empty text, so the text also tells what the
        // conversion to bool must give.
        EXPECT_EQ(static_cast<bool>(c.error), !c.text.empty());
    }
}

TEST(FormatErrors, ExchangeFields) {
    // 258 is 0x0102, whose two low bytes differ, so a swapped byte order would show.
    const Bytes count = wire::descriptorCount(258);
    EXPECT_EQ(hex(count), "02 01 00 00");
    EXPECT_EQ(wire::parseDescriptorCount(count.data()), 258u);
    // The value needs more than 32 bits, so a length narrowed on the way would not read back.
    const Bytes length = wire::bodyLength(0x1122334455ull);
    EXPECT_EQ(hex(length), "55 44 33 22 11 00 00 00");
    EXPECT_EQ(wire::parseBodyLength(length.data()), 0x1122334455ull);

    // A marker byte, the length in two bytes with the low byte first, then the reason's text.
    const Bytes refusal = wire::refusal("no");
    EXPECT_EQ(hex(refusal), "52 02 00 6e 6f");
    EXPECT_EQ(wire::parseRefusalLength(refusal.data() + 1), 2u);
    // A long reason is cut, and its length says so.
    const Bytes cut = wire::refusal(std::string(1500, 'x'));
    // Stops the test on a wrong size, before the length is read from those bytes.
    ASSERT_EQ(cut.size(), 1 + wire::kRefusalLengthSize + wire::kLongestRefusal);
    EXPECT_EQ(wire::parseRefusalLength(cut.data() + 1), wire::kLongestRefusal);
}

} // namespace
