// Many tunnel sessions at once from one thread over non-blocking sockets: the
// client side of several braid processes behind a load balancer. Every
// session spreads over several links, and the first frame on every link,
// re-opened ones included, is the session's open packet: the balancer picks
// the process from it. Each session sends numbered payloads with a window in
// flight to an echoing local server, checks that every echo comes back once
// and in order, and ends with one outcome.
#pragma once

#include "bytes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tools {

struct FleetOptions {
    // Link i of every session connects to ports[i % ports.size()]: one load
    // balancer, or several with the same configuration.
    std::vector<std::uint16_t> ports;
    bool direct = false;            // write a PROXY v2 header ourselves
    std::uint32_t firstSession = 1; // sessions firstSession, firstSession + 1, ...
    std::size_t sessions = 1;
    std::size_t links = 3;
    std::uint16_t localPort = 0; // named in the open packets
    std::size_t packets = 10;    // per session
    std::size_t size = 64;       // payload bytes, 8..65519
    std::size_t window = 4;      // packets in flight per session
    // Least time between two packets of a session (0: as the window allows).
    std::chrono::milliseconds interval{0};
    // A link the far side closes is re-opened (open packet, then every
    // packet not acknowledged) after reopenDelay, at most `reopens` times in
    // a row without a frame arriving on it.
    std::chrono::milliseconds reopenDelay{200};
    std::size_t reopens = 2;
    std::chrono::milliseconds pingInterval{3000}; // ping links idle this long
    std::chrono::milliseconds timeout{60000};
};

enum class Outcome {
    Done,       // every packet echoed once and in order
    Ended,      // the server ended the session first
    Refused,    // every link closed by the far side, and re-opening it too
    Failed,     // wrong data or a protocol error (see detail)
    Unfinished, // still waiting at the timeout with no end in sight
};

const char* toString(Outcome outcome);

struct SessionResult {
    std::uint32_t id = 0;
    Outcome outcome = Outcome::Unfinished;
    std::size_t echoed = 0;   // echoes received in order
    std::size_t reopened = 0; // links re-opened
    std::string detail;
    std::chrono::steady_clock::time_point finishedAt; // when the outcome was known
    std::chrono::steady_clock::time_point lastSentAt; // when its last packet went out
};

class Fleet {
  public:
    explicit Fleet(FleetOptions options);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Runs every session to its outcome or the timeout. The links of
    // sessions that are done stay open (pinged when idle) until every
    // session has its outcome; then all are closed. Results in session order.
    std::vector<SessionResult> run();

    // Echoes received in order so far, over all sessions (any thread).
    std::uint64_t echoes() const { return echoCount; }

    // Payload `index` (from 0) of a session: the session id in the first four
    // bytes, the index in the next four, then bytes derived from both.
    static wire::Bytes payload(std::uint32_t session, std::uint32_t index, std::size_t size);

  private:
    struct Link;
    struct Session;

    void open(Link& link);
    void closeLink(Link& link);
    void onClosed(Link& link, const std::string& why);
    void flush(Link& link);
    void watch(Link& link, bool write);
    void read(Link& link);
    bool onFrame(Link& link, const std::uint8_t* packet, std::size_t length);
    void pump(Session& session);
    void queue(Link& link, const wire::Bytes& bytes);
    wire::Bytes frameFor(const Session& session, std::uint32_t packetId) const;
    void finish(Session& session, Outcome outcome, const std::string& detail);
    void tick();

    const FleetOptions options;
    int epoll = -1;
    std::vector<std::unique_ptr<Session>> sessions;
    std::size_t pending = 0;                  // sessions without an outcome yet
    wire::Bytes scratch = wire::Bytes(65536); // what one read takes
    std::atomic<std::uint64_t> echoCount{0};
};

} // namespace tools
