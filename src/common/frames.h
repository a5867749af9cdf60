// Byte formats of the tunnel: the PROXY protocol v2 header a link starts with,
// the little-endian frames both directions carry, the real-IP preamble and the
// local-server frames. No I/O here: everything is decoded byte by byte from
// caller-owned memory and never cast to a struct.
#pragma once

#include "address.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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
constexpr std::uint8_t kProxyTcp6 = 0x21;
constexpr std::size_t kProxyTcp6Size = 36;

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

// The addresses of a PROXY command's block, TCP over IPv4 or IPv6 (the TLVs
// after them are parseProxyTlvs' part). Fills source (the client) and
// destination (what the client reached), and size, the bytes they take.
inline std::string parseProxyAddresses(const ProxyFixedHeader& h, const std::uint8_t* block,
                                       IpEndpoint& source, IpEndpoint& destination,
                                       std::size_t& size) {
    if (h.family == kProxyTcp4)
        size = kProxyTcp4Size;
    else if (h.family == kProxyTcp6)
        size = kProxyTcp6Size;
    else
        return "unsupported address family " + hexByte(h.family);
    if (h.length < size)
        return "address block too short: " + std::to_string(h.length);
    const std::size_t addressSize = (size - 4) / 2;
    const std::uint8_t* ports = block + 2 * addressSize;
    const auto sourcePort = static_cast<std::uint16_t>((ports[0] << 8) | ports[1]);
    const auto destinationPort = static_cast<std::uint16_t>((ports[2] << 8) | ports[3]);
    if (h.family == kProxyTcp4) {
        source = IpEndpoint::fromV4(block, sourcePort);
        destination = IpEndpoint::fromV4(block + 4, destinationPort);
    } else {
        source = IpEndpoint::fromV6(block, sourcePort);
        destination = IpEndpoint::fromV6(block + 16, destinationPort);
    }
    return {};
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

// A PROXY command header: TCP over IPv4 when both ends are IPv4, else over
// IPv6 with an IPv4 end mapped (::ffff:a.b.c.d), as the two must share one
// family. What braid tells a local application in proxy-v2 mode, what
// braid-forward tells its backend, and a load balancer's header in tests.
inline Bytes proxyHeader(const IpEndpoint& source, const IpEndpoint& destination) {
    const bool v6 = source.v6 || destination.v6;
    const std::size_t size = v6 ? kProxyTcp6Size : kProxyTcp4Size;
    Bytes h(kProxySignature.begin(), kProxySignature.end());
    h.push_back(0x20 | kProxyCommandProxy);
    h.push_back(v6 ? kProxyTcp6 : kProxyTcp4);
    h.push_back(0);
    h.push_back(static_cast<std::uint8_t>(size));
    for (const IpEndpoint* end : {&source, &destination}) {
        if (v6) {
            const auto address = end->ipv6();
            h.insert(h.end(), address.begin(), address.end());
        } else {
            h.insert(h.end(), end->bytes.begin(), end->bytes.begin() + 4);
        }
    }
    for (const IpEndpoint* end : {&source, &destination}) {
        h.push_back(static_cast<std::uint8_t>(end->port >> 8));
        h.push_back(static_cast<std::uint8_t>(end->port));
    }
    return h;
}

// The header HAProxy sends for TCP over IPv4.
inline Bytes proxyHeaderV4(const std::array<std::uint8_t, 4>& source,
                           const std::array<std::uint8_t, 4>& destination, std::uint16_t sourcePort,
                           std::uint16_t destinationPort) {
    return proxyHeader(IpEndpoint::fromV4(source.data(), sourcePort),
                       IpEndpoint::fromV4(destination.data(), destinationPort));
}

// A header made by proxyHeader with TLVs appended to its address block.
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

// --- the handover's state --------------------------------------------------
//
// What a braid process hands to the process that takes its sessions over
// (docs/ARCHITECTURE.md, "The handover"), over a unix stream socket:
//
//   old -> new  header: kStateMagic, u32 version
//   new -> old  kHandoverGo, or kHandoverRefused + u16 length + the reason
//   old -> new  u32 n, then the n descriptors in batches of at most
//               kDescriptorBatch, each one kHandoverDescriptors byte carrying
//               them (SCM_RIGHTS): the listening socket first, then the
//               local connections in the order the sessions name them,
//               then the admin listener if there is one (no session names
//               it)
//   old -> new  u64 length, then the body (writeState)
//   new -> old  kHandoverTaken (everything parsed and owned), or a refusal
//               (also while the body comes: the new process reads no more)
//   old -> new  kHandoverReleased, then the old process closes its end
//
// The body is never whole in either process: the old one writes it from the
// sessions' stores as it goes (a StateWriter over a sink), the new one parses
// it as it comes, each frame straight into a packet of its own (a
// StateReader over a source). Every number little-endian. A binary reads the
// versions from kOldestStateVersion to kStateVersion and refuses a newer one;
// a change of the body bumps kStateVersion and keeps the reader of the one
// before it. Version 2 carries a session's client whole (IPv6 too), the
// address it reached, and the preamble begun; version 1 an IPv4 client's four
// bytes. Version 3 adds when each session opened and its byte counts.

constexpr std::array<std::uint8_t, 8> kStateMagic = {'B', 'R', 'A', 'I', 'D', 'H', 'N', 'D'};
constexpr std::size_t kStateHeaderSize = 12;
#ifdef BRAID_STATE_VERSION
// A test build that stands for the next binary.
constexpr std::uint32_t kStateVersion = BRAID_STATE_VERSION;
#else
constexpr std::uint32_t kStateVersion = 3;
#endif
constexpr std::uint32_t kOldestStateVersion = 1;

constexpr std::uint8_t kHandoverGo = 'G';
constexpr std::uint8_t kHandoverRefused = 'R';
constexpr std::uint8_t kHandoverDescriptors = 'D';
constexpr std::uint8_t kHandoverTaken = 'T';
constexpr std::uint8_t kHandoverReleased = 'L';
// The kernel passes at most 253 descriptors in one message.
constexpr std::size_t kDescriptorBatch = 253;
constexpr std::uint32_t kNoDescriptor = 0xFFFFFFFF;
constexpr std::uint64_t kNotLinkless = ~std::uint64_t(0);
// A frame in the body: a whole tunnel frame or local-server frame at most.
constexpr std::size_t kLargestStateFrame = kLengthSize + kMaxFrame;

// How far a session's local connection had come.
enum class SessionStage : std::uint8_t {
    Connecting = 0, // the connect is in progress
    Preamble = 1,   // connected; the real-IP preamble is being written
    Connected = 2,  // frames flow
    Tail = 3,       // the application closed: no connection, frames kept
};

// One session, as the body carries it. Its frames are the session's own
// packets (shared, not copied).
struct SessionState {
    std::uint32_t id = 0;
    IpEndpoint client;
    IpEndpoint front; // the address the client reached
    std::string identity;
    std::uint16_t port = 0;
    SessionStage stage = SessionStage::Connecting;
    std::uint32_t descriptor = kNoDescriptor; // index among the descriptors passed
    std::uint32_t nextSendId = 1;             // the next downstream id
    std::uint32_t recvNext = 1;               // the upstream id the application waits for
    std::uint32_t sentFirst = 1;              // the id of sent.front()
    bool readHeld = false;                    // the local read waits for acknowledgements
    bool draining = false;                    // ... or reads to the end whatever the limits
    std::uint64_t linklessMs = kNotLinkless;  // how long it has had no live link
    std::uint64_t lingerMs = 0;               // Tail: how long it keeps the tail yet
    // Downstream frames not acknowledged, whole tunnel frames from sentFirst on.
    std::vector<Packet> sent;
    // Upstream frames waiting for the application (length field and payload),
    // by id, ascending.
    std::vector<std::pair<std::uint32_t, Packet>> received;
    // The write to the application in flight: its first `inFlight` frames of
    // `received` (Preamble: the preamble), of which `written` bytes are out.
    std::uint32_t inFlight = 0;
    std::uint64_t written = 0;
    // Bytes read from the application and not made into frames yet.
    Bytes unread;
    // Preamble: the preamble being written, in the form it was begun in.
    Bytes preamble;
    // From version 3: CLOCK_MONOTONIC when the session opened (0: not
    // known), and the payload bytes it carried each way.
    std::uint64_t openedNs = 0;
    std::uint64_t upstreamBytes = 0;
    std::uint64_t downstreamBytes = 0;
};

struct HandoverState {
    std::uint32_t pid = 0;        // of the process handing over
    std::uint64_t frozenAtNs = 0; // CLOCK_MONOTONIC when it stopped serving
    std::vector<SessionState> sessions;
};

inline Bytes stateHeader(std::uint32_t version) {
    Bytes header(kStateMagic.begin(), kStateMagic.end());
    header.resize(kStateHeaderSize);
    writeU32(header.data() + kStateMagic.size(), version);
    return header;
}

// Empty when the header is a braid state header (its version in version);
// else why not.
inline std::string parseStateHeader(const std::uint8_t* p, std::uint32_t& version) {
    if (!std::equal(kStateMagic.begin(), kStateMagic.end(), p))
        return "not a braid handover (no state header)";
    version = readU32(p + kStateMagic.size());
    return {};
}

// Where a StateWriter puts the body: each run of bytes in order. False stops
// the writing (the sink knows why).
using StateSink = std::function<bool(const std::uint8_t* bytes, std::size_t size)>;
// Where a StateReader takes it from: exactly size bytes, or false (the source
// knows why).
using StateSource = std::function<bool(std::uint8_t* bytes, std::size_t size)>;

// Numbers and short runs gather in a buffer of `chunk` bytes before they go
// to the sink; a run of half a chunk or more (a frame) goes straight from
// where it lies. chunk 0: every run goes at once. Without a sink it only
// counts.
class StateWriter {
  public:
    explicit StateWriter(StateSink sink = nullptr, std::size_t chunk = 0)
        : sink(std::move(sink)), chunk(chunk) {
        buffer.reserve(chunk);
    }
    void u8(std::uint8_t v) { append(&v, 1); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void bytes(const std::uint8_t* p, std::size_t n) {
        u32(static_cast<std::uint32_t>(n));
        append(p, n);
    }
    // u8 family (4 or 6), 16 address bytes (IPv4: the first four), u16 port.
    void endpoint(const IpEndpoint& e) {
        u8(e.v6 ? 6 : 4);
        append(e.bytes.data(), e.bytes.size());
        u16(e.port);
    }
    // Hands what is buffered to the sink; false when the sink stopped.
    bool finish() {
        if (good && sink && !buffer.empty())
            good = sink(buffer.data(), buffer.size());
        buffer.clear();
        return good;
    }
    std::uint64_t size() const { return total; }

  private:
    void put(std::uint64_t v, int n) {
        std::uint8_t bytes[8];
        for (int i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        append(bytes, static_cast<std::size_t>(n));
    }
    void append(const std::uint8_t* p, std::size_t n) {
        total += n;
        if (!sink || !good || n == 0)
            return;
        const bool large = 2 * n >= chunk;
        if ((large || buffer.size() + n > chunk) && !finish())
            return;
        if (large)
            good = sink(p, n);
        else
            buffer.insert(buffer.end(), p, p + n);
    }
    StateSink sink;
    std::size_t chunk;
    Bytes buffer;
    std::uint64_t total = 0;
    bool good = true;
};

// Reads a body of `length` bytes that a StateWriter wrote, taking from the
// source at most `chunk` bytes ahead (never past the body's end), and each
// run of half a chunk or more (a frame) straight into where it goes. Past
// the end, or once the source fails, every read gives zeros and ok() turns
// false.
class StateReader {
  public:
    StateReader(StateSource source, std::uint64_t length, std::size_t chunk = 0)
        : source(std::move(source)), chunk(chunk), left(length), unfetched(length) {}
    bool ok() const { return good; }
    std::uint64_t remaining() const { return left; }
    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::uint64_t u64() { return get(8); }
    IpEndpoint endpoint() {
        const std::uint8_t family = u8();
        std::array<std::uint8_t, 16> address{};
        take(address.data(), address.size());
        const std::uint16_t port = u16();
        if (family != 4 && family != 6)
            good = false;
        return family == 6 ? IpEndpoint::fromV6(address.data(), port)
                           : IpEndpoint::fromV4(address.data(), port);
    }
    // A run (u32 length, the bytes) into out; false past the end.
    template <typename Container> bool bytes(Container& out) {
        const std::uint32_t n = u32();
        if (!good || n > left)
            return good = false;
        out.resize(n);
        return take(reinterpret_cast<std::uint8_t*>(out.data()), n);
    }
    // A frame (u32 length, the bytes) in a packet of its own; nullptr past
    // the end, or when it is longer than kLargestStateFrame.
    Packet frame() {
        const std::uint32_t n = u32();
        if (!good || n > left || n > kLargestStateFrame) {
            good = false;
            return nullptr;
        }
        auto packet = PacketBuffer::make(n);
        if (!take(packet->data(), n))
            return nullptr;
        return packet;
    }

  private:
    std::uint64_t get(int n) {
        std::uint8_t bytes[8] = {};
        if (!take(bytes, static_cast<std::size_t>(n)))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return v;
    }
    bool take(std::uint8_t* p, std::size_t n) {
        if (!good || n > left) {
            std::fill(p, p + n, std::uint8_t{0});
            return good = false;
        }
        left -= n;
        const std::size_t buffered = std::min(n, end - at);
        std::copy(buffer.data() + at, buffer.data() + at + buffered, p);
        at += buffered;
        p += buffered;
        n -= buffered;
        if (n == 0)
            return true;
        // The buffer is empty: the rest of the body is all in the source.
        if (2 * n >= chunk) {
            unfetched -= n;
            return good = source(p, n);
        }
        const std::size_t fill =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, unfetched));
        buffer.resize(chunk);
        unfetched -= fill;
        if (!(good = source(buffer.data(), fill)))
            return false;
        std::copy(buffer.data(), buffer.data() + n, p);
        at = n;
        end = fill;
        return true;
    }
    StateSource source;
    std::size_t chunk;
    std::uint64_t left;      // body bytes not read yet
    std::uint64_t unfetched; // ... nor taken from the source
    Bytes buffer;
    std::size_t at = 0, end = 0;
    bool good = true;
};

// The body: u32 pid, u64 frozenAtNs, u32 session count, then per session:
// u32 id, the client and the address it reached (version 1: u32 clientIp,
// the IPv4 client's bytes read little-endian; from version 2 two endpoints,
// see StateWriter::endpoint), identity (u32 length + bytes), u16 port, u8 stage,
// u32 descriptor, u32 nextSendId, u32 recvNext, u32 sentFirst, u8 flags
// (1 readHeld, 2 draining), u64 linklessMs, u64 lingerMs, u32 count + the
// sent frames (each u32 length + bytes), u32 count + the received frames
// (each u32 id, u32 length + bytes), u32 inFlight, u64 written, unread
// (u32 length + bytes), from version 2 the preamble (u32 length + bytes),
// and from version 3 u64 openedNs, u64 upstreamBytes, u64 downstreamBytes.
// Written in an older version only by tests (version 1 cannot name an IPv6
// client). The writer's size() is then the body's size, and its finish()
// says whether the sink took all of it.
inline void writeState(StateWriter& w, const HandoverState& state,
                       std::uint32_t version = kStateVersion) {
    w.u32(state.pid);
    w.u64(state.frozenAtNs);
    w.u32(static_cast<std::uint32_t>(state.sessions.size()));
    for (const SessionState& s : state.sessions) {
        w.u32(s.id);
        if (version == 1) {
            w.u32(clientIpFromBytes(s.client.ipv4().data()));
        } else {
            w.endpoint(s.client);
            w.endpoint(s.front);
        }
        w.bytes(reinterpret_cast<const std::uint8_t*>(s.identity.data()), s.identity.size());
        w.u16(s.port);
        w.u8(static_cast<std::uint8_t>(s.stage));
        w.u32(s.descriptor);
        w.u32(s.nextSendId);
        w.u32(s.recvNext);
        w.u32(s.sentFirst);
        w.u8(static_cast<std::uint8_t>((s.readHeld ? 1 : 0) | (s.draining ? 2 : 0)));
        w.u64(s.linklessMs);
        w.u64(s.lingerMs);
        w.u32(static_cast<std::uint32_t>(s.sent.size()));
        for (const Packet& frame : s.sent)
            w.bytes(frame->data(), frame->size());
        w.u32(static_cast<std::uint32_t>(s.received.size()));
        for (const auto& [id, frame] : s.received) {
            w.u32(id);
            w.bytes(frame->data(), frame->size());
        }
        w.u32(s.inFlight);
        w.u64(s.written);
        w.bytes(s.unread.data(), s.unread.size());
        if (version > 1)
            w.bytes(s.preamble.data(), s.preamble.size());
        if (version > 2) {
            w.u64(s.openedNs);
            w.u64(s.upstreamBytes);
            w.u64(s.downstreamBytes);
        }
    }
}

// The body whole, in memory (tests and the fuzz harness).
inline void writeState(Bytes& out, const HandoverState& state,
                       std::uint32_t version = kStateVersion) {
    StateWriter w([&out](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    writeState(w, state, version);
}

// The body's size, counted without writing it.
inline std::uint64_t stateSize(const HandoverState& state, std::uint32_t version = kStateVersion) {
    StateWriter counter;
    writeState(counter, state, version);
    return counter.size();
}

// Empty when the body of this version is whole and consistent; else what
// is wrong with it. Nothing is checked that needs a later part of the body.
inline std::string readState(StateReader& r, std::uint32_t version, HandoverState& state) {
    if (version < kOldestStateVersion || version > kStateVersion)
        return "state version " + std::to_string(version) + " not readable";
    state.pid = r.u32();
    state.frozenAtNs = r.u64();
    const std::uint32_t count = r.u32();
    // Each session takes at least this many bytes: no count beyond what is there.
    const std::size_t smallest = version == 1 ? 70 : version == 2 ? 108 : 132;
    if (!r.ok() || count > r.remaining() / smallest)
        return "state body cut short";
    state.sessions.resize(count);
    for (SessionState& s : state.sessions) {
        s.id = r.u32();
        if (version == 1) {
            std::array<std::uint8_t, 4> address{};
            writeU32(address.data(), r.u32());
            s.client = IpEndpoint::fromV4(address.data(), 0);
        } else {
            s.client = r.endpoint();
            s.front = r.endpoint();
            if (!r.ok())
                return "session " + std::to_string(s.id) + ": bad client address";
        }
        r.bytes(s.identity);
        s.port = r.u16();
        const std::uint8_t stage = r.u8();
        if (stage > static_cast<std::uint8_t>(SessionStage::Tail))
            return "session " + std::to_string(s.id) + ": unknown stage " + std::to_string(stage);
        s.stage = static_cast<SessionStage>(stage);
        s.descriptor = r.u32();
        s.nextSendId = r.u32();
        s.recvNext = r.u32();
        s.sentFirst = r.u32();
        const std::uint8_t flags = r.u8();
        s.readHeld = flags & 1;
        s.draining = flags & 2;
        s.linklessMs = r.u64();
        s.lingerMs = r.u64();
        const std::uint32_t sent = r.u32();
        if (!r.ok() || sent > r.remaining() / 4 ||
            std::uint64_t(s.sentFirst) + sent != s.nextSendId)
            return "session " + std::to_string(s.id) + ": downstream frames do not add up";
        s.sent.reserve(sent);
        for (std::uint32_t i = 0; i < sent && r.ok(); ++i)
            if (Packet frame = r.frame())
                s.sent.push_back(std::move(frame));
        const std::uint32_t received = r.u32();
        if (!r.ok() || received > r.remaining() / 8)
            return "session " + std::to_string(s.id) + ": upstream frames cut short";
        s.received.reserve(received);
        for (std::uint32_t i = 0; i < received && r.ok(); ++i) {
            const std::uint32_t id = r.u32();
            Packet frame = r.frame();
            if (!frame || frame->size() < kLengthSize || id < s.recvNext ||
                (!s.received.empty() && id <= s.received.back().first))
                return "session " + std::to_string(s.id) + ": upstream frames out of order";
            s.received.emplace_back(id, std::move(frame));
        }
        s.inFlight = r.u32();
        s.written = r.u64();
        r.bytes(s.unread);
        if (version == 1) {
            if (s.stage == SessionStage::Preamble)
                s.preamble = preamble(clientIpFromBytes(s.client.ipv4().data()));
        } else {
            r.bytes(s.preamble);
        }
        if (version > 2) {
            s.openedNs = r.u64();
            s.upstreamBytes = r.u64();
            s.downstreamBytes = r.u64();
        }
        if (!r.ok())
            return "state body cut short";
        if ((s.stage == SessionStage::Preamble) !=
            (!s.preamble.empty() && s.preamble.size() <= kProxyFixedSize + kProxyTcp6Size))
            return "session " + std::to_string(s.id) + ": preamble does not match its stage";
        // A write in flight covers frames of the run, and not more bytes
        // than they hold.
        std::uint64_t inFlightBytes = 0;
        if (s.stage == SessionStage::Preamble) {
            inFlightBytes = s.preamble.size();
        } else {
            for (std::uint32_t i = 0; i < s.inFlight; ++i) {
                if (i >= s.received.size() || s.received[i].first != s.recvNext + i)
                    return "session " + std::to_string(s.id) + ": write beyond the run";
                inFlightBytes += s.received[i].second->size();
            }
        }
        if (s.written > inFlightBytes)
            return "session " + std::to_string(s.id) + ": more written than in flight";
        if ((s.stage == SessionStage::Tail) != (s.descriptor == kNoDescriptor))
            return "session " + std::to_string(s.id) + ": descriptor does not match its stage";
    }
    if (r.remaining() != 0)
        return "state body longer than its sessions";
    return {};
}

// The body whole, in memory (tests and the fuzz harness).
inline std::string readState(const std::uint8_t* p, std::size_t n, std::uint32_t version,
                             HandoverState& state) {
    StateReader r(
        [&p](std::uint8_t* to, std::size_t size) {
            std::copy(p, p + size, to);
            p += size;
            return true;
        },
        n);
    return readState(r, version, state);
}

} // namespace wire
