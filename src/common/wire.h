// Byte formats of the tunnel: the PROXY protocol v2 header a link starts with,
// the little-endian frames both directions carry, the real-IP preamble and the
// local-server frames. No I/O here: everything is decoded byte by byte from
// caller-owned memory and never cast to a struct.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;
// A frame or local-server frame shared, read-only, by a session's stores and
// every link's write queue; freed when the last holder lets go. Its count of
// holders and its bytes share one allocation: a frame costs one malloc.
class PacketBuffer : public boost::intrusive_ref_counter<PacketBuffer, boost::thread_safe_counter> {
  public:
    static boost::intrusive_ptr<PacketBuffer> make(std::size_t size) {
        void* raw = ::operator new(sizeof(PacketBuffer) + size);
        return boost::intrusive_ptr<PacketBuffer>(new (raw) PacketBuffer(size));
    }
    static void operator delete(void* raw) { ::operator delete(raw); }

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    std::size_t size() const { return length; }

  private:
    explicit PacketBuffer(std::size_t size) : length(size) {}

    std::size_t length;
};
using Packet = boost::intrusive_ptr<const PacketBuffer>;

inline Packet makePacket(const std::uint8_t* bytes, std::size_t size) {
    auto packet = PacketBuffer::make(size);
    std::memcpy(packet->data(), bytes, size);
    return packet;
}
inline Packet makePacket(const Bytes& bytes) {
    return makePacket(bytes.data(), bytes.size());
}

// Bytes of a frame inside a buffer that someone else owns.
struct FrameView {
    const std::uint8_t* data;
    std::size_t size;
};

// --- little-endian helpers -------------------------------------------------

inline std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void writeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void writeU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// --- frames and packets ----------------------------------------------------

constexpr std::size_t kLengthSize = 2;      // u16 frame length in front of every packet
constexpr std::size_t kHeaderSize = 12;     // sessionId, packetId, last
constexpr std::size_t kMinPacket = 12;      // a shorter frame length ends the link
constexpr std::size_t kDataHeaderSize = 14; // packet header + u16 payload size
constexpr std::size_t kMaxFrame = 65535;    // largest length field

constexpr std::uint32_t kPingSession = 0;
constexpr std::uint32_t kOpenId = 0;
constexpr std::uint32_t kLeaveId = 0xFFFFFFFF; // leave upstream, session end downstream
constexpr std::uint32_t kSessionEndId = 0xFFFFFFFF;
constexpr std::uint32_t kLastDataId = 0xFFFFFFFE;

// Local-server frames: u16 payload length, then payload. Downstream the payload
// must be 1..65519 so that the tunnel frame (payload + 16) fits a u16 length.
constexpr std::size_t kMaxLocalPayload = 65519;

struct PacketHeader {
    std::uint32_t sessionId;
    std::uint32_t packetId;
    std::uint32_t last;
};

inline PacketHeader readPacketHeader(const std::uint8_t* packet) {
    return {readU32(packet), readU32(packet + 4), readU32(packet + 8)};
}

enum class Kind { Ping, Open, Leave, Data };

// The tests in this order: session 0 is a ping whatever else it carries.
inline Kind classify(const PacketHeader& h) {
    if (h.sessionId == kPingSession)
        return Kind::Ping;
    if (h.packetId == kOpenId)
        return Kind::Open;
    if (h.packetId == kLeaveId)
        return Kind::Leave;
    return Kind::Data;
}

// A 12-byte packet with its length prefix: the ping reply, the session-end
// packet and the client's open, leave and ping packets all have this shape.
inline Bytes headerFrame(std::uint32_t sessionId, std::uint32_t packetId, std::uint32_t last) {
    Bytes frame(kLengthSize + kHeaderSize);
    writeU16(frame.data(), kHeaderSize);
    writeU32(frame.data() + 2, sessionId);
    writeU32(frame.data() + 6, packetId);
    writeU32(frame.data() + 10, last);
    return frame;
}

inline Bytes pingReply() {
    return headerFrame(kPingSession, 0, 0);
}

inline Bytes sessionEnd(std::uint32_t sessionId) {
    return headerFrame(sessionId, kSessionEndId, 0);
}

// Client side: open a session on the local server's port, leave it, or ping.
inline Bytes openFrame(std::uint32_t sessionId, std::uint16_t port) {
    return headerFrame(sessionId, kOpenId, port);
}
inline Bytes leaveFrame(std::uint32_t sessionId) {
    return headerFrame(sessionId, kLeaveId, 0);
}
inline Bytes pingFrame() {
    return headerFrame(kPingSession, 0, 0);
}

