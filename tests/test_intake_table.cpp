// The link's intake without a socket: bytes handed to it as reads would
// bring them, and what it makes of them, as the link's shell acts on it
// (the header once, then packets until a fault or the end of the bytes).
// Each case says what it sees as lines: "header ...", "ping", "open ...",
// "data ...", "fault <the refusal line's words>".
#include "bounds.h"
#include "frames.h"
#include "link_intake.h"
#include "proxy_header.h"
#include "streams.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testkit::text;
using wire::Bytes;
using Fault = LinkIntake::Fault;
using Step = LinkIntake::Step;

namespace {

constexpr std::uint8_t kVerified =
    wire::kSslClientTls | wire::kSslClientCertConn | wire::kSslClientCertSess;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Bytes kHeaderV4 = wire::proxyHeaderV4({192, 0, 2, 7}, {10, 0, 0, 1}, 40000, 443);

// kHeaderV4 with the SSL TLV of a certificate: verified or not, and its name.
Bytes withCertificate(std::uint8_t client, const std::string& cn) {
    return wire::withTlvs(kHeaderV4,
                          wire::sslTlv(client, 0, wire::tlv(wire::kSslSubtypeCn, text(cn))));
}

Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// The first n bytes.
Bytes first(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + n);
}

// A LOCAL command with a block that is no address (skipped).
Bytes localHeader() {
    Bytes header = with(kHeaderV4, 12, 0x20 | wire::kProxyCommandLocal);
    header[13] = 0x31;
    return header;
}

// A frame of the given length (its length field in front) that starts as a
// data packet of session 7 whose size field says `size`.
Bytes dataWithSize(std::size_t length, std::uint16_t size) {
    Bytes frame(wire::kLengthSize + length, 0);
    wire::writeU16(frame.data(), static_cast<std::uint16_t>(length));
    wire::writeU32(frame.data() + 2, 7);
    wire::writeU32(frame.data() + 6, 1);
    if (length >= wire::kDataHeaderSize)
        wire::writeU16(frame.data() + 2 + wire::kHeaderSize, size);
    return frame;
}

// A shell without a socket: reads are parts of a byte string.
struct Shell {
    FrameReader reader;
    LinkIntake intake;
    std::vector<std::string> seen;
    bool ended = false;

    // One read's bytes, and every unit they complete acted on.
    void read(const std::uint8_t* bytes, std::size_t n) {
        ASSERT_FALSE(ended) << "read after a fault";
        reader.restore(bytes, n);
        if (!intake.framing()) {
            LinkIntake::Header header;
            LinkIntake::Error error;
            const Step step = intake.readHeader(reader.buffer(), header, error);
            if (step == Step::More)
                return;
            if (step == Step::Fault)
                return fault(error);
            ASSERT_EQ(step, Step::Header);
            ASSERT_TRUE(intake.framing());
            seen.push_back(header.local ? "header LOCAL"
                                        : "header " + header.client.toString() + " to " +
                                              header.front.toString() +
                                              (header.certificateName.empty()
                                                   ? std::string()
                                                   : " name " + header.certificateName));
        }
        for (;;) {
            LinkIntake::Packet packet;
            LinkIntake::Error error;
            const Step step = LinkIntake::readPacket(reader, packet, error);
            if (step == Step::More)
                break;
            if (step == Step::Fault)
                return fault(error);
            ASSERT_EQ(step, Step::Packet);
            // In place: the reader's own bytes.
            ASSERT_EQ(packet.bytes, reader.frame());
            ASSERT_EQ(packet.length, reader.frameLength());
            seen.push_back(describe(packet));
            if (packet.kind == wire::Kind::Data)
                if (const LinkIntake::Error error = packet.dataError())
                    return fault(error);
            reader.popFrame();
        }
        reader.settle();
    }
    void read(const Bytes& bytes) { read(bytes.data(), bytes.size()); }

    static std::string describe(const LinkIntake::Packet& packet) {
        const std::string session = std::to_string(packet.header.sessionId);
        switch (packet.kind) {
        case wire::Kind::Ping:
            return "ping";
        case wire::Kind::Open:
            return "open " + session + " port " + std::to_string(packet.header.last);
        case wire::Kind::Leave:
            return "leave " + session;
        case wire::Kind::Data:
            break;
        }
        if (packet.dataError())
            return "data " + session;
        const wire::FrameView data = packet.data();
        return "data " + session + " " +
               std::string(data.data + wire::kLengthSize, data.data + data.size);
    }

    void fault(const LinkIntake::Error& error) {
        EXPECT_NE(error.fault, Fault::None);
        seen.push_back("fault " + error.text());
        ended = true;
    }
};

std::vector<std::string> whole(const Bytes& stream) {
    Shell shell;
    shell.read(stream);
    return shell.seen;
}

