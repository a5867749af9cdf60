// Link intake: arbitrary bytes from a client, split into reads at chosen
// points, fed to the intake alone and to a real Proxy whose sessions reach
// an in-process application that echoes what it gets, or takes it silently.
// A reference decoder written from the documented format works out what the
// link must do with the bytes: the refusal (or the end of stream) it must
// log, and how many pings, session ends, new sessions, features answers and
// data packets it acts on before it (opens may announce features, and on a
// link that announced acknowledgements a packet of session 0 with a packet
// id is one). The link must log exactly that line, close, and act on nothing
// behind it.
//
// Input: one byte of flags (bit 0: the client closes its side after the last
// byte; bits 1-3: how many cuts; bit 4: the application echoes), that many
// 16-bit cut positions, then the bytes of the link.
#include "frames.h"
#include "harness.h"

#include "bounds.h"
#include "link_intake.h"

#include <map>
#include <set>
#include <sstream>

namespace {

using namespace fuzz;

// What the link must do with the whole stream.
struct Expected {
    std::string refusal; // the line after "[Proxy N] ", when the stream holds a fault
    // Where the stream stops when it holds no fault: the line the link logs
    // when the client then closes its side.
    std::string endLine;
    std::size_t faultAt = 0; // offset of the faulty unit
    // Counted up to the fault, or to the end.
    std::size_t pings = 0, sessionEnds = 0, opened = 0, data = 0, answers = 0;
    // Sessions ended by an acknowledgement of a frame they never sent: each
    // sends its links a session end, and one more for each local operation
    // in flight (a read, a write), which fails as the session closes and ends
    // it once more.
    std::size_t mismatches = 0, mismatchesFollowed = 0; // of them, on sessions the link followed
    // Offsets where each ping, session end and answered open ends.
    std::vector<std::size_t> pingEnds, sessionEndEnds, answerEnds;
    // Offsets of the data packets whose size fits their frame.
    std::vector<std::size_t> dataAt;
    // A session's store may fill before the end: from then on the link may
    // wait with the rest unread.
    bool mayHold = false;
    // The stream's course depends on how far the application's echoes got
    // (whether an acknowledgement is of a frame the session sent yet).
    bool unpredictable = false;
};

std::string hexByte(std::uint8_t v) {
    static const char* digits = "0123456789abcdef";
    return std::string{digits[v >> 4], digits[v & 0x0F]};
}

std::uint32_t u32le(const Bytes& s, std::size_t at) {
    return s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (std::uint32_t(s[at + 3]) << 24);
}

// A list of type-length-value entries (type byte, big-endian u16 length)
// that must end exactly where its last entry does, holding at most one entry
// of `type`, whose value goes to `take`. The refusal, or empty.
template <class Take>
std::string walkTlvs(const Bytes& s, std::size_t from, std::size_t to, const std::string& list,
                     std::uint8_t type, const std::string& name, Take take) {
    bool found = false;
    for (std::size_t at = from; at < to;) {
        if (to - at < 3)
            return list + " cut short: " + std::to_string(to - at) + " bytes left";
        const std::uint8_t kind = s[at];
        const std::size_t length = (s[at + 1] << 8) | s[at + 2];
        at += 3;
        if (length > to - at)
            return list + " 0x" + hexByte(kind) + " of " + std::to_string(length) +
                   " bytes, only " + std::to_string(to - at) + " left";
        if (kind == type) {
            if (found)
                return "second " + name;
            found = true;
            const std::string problem = take(at, at + length);
            if (!problem.empty())
                return problem;
        }
        at += length;
    }
    return {};
}

// The TLVs after a PROXY command's addresses: the SSL entry (0x20) holds a
// client flags byte, a big-endian verify result and sub-entries, one of
// which (0x22) is the certificate's common name.
std::string tlvRefusal(const Bytes& s, std::size_t from, std::size_t to) {
    bool verified = false;
    std::size_t cn = 0;
    std::string problem =
        walkTlvs(s, from, to, "TLV", 0x20, "SSL TLV", [&](std::size_t b, std::size_t e) {
            if (e - b < 5)
                return "SSL TLV too short: " + std::to_string(e - b);
            verified =
                (s[b] & 0x01) && (s[b] & 0x06) && !s[b + 1] && !s[b + 2] && !s[b + 3] && !s[b + 4];
            return walkTlvs(s, b + 5, e, "SSL sub-TLV", 0x22, "client CN",
                            [&](std::size_t cb, std::size_t ce) {
                                cn = ce - cb;
                                return std::string();
                            });
        });
    if (problem.empty() && cn > bounds::kIdentityBytes)
        problem = "client CN too long: " + std::to_string(cn) + " bytes";
    if (problem.empty() && verified && cn == 0)
        problem = "verified client certificate without CN";
    return problem;
}

// The PROXY v2 header (signature, version 2, LOCAL or PROXY, length, and for
// PROXY TCP over IPv4 or IPv6 with at least its 12 or 36 address bytes and well-formed
// TLVs behind them), then frames of a little-endian length of at least 12,
// each a session id, a packet id and an acknowledgement; data packets carry
// a size and at most that many bytes within their frame. A session sends no frames of its own when
// the application is silent, and at most one per payload delivered when it echoes: an
// acknowledgement beyond that ends it.
Expected decode(const Bytes& s, bool echo) {
    static const std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    Expected e;
    std::size_t at = 0;
    auto fault = [&](const std::string& line) {
        e.refusal = line;
        e.faultAt = at;
        return e;
    };
    auto left = [&] { return s.size() - at; };

    if (left() < 2) {
        e.endLine = "onHeader error: ";
        return e;
    }
    if (s[0] != kSignature[0] || s[1] != kSignature[1])
        return fault("onHeader, connection not from haproxy");
    if (left() < 16) {
        e.endLine = "onProxyHeader error: ";
        return e;
    }
    for (std::size_t i = 2; i < 12; ++i)
        if (s[i] != kSignature[i])
            return fault("onProxyHeader, bad signature byte " + std::to_string(i));
    const unsigned version = s[12] >> 4, command = s[12] & 0x0F;
    if (version != 2)
        return fault("onProxyHeader, unsupported version " + std::to_string(version));
    if (command > 1)
        return fault("onProxyHeader, unsupported command " + std::to_string(command));
    const std::size_t block = (s[14] << 8) | s[15];
    if (block > 4096)
        return fault("onProxyHeader, address block too long: " + std::to_string(block));
    at = 16;
    if (left() < block) {
        e.endLine = "onProxyHeader error: ";
        return e;
    }
    // TCP over IPv4: two 4-byte addresses and two ports; over IPv6 two of 16.
    const std::size_t addresses = s[13] == 0x11 ? 12 : 36;
    if (command == 1 && s[13] != 0x11 && s[13] != 0x21)
        return fault("onProxyHeader, unsupported address family 0x" + hexByte(s[13]));
    if (command == 1 && block < addresses)
        return fault("onProxyHeader, address block too short: " + std::to_string(block));
    if (command == 1) {
        const std::string problem = tlvRefusal(s, at + addresses, at + block);
        if (!problem.empty())
            return fault("onProxyHeader, " + problem);
    }
    at += block;

    std::map<std::uint32_t, bool> sessions; // open, and whether the link follows it
    // Per session: the packet ids offered, and what storing all of them costs.
    std::map<std::uint32_t, std::set<std::uint32_t>> ids;
    std::map<std::uint32_t, std::size_t> stored;
    std::uint32_t features = 0; // the link's, from its opens
    // An acknowledgement of a session the link reaches, alone or in a data
    // packet: false when it ends the session (beyond what it was sent).
    const auto acknowledged = [&](std::uint32_t session, std::uint32_t last) {
        std::uint32_t mostSent = 0;
        while (echo && ids[session].count(mostSent + 1))
            ++mostSent;
        if (last > mostSent) {
            ++e.mismatches;
            e.mismatchesFollowed += sessions[session];
            sessions.erase(session);
            ids.erase(session);
            stored.erase(session);
            return false;
        }
        if (last != 0)
            e.unpredictable = true;
        return true;
    };
    for (;;) {
        if (left() < 2) {
            e.endLine = "onHeader error: ";
            return e;
        }
        const std::size_t length = s[at] | (s[at + 1] << 8);
        if (length < 12)
            return fault("onHeader invalid size: " + std::to_string(length));
        if (left() < 2 + length) {
            e.endLine = "onPacket error: ";
            return e;
        }
        const std::size_t p = at + 2;
        const std::uint32_t session = u32le(s, p), id = u32le(s, p + 4);
        const std::uint32_t announced = id == 0 ? (u32le(s, p + 8) >> 16) & 3 : 0;
        features |= session != 0 ? announced : 0;
        if (session == 0 && (id == 0 || !(features & 1))) {
            ++e.pings;
            e.pingEnds.push_back(p + length);
        } else if (session == 0) {
            // An acknowledgement packet, of the session in its packet id.
            if (!sessions.count(id)) {
                ++e.sessionEnds;
                e.sessionEndEnds.push_back(p + length);
            } else {
                acknowledged(id, u32le(s, p + 8));
            }
        } else if (!sessions.count(session)) {
            if (id == 0) {
                sessions[session] = true;
                ++e.opened;
                e.answers += announced != 0;
                if (announced)
                    e.answerEnds.push_back(p + length);
            } else {
                ++e.sessionEnds;
                e.sessionEndEnds.push_back(p + length);
            }
        } else if (id == 0 || id == 0xFFFFFFFF) {
            sessions[session] = id == 0; // attached again, or left
            e.answers += announced != 0;
            if (announced)
                e.answerEnds.push_back(p + length);
        } else {
            const std::string where =
                "onPacket, session " + std::to_string(session) + ": data size ";
            const std::string frame = " beyond frame length " + std::to_string(length);
            if (length < 14)
                return fault(where + "missing" + frame);
            const std::size_t size = s[p + 12] | (s[p + 13] << 8);
            if (size > length - 14)
                return fault(where + std::to_string(size) + frame);
            ++e.data;
            e.dataAt.push_back(at);
            if (!acknowledged(session, u32le(s, p + 8))) {
                at += 2 + length;
                continue;
            }
            // Every copy of every id taken, as if none had reached the
            // application yet: no smaller store can hold the link back.
            if (stored[session] >= fuzz::kStoreBytes)
                e.mayHold = true;
            if (ids[session].insert(id).second)
                stored[session] += 2 + size + bounds::kEntryCost;
        }
        at += 2 + length;
    }
}

std::size_t countUpTo(const std::vector<std::size_t>& ends, std::size_t offset) {
    std::size_t n = 0;
    for (std::size_t end : ends)
        n += end <= offset;
    return n;
}

// The link's own end, not its sessions'.
std::size_t linkTerminations() {
    std::size_t n = 0;
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);)
        n += line.rfind("[Proxy ", 0) == 0 && line.size() > 11 &&
             line.compare(line.size() - 11, 11, "] terminate") == 0;
    return n;
}

