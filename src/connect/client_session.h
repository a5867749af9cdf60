// One connection accepted by braid-connect, carried as one braid session over
// every link of ConnectOptions. Upstream, the client's bytes become Data
// frames (at most wire::kMaxStreamChunk bytes each), numbered from 1 and
// kept until braid acknowledges them; past bounds::kClientUnackedBytes the
// client is not read. Downstream, frames from any link are put in order
// once each and written to the client; a frame is acknowledged only once the
// client has taken it, with an acknowledgement packet (or, where no link's
// braid takes them, an empty data packet) when nothing else goes up, so
// braid's own limit bounds what waits here. The ends of the two streams
// travel in band (wire::Stream): the client's end of stream becomes an End
// frame, braid-forward's End a shutdown of the client's sending side, and
// the session end that follows closes the client's connection.
#pragma once

#include "client_link.h"
#include "connect_context.h"
#include "frames.h"
#include "recv_store.h"
#include "stream_protocol.h"
#include "unacked_store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tools {

class ClientSession : public std::enable_shared_from_this<ClientSession> {
  public:
    using tcp = boost::asio::ip::tcp;
    using ErrorCode = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    // onEnd runs once, when the session has ended.
    ClientSession(boost::asio::io_context& io, tcp::socket client, ConnectContext& context,
                  std::uint32_t id, std::function<void()> onEnd);

    void start();
    // The process stops: braid-forward is told to reset the backend, the
    // links leave, the client is reset.
    void stop();

    std::uint32_t sessionId() const { return id; }
    // Upstream frames braid has not acknowledged, by packet id.
    const UnackedStore& unacknowledged() const { return unacked; }

    // From the links: one downstream data packet (size bytes of payload at
    // body), a session end, a link that broke the protocol.
    void onData(const wire::PacketHeader& header, const std::uint8_t* body, std::size_t size);
    // reason: the session end's `last` (0 from an older braid).
    void onSessionEnd(std::uint32_t reason);
    // The downstream id last acknowledged to braid.
    std::uint32_t acknowledgedUp() const { return ackSent; }
    void onProtocolError(const std::string& problem);

  private:
    // One entry of what the client is to take, in packet-id order: the
    // bytes of a Data frame, or nothing (a frame that only needs its place).
    struct Out {
        wire::Packet packet;
        std::size_t begin = 0, end = 0;
        std::uint32_t id = 0;
        bool endOfStream = false;
    };

    // client -> braid
    void waitClient();
    void onClientReadable(const ErrorCode& error);
    void storeFrame(wire::Stream kind, const std::uint8_t* body, std::size_t size);
    // What the client took goes up alone: in an acknowledgement packet on
    // every link that takes them, else in an empty data packet stored.
    void sendAcknowledgement();
    void store(const wire::Bytes& frame);
    void onAcknowledged(std::uint32_t last);

    // braid -> client
    void deliver();
    void writeClient();
    void onClientWritten(const ErrorCode& error, std::size_t n);
    void acknowledge();
    void clientFailed(const std::string& why);
    void pauseLinks(bool paused);

    void tick();
    void onConnectTimeout();
    void resetOneLink();
    // braid opened a new session under our id: this one is gone.
    void onStranger();
    void finish(SessionEnd end, const std::string& reason, bool resetClient);
    bool anyLinkLive() const;
    // Why the links did not come up, for the line that gives the session up.
    std::string linkFailures() const;
    bool bothEnded() const;
    std::string serverEndLine() const;

    boost::asio::io_context& io;
    tcp::socket client;
    ConnectContext& context;
    const std::uint32_t id;
    std::function<void()> onEnd;
    std::vector<std::shared_ptr<ClientLink>> links;
    boost::asio::steady_timer tickTimer;
    boost::asio::steady_timer connectTimer;
    boost::asio::steady_timer ackTimer;
    boost::asio::steady_timer resetTimer;
    std::string peer;

    // Upstream.
    UnackedStore unacked{bounds::kClientUnackedBytes};
    std::uint32_t nextUpId = 1;
    bool clientWaiting = false;
    bool clientHeld = false;  // the store is full
    bool clientEnded = false; // End (or Abort) stored; nothing more is read
    bool endSent = false;     // the client's stream ended cleanly

    // Downstream: frames by id until they are in order, then what the
    // client is to take.
    RecvStore received;
    std::deque<Out> toClient;
    std::size_t downHeld = 0;
    bool linksPaused = false;
    bool clientWriting = false;
    std::vector<boost::asio::const_buffer> writeBuffers;
    std::uint32_t taken = 0;    // highest downstream id the client has taken
    std::uint32_t ackSent = 0;  // the acknowledgement last sent up
    std::size_t takenBytes = 0; // bytes the client took since then
    bool ackArmed = false;
    bool gone = false; // the client's connection failed: downstream is dropped
    wire::Bytes hello; // the first frame, kept to tell a stranger from a copy
    bool downEnded = false;

    Clock::time_point started, linklessSince, lastProbe, serverEndedAt;
    bool serverEnded = false;
    std::uint32_t serverEndReason = 0;
    bool everLive = false; // a link has been live since the session began
    bool finished = false;
    std::size_t resetTurn = 0;
    std::uint64_t upBytes = 0, downBytes = 0;
};

} // namespace tools
