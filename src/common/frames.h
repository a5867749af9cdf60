// The tunnel's frames, both directions: a u16 length, a 12-byte packet header
// (session, packet id, acknowledgement) and, on data, a u16 payload size and
// the payload; and the local-server frames, a u16 length and the payload.
// No I/O here, nor any other format.
#pragma once

#include "bytes.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace wire {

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

// --- features a link announces ----------------------------------------------
// An open's `last` carries the local port in its low 16 bits and, in its high
// 16, the features its client understands on that link. A link that
// announced none gets exactly the packets of the base protocol.

constexpr std::uint32_t kFeatureAcknowledgements = 0x0001; // acknowledgement packets upstream
constexpr std::uint32_t kFeatureReasons = 0x0002;          // a reason in each session end
constexpr std::uint32_t kFeaturesKnown = kFeatureAcknowledgements | kFeatureReasons;
constexpr unsigned kFeatureShift = 16;

inline std::uint16_t openPort(std::uint32_t last) {
    return static_cast<std::uint16_t>(last);
}
// The features an open announces, bits of other meaning (reserved) included.
inline std::uint32_t openFeatures(std::uint32_t last) {
    return last >> kFeatureShift;
}

// braid's answer to an open that announced features it knows: packet id 0
// downstream, `last` the features (as bits 0 and up) it speaks on the link.
inline Bytes featuresFrame(std::uint32_t sessionId, std::uint32_t features) {
    return headerFrame(sessionId, kOpenId, features);
}

// On a link that announced acknowledgements: a ping-session packet with a
// packet id is an acknowledgement of the session in its packet id, `last` as
// a data packet's.
inline bool isAcknowledgement(const PacketHeader& h) {
    return h.sessionId == kPingSession && h.packetId != 0;
}

// Why a session ended, in a session end's `last` on a link that announced
// reasons (0 on any other).
enum class EndReason : std::uint8_t {
    UnknownSession = 0,         // no such session for this client
    ApplicationClosed = 1,      // the application closed; the tail was acknowledged
    ApplicationUnreachable = 2, // its connect or preamble failed
    PortNotAllowed = 3,
    MemoryBudget = 4,    // refused or evicted
    DescriptorLimit = 5, // refused or evicted
    Stopping = 6,        // refused, or the graceful stop
    LingerLimit = 7,
    LinklessTimeout = 8,
    IncarnationMismatch = 9,
    IdsExhausted = 10,
    BadFrame = 11, // from the application
};

// A session end's `last` in the words operators read; nullptr for a number
// this build does not know (0 included: an older braid sends it always).
inline const char* endReasonWords(std::uint32_t last) {
    static constexpr const char* kWords[] = {
        nullptr,                   // UnknownSession
        "application closed",      // ApplicationClosed
        "application unreachable", // ApplicationUnreachable
        "port not allowed",        // PortNotAllowed
        "memory budget",           // MemoryBudget
        "descriptor limit",        // DescriptorLimit
        "braid stopping",          // Stopping
        "linger limit",            // LingerLimit
        "linkless timeout",        // LinklessTimeout
        "incarnation mismatch",    // IncarnationMismatch
        "ids exhausted",           // IdsExhausted
        "bad frame",               // BadFrame
    };
    static_assert(sizeof kWords / sizeof kWords[0] ==
                  static_cast<std::size_t>(EndReason::BadFrame) + 1);
    return last < sizeof kWords / sizeof kWords[0] ? kWords[last] : nullptr;
}

inline Bytes sessionEnd(std::uint32_t sessionId, EndReason reason = EndReason::UnknownSession) {
    return headerFrame(sessionId, kSessionEndId, static_cast<std::uint32_t>(reason));
}

// Client side: open a session on the local server's port, leave it, or ping.
inline Bytes openFrame(std::uint32_t sessionId, std::uint16_t port, std::uint32_t features = 0) {
    return headerFrame(sessionId, kOpenId, port | features << kFeatureShift);
}
inline Bytes acknowledgementFrame(std::uint32_t sessionId, std::uint32_t last) {
    return headerFrame(kPingSession, sessionId, last);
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

} // namespace wire