struct Case {
    std::string name;
    Bytes stream;
    std::vector<std::string> seen;
};

// --- the header, then frames ----------------------------------------------------

TEST(IntakeTable, WhatEachStreamBrings) {
    const Bytes v6 = wire::proxyHeader(
        IpEndpoint::fromV6(Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}.data(),
                           40000),
        IpEndpoint::fromV6(Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}.data(),
                           443));
    const Bytes frames =
        join({wire::openFrame(7, 5000), wire::dataFrame(7, 1, 0, text("hi").data(), 2),
              wire::pingFrame(), wire::leaveFrame(7)});
    const std::vector<std::string> framesSeen = {"open 7 port 5000", "data 7 hi", "ping",
                                                 "leave 7"};
    const auto after = [&](const std::string& header) {
        std::vector<std::string> seen = {header};
        seen.insert(seen.end(), framesSeen.begin(), framesSeen.end());
        return seen;
    };
    const std::string v4 = "header 192.0.2.7:40000 to 10.0.0.1:443";
    const std::string longest(bounds::kIdentityBytes, 'n');
    const std::string tooLong(bounds::kIdentityBytes + 1, 'n');
    Bytes truncated = kHeaderV4;
    truncated[15] = 11; // an IPv4 block of 11 bytes
    truncated.pop_back();
    const Case cases[] = {
        // Frames after the header in the same read.
        {"IPv4", join({kHeaderV4, frames}), after(v4)},
        {"IPv6", join({v6, frames}), after("header [2001:db8::1]:40000 to [2001:db8::2]:443")},
        {"LOCAL, its block skipped", join({localHeader(), frames}), after("header LOCAL")},
        {"a verified certificate's name", join({withCertificate(kVerified, "alice"), frames}),
         after(v4 + " name alice")},
        {"a name no certificate verified",
         join({withCertificate(wire::kSslClientTls, "alice"), frames}), after(v4)},
        {"a name of the longest length",
         withCertificate(kVerified, longest),
         {v4 + " name " + longest}},
        {"a TLV braid does not use",
         join({wire::withTlvs(kHeaderV4, wire::tlv(0x05, text("id"))), frames}), after(v4)},
        // The header's faults.
        {"not from a load balancer",
         text("GET / HTTP/1.1\r\n"),
         {"fault onHeader, connection not from haproxy"}},
        {"bad signature",
         join({with(kHeaderV4, 5, 0x0C), frames}),
         {"fault onProxyHeader, bad signature byte 5"}},
        {"version 1", with(kHeaderV4, 12, 0x11), {"fault onProxyHeader, unsupported version 1"}},
        {"command 2", with(kHeaderV4, 12, 0x22), {"fault onProxyHeader, unsupported command 2"}},
        {"block too long",
         with(with(kHeaderV4, 14, 0x10), 15, 0x01),
         {"fault onProxyHeader, address block too long: 4097"}},
        {"UDP over IPv4",
         with(kHeaderV4, 13, 0x12),
         {"fault onProxyHeader, unsupported address family 0x12"}},
        {"IPv4 block short", truncated, {"fault onProxyHeader, address block too short: 11"}},
        {"TLV cut short",
         wire::withTlvs(kHeaderV4, {0x20, 0x00}),
         {"fault onProxyHeader, TLV cut short: 2 bytes left"}},
        {"second CN",
         wire::withTlvs(kHeaderV4, wire::sslTlv(kVerified, 0,
                                                join({wire::tlv(wire::kSslSubtypeCn, text("a")),
                                                      wire::tlv(wire::kSslSubtypeCn, text("b"))}))),
         {"fault onProxyHeader, second client CN"}},
        {"CN too long",
         withCertificate(kVerified, tooLong),
         {"fault onProxyHeader, client CN too long: 257 bytes"}},
        {"CN too long, not verified",
         withCertificate(wire::kSslClientTls, tooLong),
         {"fault onProxyHeader, client CN too long: 257 bytes"}},
        {"verified without CN",
         wire::withTlvs(kHeaderV4, wire::sslTlv(kVerified, 0, {})),
         {"fault onProxyHeader, verified client certificate without CN"}},
        // The frames' faults, and nothing behind one.
        {"short frame",
         join({kHeaderV4, wire::pingFrame(), Bytes{11, 0}, frames}),
         {v4, "ping", "fault onHeader invalid size: 11"}},
        {"empty frame", join({kHeaderV4, Bytes{0, 0}}), {v4, "fault onHeader invalid size: 0"}},
        {"data without its size field",
         join({kHeaderV4, dataWithSize(13, 0), frames}),
         {v4, "data 7", "fault onPacket, session 7: data size missing beyond frame length 13"}},
        {"data size beyond the frame",
         join({kHeaderV4, dataWithSize(16, 3), frames}),
         {v4, "data 7", "fault onPacket, session 7: data size 3 beyond frame length 16"}},
        {"data size short of the frame",
         join({kHeaderV4, dataWithSize(16, 1)}),
         {v4, std::string("data 7 ") + '\0'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole(c.stream), c.seen);
    }
}