// Fills bytes 0..13 of a data frame whose payload size already stands in
// bytes 14..15 and whose payload follows from byte 16: the session reads the
// local-server frame straight into place and completes the frame around it.
inline void writeDataHeader(std::uint8_t* frame, std::uint32_t sessionId, std::uint32_t packetId,
                            std::uint32_t last) {
    const std::uint16_t size = readU16(frame + kLengthSize + kHeaderSize);
    writeU16(frame, static_cast<std::uint16_t>(size + kDataHeaderSize));
    writeU32(frame + 2, sessionId);
    writeU32(frame + 6, packetId);
    writeU32(frame + 10, last);
}

// A whole data frame, length prefix included: size + 16 bytes. The same layout
// serves both directions. size must be at most 65521.
inline Bytes dataFrame(std::uint32_t sessionId, std::uint32_t packetId, std::uint32_t last,
                       const std::uint8_t* payload, std::size_t size) {
    Bytes frame(kLengthSize + kDataHeaderSize + size);
    writeU16(frame.data() + kLengthSize + kHeaderSize, static_cast<std::uint16_t>(size));
    std::copy(payload, payload + size, frame.data() + kLengthSize + kDataHeaderSize);
    writeDataHeader(frame.data(), sessionId, packetId, last);
    return frame;
}

// A local-server frame: u16 length, then the payload.
inline Bytes localFrame(const std::uint8_t* payload, std::size_t size) {
    Bytes frame(kLengthSize + size);
    writeU16(frame.data(), static_cast<std::uint16_t>(size));
    std::copy(payload, payload + size, frame.data() + kLengthSize);
    return frame;
}

// --- client address and real-IP preamble -----------------------------------

// The four IPv4 bytes a.b.c.d as they arrive, read little-endian. Written back
// little-endian they come out in network order again; never byte-swapped.
inline std::uint32_t clientIpFromBytes(const std::uint8_t* address) {
    return readU32(address);
}

// The four bytes a.b.c.d back, in network order.
inline std::array<std::uint8_t, 4> clientIpBytes(std::uint32_t clientIp) {
    std::array<std::uint8_t, 4> bytes{};
    writeU32(bytes.data(), clientIp);
    return bytes;
}

constexpr std::uint16_t kPreambleMarker = 0xFFFE;
constexpr std::size_t kPreambleSize = 6;

inline Bytes preamble(std::uint32_t clientIp) {
    Bytes bytes(kPreambleSize);
    writeU16(bytes.data(), kPreambleMarker);
    writeU32(bytes.data() + 2, clientIp);
    return bytes;
}

// --- PROXY protocol v2 -------------------------------------------------------

constexpr std::array<std::uint8_t, 12> kProxySignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kProxyFixedSize = 16;         // signature, ver/cmd, family, length
constexpr std::size_t kProxyMaxAddressBlock = 4096; // longer blocks are refused
constexpr std::uint8_t kProxyCommandLocal = 0x0;
constexpr std::uint8_t kProxyCommandProxy = 0x1;
constexpr std::uint8_t kProxyTcp4 = 0x11;
constexpr std::size_t kProxyTcp4Size = 12; // src addr, dst addr, src port, dst port

struct ProxyFixedHeader {
    std::uint8_t command = 0;
    std::uint8_t family = 0;
    std::uint16_t length = 0; // bytes of address block and TLVs that follow
};

// Checks the 16-byte fixed part. Returns an empty string and fills out, or
// what is wrong with it.
inline std::string parseProxyFixed(const std::uint8_t* p, ProxyFixedHeader& out) {
    for (std::size_t i = 0; i < kProxySignature.size(); ++i)
        if (p[i] != kProxySignature[i])
            return "bad signature byte " + std::to_string(i);
    const std::uint8_t version = p[12] >> 4;
    if (version != 2)
        return "unsupported version " + std::to_string(version);
    out.command = p[12] & 0x0F;
    if (out.command != kProxyCommandLocal && out.command != kProxyCommandProxy)
        return "unsupported command " + std::to_string(out.command);
    out.family = p[13];
    out.length = static_cast<std::uint16_t>((p[14] << 8) | p[15]);
    if (out.length > kProxyMaxAddressBlock)
        return "address block too long: " + std::to_string(out.length);
    return {};
}

// A header byte as the refusal lines name it: "0x" and two lowercase digits.
inline std::string hexByte(std::uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {'0', 'x', kDigits[value >> 4], kDigits[value & 0x0F]};
}

// Takes the client address of a PROXY command from the address block (the
// TLVs after the addresses are parseProxyTlvs' part). Only TCP over IPv4 can
// be carried on to the local server, so any other family is refused.
inline std::string parseProxyAddresses(const ProxyFixedHeader& h, const std::uint8_t* block,
                                       std::uint32_t& clientIp) {
    if (h.family != kProxyTcp4)
        return "unsupported address family " + hexByte(h.family);
    if (h.length < kProxyTcp4Size)
        return "address block too short: " + std::to_string(h.length);
    clientIp = clientIpFromBytes(block);
    return {};
}

