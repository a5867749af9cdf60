// The handover's format (docs/ARCHITECTURE.md, "The handover"): the exchange
// between the process handing its sessions over and the one taking them, and
// the state's body, with their builders, their parsers and what those say is
// wrong (StateError).
#pragma once

#include "address.h"
#include "bytes.h"
#include "frames.h"
#include "preamble.h"
#include "proxy_header.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wire {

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
// The version braid writes and the newest it reads (Limits::stateVersion
// lets a test binary stand for the next one).
constexpr std::uint32_t kStateVersion = 3;
constexpr std::uint32_t kOldestStateVersion = 1;

constexpr std::uint8_t kHandoverGo = 'G';
constexpr std::uint8_t kHandoverRefused = 'R';
constexpr std::uint8_t kHandoverDescriptors = 'D';
constexpr std::uint8_t kHandoverTaken = 'T';
constexpr std::uint8_t kHandoverReleased = 'L';
constexpr std::size_t kDescriptorCountSize = 4; // u32
constexpr std::size_t kBodyLengthSize = 8;      // u64
constexpr std::size_t kRefusalLengthSize = 2;   // u16 in front of the reason
// A longer reason is cut to this many bytes.
constexpr std::size_t kLongestRefusal = 1000;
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

// What is wrong with a state header or body; None when nothing is. Each has
// one text, StateError::text(): the new process logs it and sends it to the
// old one as its refusal.
enum class StateFault : std::uint8_t {
    None,
    NoStateHeader,
    VersionNotReadable, // value: the version
    CutShort,
    BadClientAddress, // session: its id (also below)
    UnknownStage,     // value: the stage
    DownstreamNotAddingUp,
    UpstreamCutShort,
    UpstreamOutOfOrder,
    PreambleNotMatchingStage,
    WriteBeyondRun,
    WrittenBeyondFlight,
    DescriptorNotMatchingStage,
    LongerThanSessions,
};

struct StateError {
    StateFault fault = StateFault::None;
    std::uint32_t session = 0;
    std::uint32_t value = 0;

    explicit operator bool() const { return fault != StateFault::None; }
    // The words the log lines use; empty for None.
    std::string text() const {
        const std::string of = "session " + std::to_string(session) + ": ";
        switch (fault) {
        case StateFault::None:
            return {};
        case StateFault::NoStateHeader:
            return "not a braid handover (no state header)";
        case StateFault::VersionNotReadable:
            return "state version " + std::to_string(value) + " not readable";
        case StateFault::CutShort:
            return "state body cut short";
        case StateFault::BadClientAddress:
            return of + "bad client address";
        case StateFault::UnknownStage:
            return of + "unknown stage " + std::to_string(value);
        case StateFault::DownstreamNotAddingUp:
            return of + "downstream frames do not add up";
        case StateFault::UpstreamCutShort:
            return of + "upstream frames cut short";
        case StateFault::UpstreamOutOfOrder:
            return of + "upstream frames out of order";
        case StateFault::PreambleNotMatchingStage:
            return of + "preamble does not match its stage";
        case StateFault::WriteBeyondRun:
            return of + "write beyond the run";
        case StateFault::WrittenBeyondFlight:
            return of + "more written than in flight";
        case StateFault::DescriptorNotMatchingStage:
            return of + "descriptor does not match its stage";
        case StateFault::LongerThanSessions:
            return "state body longer than its sessions";
        }
        return {};
    }
};

// How a step of the exchange on its socket went: None when done.
enum class ExchangeFault : std::uint8_t {
    None,
    Closed, // the other end closed first (or reset)
    TimedOut,
    CallFailed,      // call: the system call, number: its errno
    DescriptorsLost, // got of expected in a batch of kHandoverDescriptors
};

struct ExchangeError {
    ExchangeFault fault = ExchangeFault::None;
    const char* call = "";
    int number = 0;
    std::size_t got = 0;
    std::size_t expected = 0;

    explicit operator bool() const { return fault != ExchangeFault::None; }
    // The words the log lines use; empty for None.
    std::string text() const {
        switch (fault) {
        case ExchangeFault::None:
            return {};
        case ExchangeFault::Closed:
            return "closed";
        case ExchangeFault::TimedOut:
            return "timed out";
        case ExchangeFault::CallFailed:
            return std::string(call) + ": " + std::strerror(number);
        case ExchangeFault::DescriptorsLost:
            return "descriptors lost on the way (" + std::to_string(got) + " of " +
                   std::to_string(expected) + " in a batch)";
        }
        return {};
    }
};

inline Bytes stateHeader(std::uint32_t version) {
    Bytes header(kStateMagic.begin(), kStateMagic.end());
    header.resize(kStateHeaderSize);
    writeU32(header.data() + kStateMagic.size(), version);
    return header;
}

