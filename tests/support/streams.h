// Helpers for tests that push volume through braid: numbered payloads and
// the checks of what arrives, helper threads that cannot outlive a failed
// test, waits that end when something stops moving, and memory figures.
#pragma once

#include "stream.h"
#include "testkit.h"
#include "frames.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer allocators keep freed memory: memory bounds are printed, not checked.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Payload number `index` of a stream (see tools::streamPayload); by default
// in the largest frames a local server may send.
inline wire::Bytes payload(std::uint32_t index, std::size_t size = wire::kMaxLocalPayload,
                           std::uint32_t stream = 0) {
    return tools::streamPayload(index, size, stream);
}

wire::Bytes text(const std::string& s);

// An upstream data frame that only carries an acknowledgement.
wire::Bytes acknowledgement(std::uint32_t session, std::uint32_t packetId, std::uint32_t last);

// Empty when frame is the downstream data packet `id` of `session` carrying
// `expected`; else what differs.
std::string checkData(const wire::Bytes& frame, std::uint32_t session, std::uint32_t id,
                      const wire::Bytes& expected);

// The session id and packet id of a frame (zeros for a frame too short).
wire::PacketHeader headerOf(const wire::Bytes& frame);

double mib(long kib);

// A helper thread joined on every path. When the test leaves early, stop()
// runs first so that a thread blocked on the server gives up at once.
class Worker {
  public:
    Worker(std::function<void()> body, std::function<void()> stop)
        : stop(std::move(stop)), thread(std::move(body)) {}
    ~Worker() {
        if (thread.joinable()) {
            stop();
            thread.join();
        }
    }
    void join() { thread.join(); }

  private:
    std::function<void()> stop;
    std::thread thread;
};

// Polls a counter until it has not moved for `quiet` (the writer behind it
// is blocked) or `limit` has passed. Returns the counter's last value.
std::size_t waitUntilStalled(const std::atomic<std::size_t>& counter,
                             std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

// Polls value() until it reaches target, stops moving for `quiet`, or
// `limit` passes, whichever comes first. Returns its last value: a test
// against a server that hangs fails once progress stops, not at the end of
// a long deadline.
std::size_t waitForProgress(const std::function<std::size_t()>& value, std::size_t target,
                            std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

// Polls until condition() holds; false at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Waits until the process's resident memory has grown by less than 256 KiB
// in the last second (it has dealt with what it was sent), at most `limit`.
void waitMemorySettled(const Process& process, std::chrono::milliseconds limit);

// The lines of `log` that contain `text`, without their line ends.
std::vector<std::string> linesWith(const std::string& log, const std::string& text);

// The process's output for a failure message, cut in the middle when a test
// made it log a line per packet for hundreds of thousands of packets.
std::string describeShort(const Process& process);

// The client's side of the downstream data of the sessions on one link. Each
// data frame is checked against the payload its session should carry at its
// place; copies of frames already received (a link that attaches again gets
// everything unacknowledged once more) are checked and skipped; anything
// else is a problem. received() may be read from other threads (a sender
// that acknowledges what has arrived).
class Downstream {
  public:
    using Expected = std::function<wire::Bytes(std::uint32_t index)>; // index from 0

    // Declare every session before the first read.
    void expect(std::uint32_t session, Expected payloadOf);

    enum class Result { Data, Duplicate, Ping, SessionEnd, Timeout, Closed, Wrong };
    // Reads the link's next frame.
    Result readOne(Link& link, std::chrono::milliseconds timeout);

    // Data frames received in order so far: the highest id to acknowledge.
    std::uint32_t received(std::uint32_t session) const;
    std::size_t sessionEnds(std::uint32_t session) const;
    std::size_t pingReplies() const { return pings; }
    std::uint64_t duplicates() const { return copies; }
    // What was wrong with the frame that gave Result::Wrong.
    const std::string& problem() const { return wrong; }

  private:
    struct Stream {
        Expected payloadOf;
        std::atomic<std::uint32_t> received{0};
        std::size_t ends = 0;
    };
    std::map<std::uint32_t, Stream> streams;
    std::size_t pings = 0;
    std::uint64_t copies = 0;
    std::string wrong;
};

} // namespace testkit