// The client's port in a TCP-over-IPv4 address block (after both addresses,
// big-endian); the block is at least kProxyTcp4Size long.
inline std::uint16_t proxySourcePort(const std::uint8_t* block) {
    return static_cast<std::uint16_t>((block[8] << 8) | block[9]);
}

// --- PROXY v2 TLVs ------------------------------------------------------------
//
// After the addresses, type-length-value entries laid end to end: a type
// byte, a big-endian u16 length, the value. The SSL TLV's value is a client
// flags byte, the big-endian u32 result of verifying the client's certificate
// (0: verified) and sub-TLVs of the same shape, among them the certificate's
// common name.

constexpr std::size_t kTlvHeaderSize = 3;
constexpr std::uint8_t kTlvSsl = 0x20;
constexpr std::size_t kSslFixedSize = 5;          // client flags, verify result
constexpr std::uint8_t kSslClientTls = 0x01;      // the client came over TLS
constexpr std::uint8_t kSslClientCertConn = 0x02; // a certificate on this connection
constexpr std::uint8_t kSslClientCertSess = 0x04; // a certificate in its TLS session
constexpr std::uint8_t kSslSubtypeCn = 0x22;

// What the SSL TLV says of the client.
struct ProxyClient {
    // Came over TLS with a certificate that verified.
    bool verified = false;
    // The certificate's common name as sent (any bytes); empty when absent.
    std::string cn;
};

// Walks a list of size bytes, which must end exactly where its last TLV
// does, for the one TLV of `type` it may hold: take(value, length) gets it
// and returns what is wrong with it. Other types are skipped; a second one of
// `type` is refused, since which would count? Returns what is wrong, empty
// when all is well; `list` and `name` name the list and the TLV in messages.
template <class Take>
std::string takeTlv(const std::uint8_t* p, std::size_t size, const char* list, std::uint8_t type,
                    const char* name, Take take) {
    bool seen = false;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < kTlvHeaderSize)
            return std::string(list) + " cut short: " + std::to_string(size - at) + " bytes left";
        const std::uint8_t found = p[at];
        const std::size_t length = static_cast<std::size_t>((p[at + 1] << 8) | p[at + 2]);
        at += kTlvHeaderSize;
        if (length > size - at)
            return std::string(list) + " " + hexByte(found) + " of " + std::to_string(length) +
                   " bytes, only " + std::to_string(size - at) + " left";
        if (found == type) {
            if (seen)
                return std::string("second ") + name;
            seen = true;
            std::string problem = take(p + at, length);
            if (!problem.empty())
                return problem;
        }
        at += length;
    }
    return {};
}

// The SSL TLV's value of size bytes.
inline std::string parseSslTlv(const std::uint8_t* p, std::size_t size, ProxyClient& out) {
    if (size < kSslFixedSize)
        return "SSL TLV too short: " + std::to_string(size);
    const std::uint8_t client = p[0];
    const std::uint32_t verify = static_cast<std::uint32_t>(p[1]) << 24 |
                                 static_cast<std::uint32_t>(p[2]) << 16 |
                                 static_cast<std::uint32_t>(p[3]) << 8 | p[4];
    // HAProxy leaves the result at 0 when no certificate was presented: the
    // flags must say there was one.
    out.verified = (client & kSslClientTls) &&
                   (client & (kSslClientCertConn | kSslClientCertSess)) && verify == 0;
    return takeTlv(p + kSslFixedSize, size - kSslFixedSize, "SSL sub-TLV", kSslSubtypeCn,
                   "client CN", [&](const std::uint8_t* value, std::size_t length) {
                       out.cn.assign(value, value + length);
                       return std::string();
                   });
}

// The TLVs after the addresses of a PROXY command (size bytes): every length
// must fit the address block; the SSL TLV fills out.
inline std::string parseProxyTlvs(const std::uint8_t* p, std::size_t size, ProxyClient& out) {
    return takeTlv(p, size, "TLV", kTlvSsl, "SSL TLV",
                   [&](const std::uint8_t* value, std::size_t length) {
                       return parseSslTlv(value, length, out);
                   });
}

// A TLV of the given type around value.
inline Bytes tlv(std::uint8_t type, const Bytes& value) {
    Bytes t(kTlvHeaderSize + value.size());
    t[0] = type;
    t[1] = static_cast<std::uint8_t>(value.size() >> 8);
    t[2] = static_cast<std::uint8_t>(value.size());
    std::copy(value.begin(), value.end(), t.begin() + kTlvHeaderSize);
    return t;
}