// Wherever reads cut the stream, what the intake makes of it is the same:
// the header (a long one, with TLVs) and the frames behind it cut in two at
// every byte, then fed a byte a read.
TEST(IntakeTable, SplitAtEveryByte) {
    const std::vector<Bytes> streams = {
        join({withCertificate(kVerified, "alice"), wire::openFrame(7, 5000),
              wire::dataFrame(7, 1, 0, text("abc").data(), 3), wire::pingFrame()}),
        join({localHeader(), wire::pingFrame()}),
        join({kHeaderV4, wire::pingFrame(), dataWithSize(16, 3)}),
        with(withCertificate(kVerified, "alice"), 13, 0x31),
    };
    for (const Bytes& stream : streams) {
        const std::vector<std::string> expected = whole(stream);
        ASSERT_GE(expected.size(), 1u);
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            Shell shell;
            shell.read(stream.data(), cut);
            if (!shell.ended)
                shell.read(stream.data() + cut, stream.size() - cut);
            EXPECT_EQ(shell.seen, expected);
        }
        Shell bytewise;
        for (std::size_t at = 0; at < stream.size() && !bytewise.ended; ++at)
            bytewise.read(stream.data() + at, 1);
        EXPECT_EQ(bytewise.seen, expected);
    }
}

// Each fault as soon as the bytes that show it are there, not once the unit
// they begin is whole: the signature at two bytes, the fixed part at
// sixteen (the block it announces not there yet), a short frame at its
// length field.
TEST(IntakeTable, FaultsAsSoonAsTheyShow) {
    const std::size_t fixed = wire::kProxyFixedSize;
    const Case cases[] = {
        {"signature", text("GE"), {"fault onHeader, connection not from haproxy"}},
        {"version",
         first(with(kHeaderV4, 12, 0x11), fixed),
         {"fault onProxyHeader, unsupported version 1"}},
        {"signature in the fixed part",
         first(with(kHeaderV4, 9, 0), fixed),
         {"fault onProxyHeader, bad signature byte 9"}},
        {"block too long",
         first(with(kHeaderV4, 14, 0x10), fixed),
         {"fault onProxyHeader, address block too long: 4108"}},
        {"short frame",
         join({kHeaderV4, Bytes{3, 0}}),
         {"header 192.0.2.7:40000 to 10.0.0.1:443", "fault onHeader invalid size: 3"}},
        {"nothing yet", first(kHeaderV4, kHeaderV4.size() - 1), {}},
        {"one byte of the signature", Bytes{0x0D}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole(c.stream), c.seen);
    }
}

// The unit the bytes held stop in names the line the end of the stream is
// logged by.
TEST(IntakeTable, TheUnitAStreamEndsIn) {
    const Bytes stream = join({kHeaderV4, wire::pingFrame()});
    struct Where {
        std::size_t bytes;
        std::string unit;
    };
    const Where cases[] = {
        {0, "onHeader"},
        {1, "onHeader"},
        {2, "onProxyHeader"},
        {16, "onProxyHeader"},
        {kHeaderV4.size() - 1, "onProxyHeader"},
        {kHeaderV4.size(), "onHeader"},
        {kHeaderV4.size() + 1, "onHeader"},
        {kHeaderV4.size() + 2, "onPacket"},
        {stream.size() - 1, "onPacket"},
        {stream.size(), "onHeader"},
    };
    for (const Where& c : cases) {
        SCOPED_TRACE(c.bytes);
        Shell shell;
        shell.read(stream.data(), c.bytes);
        EXPECT_EQ(shell.intake.unitAt(shell.reader), c.unit);
    }
}

// Every fault's words, with the values that caused it.
TEST(IntakeTable, ErrorTexts) {
    struct Text {
        LinkIntake::Error error;
        std::string text;
    };
    const Text cases[] = {
        {{}, ""},
        {{Fault::NotProxy, {}}, "onHeader, connection not from haproxy"},
        {{Fault::ProxyHeader, {wire::ProxyFault::CnTooLong, 300}},
         "onProxyHeader, client CN too long: 300 bytes"},
        {{Fault::ShortFrame, {}, 0, 0, 5}, "onHeader invalid size: 5"},
        {{Fault::DataSizeMissing, {}, 9, 0, 12},
         "onPacket, session 9: data size missing beyond frame length 12"},
        {{Fault::DataSizeBeyondFrame, {}, 4294967294u, 65535, 20},
         "onPacket, session 4294967294: data size 65535 beyond frame length 20"},
    };
    for (const Text& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(static_cast<bool>(c.error), !c.text.empty());
    }
}

} // namespace
