// Local-server frames: arbitrary bytes from the local application, split into
// reads at chosen points and optionally ended with a close or a reset, into
// a real Session with one link whose client acknowledges what it receives. A
// reference decoder of the documented format (a 16-bit little-endian size of
// 1 to 65519, then that many bytes) says which frames the link must get, in
// order and unchanged, and whether the session must end: at a frame of size 0
// or past 65519 with its log line, and at the application's end of stream,
// after every complete frame before it.
//
// Input: one byte of flags (bits 0-1: 1 the application closes after the last
// byte, 2 it resets the connection, otherwise it stays; bits 2-4: how many
// cuts), that many 16-bit cut positions, then the application's bytes.
#include "frames.h"
#include "harness.h"
#include "proxy_header.h"

#include "bounds.h"

namespace {

using namespace fuzz;

constexpr std::uint32_t kSession = 5;

struct Expected {
    std::vector<Bytes> frames;
    std::string fault; // "wrong packet size: N", when the stream holds a bad size
    // Where a stream without a fault stops: the line's start when it ends there.
    std::string endLine;
};

Expected decode(const Bytes& s) {
    Expected e;
    std::size_t at = 0;
    for (;;) {
        if (s.size() - at < 2) {
            e.endLine = "onHeader error: ";
            return e;
        }
        const std::size_t size = s[at] | (s[at + 1] << 8);
        if (size == 0 || size > 65519) {
            e.fault = "wrong packet size: " + std::to_string(size);
            return e;
        }
        if (s.size() - at < 2 + size) {
            e.endLine = "onPacket error: ";
            return e;
        }
        e.frames.emplace_back(s.begin() + at + 2, s.begin() + at + 2 + size);
        at += 2 + size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t flags = input.byte();
    const unsigned end = flags & 3; // 1: close, 2: reset
    const auto cuts = input.cuts((flags >> 2) & 7);
    const Bytes stream = input.rest();
    const Expected e = decode(stream);

    World world;
    Client& client = world.connect();
    client.send(wire::proxyHeaderV4({10, 1, 2, 3}, {10, 0, 0, 1}, 40000, 7162));
    client.send(wire::openFrame(kSession, App::port()));
    world.settle();
    check(world.app.connections.size() == 1, "the session did not connect to the application");

    // The client acknowledges every frame it has, on an empty data packet,
    // until the session ends.
    std::uint32_t nextId = 1;
    std::size_t acknowledged = 0;
    // An application that closes is read to its end, whatever the limits.
    std::size_t forced = 0;
    auto settleAndAcknowledge = [&] {
        world.settle();
        world.checkStores(forced);
        for (;;) {
            std::size_t frames = 0;
            for (const Bytes& frame : client.frames) {
                if (frame == wire::sessionEnd(kSession))
                    return;
                ++frames;
            }
            if (frames == acknowledged || client.ended)
                return;
            acknowledged = frames;
            client.send(wire::dataFrame(kSession, nextId++, static_cast<std::uint32_t>(frames),
                                        nullptr, 0));
            world.settle();
            world.checkStores(forced);
        }
    };
    for (const Bytes& part : split(stream, cuts)) {
        world.app.send(0, part);
        settleAndAcknowledge();
    }
    if (end == 1 || end == 2) {
        forced = stream.size() * (1 + bounds::kEntryCost);
        world.app.close(0, end == 2);
        settleAndAcknowledge();
    }

    if (world.stalled()) {
        world.finish();
        return 0;
    }

    // What the link got: data frames 1, 2, 3 ... and at most one session end.
    std::size_t ends = 0;
    std::vector<Bytes> got;
    for (const Bytes& frame : client.frames) {
        const auto h = headerOf(frame);
        check(h.sessionId == kSession, "a frame for session ", h.sessionId);
        if (frame == wire::sessionEnd(kSession)) {
            ++ends;
            continue;
        }
        check(ends == 0, "a frame after the session end");
        check(frame.size() >= 16 && h.packetId == got.size() + 1, "downstream frame ", h.packetId,
              " where ", got.size() + 1, " was due");
        check(wire::readU16(frame.data()) == frame.size() - 2 &&
                  wire::readU16(frame.data() + 14) == frame.size() - 16,
              "downstream frame ", h.packetId, " has inconsistent lengths");
        got.emplace_back(frame.begin() + 16, frame.end());
    }
    for (std::size_t i = 0; i < got.size() && i < e.frames.size(); ++i)
        check(got[i] == e.frames[i], "downstream frame ", i + 1,
              " differs from the application's frame");
    check(got.size() <= e.frames.size(), "the link got ", got.size(),
          " frames; the application sent ", e.frames.size(), " before ",
          e.fault.empty() ? "its end" : "the bad one");
    // A reset may lose what the application sent just before it.
    if (end != 2 || !e.fault.empty())
        check(got.size() == e.frames.size(), "the link got ", got.size(), " of the ",
              e.frames.size(), " frames the application sent");

    const bool mustEnd = !e.fault.empty() || end == 1 || end == 2;
    check(ends == (mustEnd ? 1u : 0u), "the link got ", ends, " session ends");
    check(logCount("[Session 5] terminate\n") == (mustEnd ? 1u : 0u), "the session ended ",
          logCount("[Session 5] terminate\n"), " times");
    if (!e.fault.empty())
        check(logCount("[Session 5] " + e.fault + "\n") == 1, "no line \"", e.fault, "\"");
    else if (end == 1)
        check(logCount("[Session 5] " + e.endLine + "End of file\n") == 1,
              "the end of stream was not logged as \"", e.endLine, "End of file\"");
    else if (end == 2)
        check(logCount("[Session 5] onHeader error: ") + logCount("[Session 5] onPacket error: ") ==
                  1,
              "the reset was not logged");
    if (!mustEnd) {
        auto session = world.session(kSession);
        check(session && session->heldBytes() == 0,
              "the session holds bytes once all is acknowledged");
    }
    check(!client.ended, "the link was closed");
    world.finish();
    return 0;
}