// The intake alone, with no link around it, fed the same reads: it finds
// the faults the reference decoder finds in the header and the framing, each
// data packet's size fault at its offset (the link refuses one only for a
// session it knows), and the unit the stream ends in.
void checkIntakeAlone(const std::vector<Bytes>& reads, const Expected& e) {
    FrameReader reader;
    LinkIntake intake;
    LinkIntake::Error fault;
    std::size_t faultAt = 0, taken = 0; // offsets in the stream
    std::map<std::size_t, std::string> dataFaults;
    for (const Bytes& part : reads) {
        reader.restore(part.data(), part.size());
        if (!intake.framing()) {
            LinkIntake::Header header;
            const std::size_t held = reader.buffer().size();
            const LinkIntake::Step step = intake.readHeader(reader.buffer(), header, fault);
            if (step == LinkIntake::Step::Fault)
                break;
            if (step == LinkIntake::Step::More)
                continue;
            taken += held - reader.buffer().size();
        }
        LinkIntake::Packet packet;
        LinkIntake::Step step;
        while ((step = LinkIntake::readPacket(reader, packet, fault)) == LinkIntake::Step::Packet) {
            if (packet.kind == wire::Kind::Data)
                if (const LinkIntake::Error error = packet.dataError())
                    dataFaults[taken] = error.text();
            taken += wire::kLengthSize + packet.length;
            reader.popFrame();
        }
        if (step == LinkIntake::Step::Fault) {
            faultAt = taken;
            break;
        }
        reader.settle();
    }
    for (std::size_t at : e.dataAt) {
        const auto found = dataFaults.find(at);
        check(found == dataFaults.end(), "the intake alone refused the data packet at ", at,
              " with \"", found == dataFaults.end() ? std::string() : found->second, "\"");
    }
    const bool dataFault = e.refusal.find(" beyond frame length ") != std::string::npos;
    if (dataFault)
        check(dataFaults.count(e.faultAt) && dataFaults.at(e.faultAt) == e.refusal,
              "the intake alone found no \"", e.refusal, "\" at ", e.faultAt);
    if (fault && fault.fault != LinkIntake::Fault::ShortFrame)
        check(fault.text() == e.refusal, "the intake alone refused the header with \"",
              fault.text(), "\", not \"", e.refusal, "\"");
    else if (fault)
        check((fault.text() == e.refusal && faultAt == e.faultAt) ||
                  (dataFault && e.faultAt < faultAt),
              "the intake alone found \"", fault.text(), "\" at ", faultAt, ", not \"", e.refusal,
              "\" at ", e.faultAt);
    else
        check((e.refusal.empty() || dataFault) &&
                  (dataFault || e.endLine == std::string(intake.unitAt(reader)) + " error: "),
              "the intake alone found no fault and stopped in ", intake.unitAt(reader),
              "; expected \"", e.refusal, e.endLine, "\"");
}

