/*
 * Checks numbered data frames arriving on a link against the payloads they should carry, and
 * supplies polling waits and log trimming for tests. A test registers its sessions with expect()
 * and then calls readOne() repeatedly; a data frame goes through headerOf(), the session lookup
 * and checkData() before its session's count advances. The waits sleep in the calling thread
 * between samples, so they can end later than their limit by about one sleep.
 */
#include "streams.h"

#include <algorithm>
#include <sstream>

namespace testkit {

using Clock = std::chrono::steady_clock;

wire::Bytes text(const std::string& s) {
    return wire::Bytes(s.begin(), s.end());
}

wire::Bytes acknowledgement(std::uint32_t session, std::uint32_t packetId, std::uint32_t last) {
    return wire::dataFrame(session, packetId, last, nullptr, 0);
}

wire::PacketHeader headerOf(const wire::Bytes& frame) {
    // A shorter frame yields zeros, so readPacketHeader() is not asked to read past the end.
    if (frame.size() < wire::kLengthSize + wire::kHeaderSize)
        return {0, 0, 0};
    return wire::readPacketHeader(frame.data() + wire::kLengthSize);
}

std::string checkData(const wire::Bytes& frame, std::uint32_t session, std::uint32_t id,
                      const wire::Bytes& expected) {
    const std::string where = "downstream packet " + std::to_string(id) + ": ";
    constexpr std::size_t kFrameHead = wire::kLengthSize + wire::kDataHeaderSize;
    if (frame.size() < kFrameHead)
        return where + "frame of " + std::to_string(frame.size()) + " bytes";
    const auto header = headerOf(frame);
    if (header.sessionId != session || header.packetId != id)
        return where + "got session " + std::to_string(header.sessionId) + " packet " +
               std::to_string(header.packetId);
    // The frame is known to hold the whole data header here. The size field and the real frame
    // length must both agree with expected, which also gives std::equal below ranges of equal
    // length.
    const std::size_t size = wire::readU16(frame.data() + wire::kLengthSize + wire::kHeaderSize);
    if (frame.size() != expected.size() + kFrameHead || size != expected.size())
        return where + "size " + std::to_string(size) + " in a frame of " +
               std::to_string(frame.size()) + " bytes, expected payload of " +
               std::to_string(expected.size());
    if (!std::equal(expected.begin(), expected.end(), frame.begin() + kFrameHead))
        return where + "payload differs";
    return {};
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024;
}

std::size_t waitUntilStalled(const std::atomic<std::size_t>& counter,
                             std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    // The largest size_t serves as a target that is out of reach, so that only quiet or limit ends
    // the wait.
    return waitForProgress([&] { return counter.load(); }, static_cast<std::size_t>(-1), quiet,
                           limit);
}

std::size_t waitForProgress(const std::function<std::size_t()>& value, std::size_t target,
                            std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::size_t seen = value();
    auto moved = Clock::now();
    // With quiet at 2 s, a value that last changed 3 s into the wait ends it at about 5 s, unless
    // target or end comes first.
    while (seen < target && Clock::now() < end && Clock::now() - moved < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = value();
        // A fall counts as movement too.
        if (now != seen) {
            seen = now;
            moved = Clock::now();
        }
    }
    return seen;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so a zero timeout still gets one test and the last sleep is
        // followed by another.
        if (condition())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

void waitMemorySettled(const Process& process, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    long seen = process.rssKiB();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long now = process.rssKiB();
        // A drop gives a negative difference and counts as settled. So does a process whose figure
        // can no longer be read, since rssKiB() then returns -1.
        if (now - seen < 256)
            return;
        seen = now;
    }
}

std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string describeShort(const Process& process) {
    std::string all = process.describe();
    // The limits are 16384 and 49152 bytes: of 100000 bytes, the middle 34464 are left out. The
    // tail is larger because a failure usually shows at the end.
    constexpr std::size_t kHead = 16 << 10, kTail = 48 << 10;
    if (all.size() > kHead + kTail)
        all = all.substr(0, kHead) + "\n[... " + std::to_string(all.size() - kHead - kTail) +
              " bytes left out ...]\n" + all.substr(all.size() - kTail);
    return all;
}

void Downstream::expect(std::uint32_t session, Expected payloadOf) {
    // The entry is built in place, as its atomic can be neither copied nor moved. A second call
    // for a session replaces the payload function and keeps the counts.
    streams[session].payloadOf = std::move(payloadOf);
}

Downstream::Result Downstream::readOne(Link& link, std::chrono::milliseconds timeout) {
    const auto frame = link.readFrame(timeout);
    // With a zero timeout waitClosed() only reports whether the link has already seen its end.
    if (!frame)
        return link.waitClosed(std::chrono::milliseconds(0)) ? Result::Closed : Result::Timeout;
    const auto header = headerOf(*frame);
    if (*frame == wire::pingReply()) {
        ++pings;
        return Result::Ping;
    }
    const auto stream = streams.find(header.sessionId);
    if (stream == streams.end()) {
        // Shows at most the length and packet header, and less when the frame itself is shorter.
        const auto shown =
            frame->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                 frame->size(), wire::kLengthSize + wire::kHeaderSize));
        wrong =
            "frame " + hex(wire::Bytes(frame->begin(), shown)) + "... of a session never opened";
        return Result::Wrong;
    }
    Stream& s = stream->second;
    if (*frame == wire::sessionEnd(header.sessionId)) {
        ++s.ends;
        return Result::SessionEnd;
    }
    // With 4 packets received, next is 5: packet 5 is new, 1 to 4 are copies, and 6 would leave a
    // gap.
    const std::uint32_t next = s.received + 1;
    if (header.packetId == 0 || header.packetId > next) {
        wrong = "session " + std::to_string(header.sessionId) + ": packet " +
                std::to_string(header.packetId) + " while expecting " + std::to_string(next);
        return Result::Wrong;
    }
    // Packet ids start at 1 and payload indexes at 0. The assignment also clears the text of an
    // earlier problem.
    wrong = checkData(*frame, header.sessionId, header.packetId, s.payloadOf(header.packetId - 1));
    if (!wrong.empty()) {
        wrong = "session " + std::to_string(header.sessionId) + ": " + wrong;
        return Result::Wrong;
    }
    if (header.packetId < next) {
        ++copies;
        return Result::Duplicate;
    }
    // Advanced only after the payload has matched, so a thread that acknowledges received() covers
    // checked data only.
    s.received = next;
    return Result::Data;
}

std::uint32_t Downstream::received(std::uint32_t session) const {
    // Uses find() because operator[] could insert an entry while another thread reads the map.
    const auto stream = streams.find(session);
    return stream == streams.end() ? 0 : stream->second.received.load();
}

std::size_t Downstream::sessionEnds(std::uint32_t session) const {
    const auto stream = streams.find(session);
    return stream == streams.end() ? 0 : stream->second.ends;
}

} // namespace testkit