// Whether the header is a braid state header (its version in version).
inline StateError parseStateHeader(const std::uint8_t* p, std::uint32_t& version) {
    if (!std::equal(kStateMagic.begin(), kStateMagic.end(), p))
        return {StateFault::NoStateHeader};
    version = readU32(p + kStateMagic.size());
    return {};
}

// The count of descriptors that come, and the body's length.
inline Bytes descriptorCount(std::uint32_t count) {
    Bytes field(kDescriptorCountSize);
    writeU32(field.data(), count);
    return field;
}
inline std::uint32_t parseDescriptorCount(const std::uint8_t* p) {
    return readU32(p);
}
inline Bytes bodyLength(std::uint64_t length) {
    Bytes field(kBodyLengthSize);
    writeU64(field.data(), length);
    return field;
}
inline std::uint64_t parseBodyLength(const std::uint8_t* p) {
    return readU64(p);
}

// The refusal: kHandoverRefused, a u16 length, the reason (cut to
// kLongestRefusal bytes). What follows the answer byte is read as the
// reason's length, then the reason.
inline Bytes refusal(const std::string& reason) {
    const std::size_t size = std::min(reason.size(), kLongestRefusal);
    Bytes message(1 + kRefusalLengthSize);
    message[0] = kHandoverRefused;
    writeU16(message.data() + 1, static_cast<std::uint16_t>(size));
    message.insert(message.end(), reason.begin(),
                   reason.begin() + static_cast<std::ptrdiff_t>(size));
    return message;
}
inline std::size_t parseRefusalLength(const std::uint8_t* p) {
    return readU16(p);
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

// Whether the body of this version is whole and consistent, and if not what
// is wrong with it. Nothing is checked that needs a later part of the body.
// A reader that stands for a newer binary reads up to its `newest` (a
// version past kStateVersion reads as kStateVersion does).
inline StateError readState(StateReader& r, std::uint32_t version, HandoverState& state,
                            std::uint32_t newest = kStateVersion) {
    if (version < kOldestStateVersion || version > newest)
        return {StateFault::VersionNotReadable, 0, version};
    state.pid = r.u32();
    state.frozenAtNs = r.u64();
    const std::uint32_t count = r.u32();
    // Each session takes at least this many bytes: no count beyond what is there.
    const std::size_t smallest = version == 1 ? 70 : version == 2 ? 108 : 132;
    if (!r.ok() || count > r.remaining() / smallest)
        return {StateFault::CutShort};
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
                return {StateFault::BadClientAddress, s.id};
        }
        r.bytes(s.identity);
        s.port = r.u16();
        const std::uint8_t stage = r.u8();
        if (stage > static_cast<std::uint8_t>(SessionStage::Tail))
            return {StateFault::UnknownStage, s.id, stage};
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
            return {StateFault::DownstreamNotAddingUp, s.id};
        s.sent.reserve(sent);
        for (std::uint32_t i = 0; i < sent && r.ok(); ++i)
            if (Packet frame = r.frame())
                s.sent.push_back(std::move(frame));
        const std::uint32_t received = r.u32();
        if (!r.ok() || received > r.remaining() / 8)
            return {StateFault::UpstreamCutShort, s.id};
        s.received.reserve(received);
        for (std::uint32_t i = 0; i < received && r.ok(); ++i) {
            const std::uint32_t id = r.u32();
            Packet frame = r.frame();
            if (!frame || frame->size() < kLengthSize || id < s.recvNext ||
                (!s.received.empty() && id <= s.received.back().first))
                return {StateFault::UpstreamOutOfOrder, s.id};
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
            return {StateFault::CutShort};
        if ((s.stage == SessionStage::Preamble) !=
            (!s.preamble.empty() && s.preamble.size() <= kProxyFixedSize + kProxyTcp6Size))
            return {StateFault::PreambleNotMatchingStage, s.id};
        // A write in flight covers frames of the run, and not more bytes
        // than they hold.
        std::uint64_t inFlightBytes = 0;
        if (s.stage == SessionStage::Preamble) {
            inFlightBytes = s.preamble.size();
        } else {
            for (std::uint32_t i = 0; i < s.inFlight; ++i) {
                if (i >= s.received.size() || s.received[i].first != s.recvNext + i)
                    return {StateFault::WriteBeyondRun, s.id};
                inFlightBytes += s.received[i].second->size();
            }
        }
        if (s.written > inFlightBytes)
            return {StateFault::WrittenBeyondFlight, s.id};
        if ((s.stage == SessionStage::Tail) != (s.descriptor == kNoDescriptor))
            return {StateFault::DescriptorNotMatchingStage, s.id};
    }
    if (r.remaining() != 0)
        return {StateFault::LongerThanSessions};
    return {};
}

// The body whole, in memory (tests and the fuzz harness).
inline StateError readState(const std::uint8_t* p, std::size_t n, std::uint32_t version,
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