const char* const kRefusals[] = {"] onHeader, connection not from haproxy\n", "] onProxyHeader, ",
                                 "] onHeader invalid size: ", " beyond frame length "};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t flags = input.byte();
    const bool closeAtEnd = flags & 1, echo = flags & 0x10;
    const auto cuts = input.cuts((flags >> 1) & 7);
    const Bytes stream = input.rest();
    const Expected e = decode(stream, echo);
    checkIntakeAlone(split(stream, cuts), e);

    World world;
    world.app.echo = echo;
    Client& client = world.connect();
    // Where the read that holds the fault begins: everything before it was
    // answered before the fault was read.
    std::size_t faultRead = 0, offset = 0;
    for (const Bytes& part : split(stream, cuts)) {
        if (offset <= e.faultAt)
            faultRead = offset;
        client.send(part);
        world.settle();
        world.checkStores();
        offset += part.size();
    }
    if (closeAtEnd) {
        client.shutdownWrite();
        world.settle();
        // A link held back when its client closes is read to its end.
        world.checkStores(stream.size() * (1 + bounds::kEntryCost / wire::kMinPacket));
    }

    if (world.stalled()) {
        world.finish();
        return 0;
    }

    std::size_t pings = 0, ends = 0, answers = 0;
    for (const Bytes& frame : client.frames) {
        const auto h = headerOf(frame);
        if (frame == wire::pingReply())
            ++pings;
        else if (frame.size() == 14 && h.packetId == wire::kSessionEndId)
            ++ends;
        else if (frame.size() == 14 && h.packetId == 0 && h.sessionId != 0)
            ++answers;
        else
            check(h.sessionId != 0 && frame.size() >= 16, "an unexpected frame of ", frame.size(),
                  " bytes on the link");
    }
    const std::size_t opened = logCount("creating new session: ");
    const std::size_t offered = logCount("onProxyPacket, ");
    std::size_t refusals = 0;
    for (const char* line : kRefusals)
        refusals += logCount(line);
    const std::size_t terminated = linkTerminations();
    const std::size_t mismatches = logCount("] incarnation mismatch: acknowledgement ");
    // Session ends the link sends on its own, beyond the answers to packets
    // for unknown sessions.
    const std::size_t endsLeast = e.mismatchesFollowed, endsMost = 3 * e.mismatchesFollowed;

    if (e.unpredictable) {
        // A session may have ended early: its later packets are answered
        // with session ends, none of them a fault. Nothing can add a fault.
        check(refusals <= (e.refusal.empty() ? 0 : 1), "the link logged ", refusals,
              " refusals; the stream holds ", e.refusal.empty() ? "none" : "one");
        if (e.refusal.empty() && !closeAtEnd)
            check(!client.ended && terminated == 0, "the link ended with no fault in its stream");
    } else if (!e.refusal.empty()) {
        // Held before the fault, the link may not have reached it.
        const bool reached = logCount("] " + e.refusal + "\n") == 1;
        check(reached || e.mayHold, "the link did not log \"", e.refusal, "\"");
        check(refusals == (reached ? 1 : 0), "the link logged ", refusals,
              " refusals; expected only \"", e.refusal, "\"");
        if (reached)
            check(client.ended, "the link was not closed after \"", e.refusal, "\"");
        check(opened <= e.opened && offered <= e.data,
              "acted on packets behind the fault: ", opened, " sessions opened (", e.opened,
              " before it), ", offered, " data packets offered (", e.data, " before it)");
        check(pings <= e.pings && ends <= e.sessionEnds + endsMost && mismatches <= e.mismatches &&
                  answers <= e.answers,
              "answered packets behind the fault: ", pings, " ping replies (", e.pings,
              " pings before it), ", ends, " session ends (", e.sessionEnds, " answers and ",
              e.mismatches, " mismatches before it)");
        if (!e.mayHold) {
            check(opened == e.opened && offered == e.data && mismatches == e.mismatches,
                  "sessions opened ", opened, " of ", e.opened, ", data packets offered ", offered,
                  " of ", e.data, ", mismatches ", mismatches, " of ", e.mismatches,
                  " before the fault");
            check(pings >= countUpTo(e.pingEnds, faultRead) &&
                      ends >= countUpTo(e.sessionEndEnds, faultRead) &&
                      answers >= countUpTo(e.answerEnds, faultRead),
                  "packets read before the fault went unanswered: ", pings, " ping replies, ", ends,
                  " session ends");
        }
    } else {
        check(refusals == 0, "the link refused a stream without a fault");
        if (!e.mayHold) {
            check(opened == e.opened && offered == e.data && mismatches == e.mismatches,
                  "sessions opened ", opened, " of ", e.opened, ", data packets offered ", offered,
                  " of ", e.data, ", mismatches ", mismatches, " of ", e.mismatches);
            check(pings == e.pings && ends >= e.sessionEnds + endsLeast &&
                      ends <= e.sessionEnds + endsMost && answers == e.answers,
                  "ping replies ", pings, " of ", e.pings, ", session ends ", ends, " of ",
                  e.sessionEnds, " answers and ", endsLeast, " to ", endsMost,
                  " for mismatches, features answers ", answers, " of ", e.answers);
        }
        if (closeAtEnd && !e.mayHold) {
            check(logCount("] " + e.endLine + "End of file\n") == 1,
                  "the end of the stream was not logged as \"", e.endLine, "End of file\"");
            check(client.ended, "the link was not closed after the client's end of stream");
        } else if (!closeAtEnd) {
            check(!client.ended && terminated == 0, "the link ended with no fault in its stream");
        }
    }
    if (client.ended && (e.mayHold || e.unpredictable)) {
        // With a session ended early, a faulty packet of its is answered with
        // a session end: the stream may run to its end past the fault.
        const std::string endLine =
            e.unpredictable ? " error: End of file\n" : "] " + e.endLine + "End of file\n";
        check(refusals + logCount(endLine) +
                      logCount("client closed the link while it was held back") >
                  0,
              "the link was closed without a line saying why");
    }
    world.finish();
    return 0;
}
