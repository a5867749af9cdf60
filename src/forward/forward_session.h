// One session of braid-forward: the connection braid opened for a client
// session on one side, a plain TCP connection to the backend on the other.
// It reads the real-IP preamble, greets the client with a Hello frame, waits
// for the client's Hello (packet 1), connects to the backend (announcing the
// client's address with a PROXY v2 header when asked), then turns stream
// frames into the backend's byte stream and back. Each direction waits for its writes: braid is not
// read while the backend has not taken what was read, and the backend is not read while
// bounds::kForwardQueueBytes wait for braid.
#pragma once

#include "address.h"
#include "frame_reader.h"
#include "gather.h"
#include "seen_nonces.h"
#include "frames.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tools {

struct ForwardOptions {
    HostPort backend;
    bool sendProxyV2 = false;
};

class ForwardSession : public std::enable_shared_from_this<ForwardSession> {
  public:
    using tcp = boost::asio::ip::tcp;
    using ErrorCode = boost::system::error_code;

    ForwardSession(boost::asio::io_context& io, tcp::socket tunnel, const ForwardOptions& options,
                   SeenNonces& nonces, std::uint64_t number);

    void start();
    // Ends the session at once (the process is stopping).
    void stop();

  private:
    void onPreamble();
    bool onClientHello(const std::uint8_t* frame, std::size_t size);
    void connectBackend();
    void onResolve(const ErrorCode& error, const tcp::resolver::results_type& results);
    void onConnect(const ErrorCode& error, const tcp::endpoint& endpoint);
    void startStreams();

    // braid -> backend
    void readTunnel();
    void onTunnelRead(const ErrorCode& error, std::size_t n);
    void consumeTunnel();
    void onBackendWritten(const ErrorCode& error);

    // backend -> braid
    void waitBackend();
    void onBackendReadable(const ErrorCode& error);
    void queue(const wire::Bytes& frame);
    void queue(wire::Packet frame);
    void writeTunnel();
    void onTunnelWritten(const ErrorCode& error);
    void acknowledge();

    void finishIfDone();
    // Ends the session: the backend is reset or closed, and braid's
    // connection closed once what waits for it has gone (flush) or at once.
    void end(const std::string& reason, bool resetBackend, bool flush);
    void close();

    tcp::socket tunnel;
    tcp::socket backend;
    tcp::resolver resolver;
    // The client's Hello, then the backend's connection, must come in time.
    boost::asio::steady_timer setupTimer;
    boost::asio::steady_timer ackTimer;
    const ForwardOptions& options;
    SeenNonces& nonces;
    const std::uint64_t number;
    IpEndpoint source;         // the client, from the preamble
    bool preambleRead = false; // then frames
    std::string client;        // its address as text

    // braid -> backend: the preamble and frames read, and the bytes of those
    // being written (they stay in the reader until it reads on).
    FrameReader reader;
    std::vector<boost::asio::const_buffer> bodies;
    std::size_t bodyBytes = 0;
    enum class Then { Read, End, Abort } then = Then::Read;
    bool backendWriting = false;

    // backend -> braid
    std::deque<wire::Packet> tunnelQueue;
    std::size_t queuedBytes = 0;
    Gather gather;
    std::vector<wire::Packet> sending;
    bool tunnelWriting = false;
    bool backendWaiting = false;
    // Stream bytes taken from braid since the last frame sent back, which
    // carried braid's acknowledgement of everything before.
    std::size_t unacknowledged = 0;
    bool ackArmed = false;

    bool upEnded = false;   // the client's End has been passed on
    bool downEnded = false; // the backend's end of stream has been sent
    bool greeted = false;   // the client's Hello has come
    bool connected = false;
    bool streaming = false; // connected, and the PROXY header (if any) sent
    bool ending = false;    // closing once the queue for braid has gone
    bool closed = false;
    std::uint64_t upBytes = 0, downBytes = 0;
};

} // namespace tools
