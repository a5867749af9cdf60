// The stream protocol braid-connect and braid-forward speak inside a
// session's local-server frames: a kind byte in front of each payload.
#pragma once

#include "bytes.h"
#include "frames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace wire {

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