// The SSL TLV as HAProxy sends it with proxy-v2-options ssl,cert-cn: flags,
// verify result, then the sub-TLVs given.
inline Bytes sslTlv(std::uint8_t client, std::uint32_t verify, const Bytes& subTlvs) {
    Bytes value(kSslFixedSize + subTlvs.size());
    value[0] = client;
    for (int i = 0; i < 4; ++i)
        value[1 + i] = static_cast<std::uint8_t>(verify >> (24 - 8 * i));
    std::copy(subTlvs.begin(), subTlvs.end(), value.begin() + kSslFixedSize);
    return tlv(kTlvSsl, value);
}

// The header HAProxy sends for TCP over IPv4 (used by tests and the client
// tools to stand in for a load balancer).
inline Bytes proxyHeaderV4(const std::array<std::uint8_t, 4>& source,
                           const std::array<std::uint8_t, 4>& destination, std::uint16_t sourcePort,
                           std::uint16_t destinationPort) {
    Bytes h(kProxySignature.begin(), kProxySignature.end());
    h.push_back(0x20 | kProxyCommandProxy);
    h.push_back(kProxyTcp4);
    h.push_back(0);
    h.push_back(static_cast<std::uint8_t>(kProxyTcp4Size));
    h.insert(h.end(), source.begin(), source.end());
    h.insert(h.end(), destination.begin(), destination.end());
    h.push_back(static_cast<std::uint8_t>(sourcePort >> 8));
    h.push_back(static_cast<std::uint8_t>(sourcePort));
    h.push_back(static_cast<std::uint8_t>(destinationPort >> 8));
    h.push_back(static_cast<std::uint8_t>(destinationPort));
    return h;
}

// A header made by proxyHeaderV4 with TLVs appended to its address block.
inline Bytes withTlvs(Bytes header, const Bytes& tlvs) {
    const std::size_t before = header.size();
    header.resize(before + tlvs.size());
    std::copy(tlvs.begin(), tlvs.end(), header.begin() + before);
    const std::size_t length = header.size() - kProxyFixedSize;
    header[14] = static_cast<std::uint8_t>(length >> 8);
    header[15] = static_cast<std::uint8_t>(length);
    return header;
}

// --- the stream protocol of braid-connect and braid-forward ---------------------

// braid-connect carries one TCP connection in a session and braid-forward
// turns the session back into one: each non-empty local-server frame payload
// starts with one of these bytes. An empty upstream frame carries only its
// acknowledgement. Frames carry no ends of their own (a leave only detaches a
// link and braid closes its local connection at once), so the ends of the two
// byte streams travel in band.
enum class Stream : std::uint8_t {
    Data = 1,  // stream bytes follow (1 to kMaxStreamChunk)
    End = 2,   // the sender's stream ended: nothing follows in this direction
    Abort = 3, // upstream: the client's connection failed; reset the backend's
    Nop = 4,   // downstream: nothing; braid sends it with its acknowledgement
    Hello = 5, // downstream, first frame of a session: kHelloNonceSize bytes
};

// Stream bytes per frame: the kind byte takes one of the 65519.
constexpr std::size_t kMaxStreamChunk = kMaxLocalPayload - 1;
// A nonce per session tells a re-created session (the old one ended while
// the client had no link) from the one the client opened.
constexpr std::size_t kHelloNonceSize = 8;

// The local-server frame braid-forward writes: u16 length, kind, body.
inline Bytes streamLocalFrame(Stream kind, const std::uint8_t* body, std::size_t size) {
    Bytes frame(kLengthSize + 1 + size);
    writeU16(frame.data(), static_cast<std::uint16_t>(1 + size));
    frame[kLengthSize] = static_cast<std::uint8_t>(kind);
    std::copy(body, body + size, frame.data() + kLengthSize + 1);
    return frame;
}

// The upstream data frame braid-connect sends: the local-server frame above
// behind a packet header, size + 17 bytes in all.
inline Bytes streamDataFrame(std::uint32_t sessionId, std::uint32_t packetId, std::uint32_t last,
                             Stream kind, const std::uint8_t* body, std::size_t size) {
    constexpr std::size_t kBody = kLengthSize + kDataHeaderSize + 1;
    Bytes frame(kBody + size);
    writeU16(frame.data() + kLengthSize + kHeaderSize, static_cast<std::uint16_t>(1 + size));
    frame[kBody - 1] = static_cast<std::uint8_t>(kind);
    std::copy(body, body + size, frame.data() + kBody);
    writeDataHeader(frame.data(), sessionId, packetId, last);
    return frame;
}

} // namespace wire
