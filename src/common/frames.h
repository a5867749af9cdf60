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

} // namespace wire
