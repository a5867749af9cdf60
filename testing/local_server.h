// A stand-in for the local application server behind the tunnel. It listens
// on 127.0.0.1 at a free port; on every connection it reads the 6-byte
// real-IP preamble (FE FF and four address bytes), then local-server frames
// (u16 little-endian length, payload), and records them. Per mode it echoes
// each frame back, only counts (sink), sends only what the test scripts,
// answers each request with a long response, or sends a stream of its own.
// Connections are numbered 0, 1, 2 ... in accept order. Thread-safe; every
// write gives up after 30 s blocked.
#pragma once

#include "bytes.h"
#include "net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools {

enum class LocalMode {
    Echo,   // record every frame and send it back unchanged (length 0 included)
    Sink,   // count frames and bytes and hash the payloads, keep nothing
    Script, // record every frame; send only what sendFrame/sendRaw say
    // Serial request/response: read one frame (a request), write the whole
    // response, then read the next. An empty frame is no request (clients
    // send them to carry acknowledgements): recorded, not answered.
    Respond,
    // Once the preamble is in, send the response frames at once, from a
    // thread of their own, while recording every frame that arrives.
    Source,
};

// What Respond and Source send: frames of `bytes` payload bytes, numbered per
// connection from 0 on; frame n of connection c carries streamPayload(n,
// bytes, c).
struct Response {
    std::size_t bytes = 1024; // 1..65519
    std::size_t frames = 1;   // per request (Respond), or in all (Source)
    // Respond: the first request's answer, when it differs.
    std::optional<std::size_t> firstFrames;
};

class LocalServer {
  public:
    // port 0: the system picks a free one.
    explicit LocalServer(LocalMode mode = LocalMode::Echo, std::uint16_t port = 0);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::uint16_t port() const { return boundPort; }

    // Sleep this long before reading each frame (a slow application).
    void setReadDelay(std::chrono::milliseconds delay);
    // While paused, no connection reads another frame (a busy application);
    // resuming takes effect at once.
    void pauseReading(bool paused);
    // Respond and Source: what to send. Takes effect for the next request
    // (Respond) or connection (Source).
    void setResponse(const Response& response);
    // The application closes a connection itself once it has read (and
    // answered) this many frames; 0, the default: never. Such a connection's
    // thread is reaped at once, so that thousands of them cost nothing.
    void setCloseAfter(std::size_t frames);
    // Called (from the connection's thread) after each frame is recorded.
    void onFrame(std::function<void(std::size_t connection, const wire::Bytes& payload)> callback);

    std::size_t connections() const;
    bool waitConnections(std::size_t n, std::chrono::milliseconds timeout) const;

    // The bytes received before the first frame: 6, or a whole PROXY v2
    // header (BRAID_CLIENT_ADDRESS=proxy-v2), unless the connection ended early.
    wire::Bytes preamble(std::size_t connection) const;
    // Payloads received, in order (empty in sink mode).
    std::vector<wire::Bytes> frames(std::size_t connection) const;
    std::size_t frameCount(std::size_t connection) const;
    std::uint64_t byteCount(std::size_t connection) const; // payload bytes
    std::uint64_t checksum(std::size_t connection) const;  // fnv1a over the payloads in order
    bool waitFrames(std::size_t connection, std::size_t n, std::chrono::milliseconds timeout) const;
    // Frames the application wrote (echoes, responses, its stream and those
    // of sendFrame).
    std::size_t sentFrames(std::size_t connection) const;
    // True once the application closed the connection itself (setCloseAfter).
    bool closedByApplication(std::size_t connection) const;
    // True once the tunnel side closed or reset the connection.
    bool closedByPeer(std::size_t connection) const;
    bool waitClosedByPeer(std::size_t connection, std::chrono::milliseconds timeout) const;
    // A preamble that is not FE FF, a frame cut short by the end of stream.
    std::vector<std::string> errors() const;

    bool sendFrame(std::size_t connection, const wire::Bytes& payload);
    bool sendRaw(std::size_t connection, const wire::Bytes& bytes);
    // Closes the connection (RST with reset), as the application ending it.
    void close(std::size_t connection, bool reset = false);

  private:
    struct Connection;

    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    // How many frames answer request number `request` (Respond), or make the
    // stream (Source: no request).
    std::size_t responseFrames(std::optional<std::size_t> request) const;
    // Writes the next `frames` frames of the connection's stream.
    bool respond(Connection& connection, std::size_t frames);
    std::shared_ptr<Connection> at(std::size_t connection) const;
    bool write(Connection& connection, const std::uint8_t* data, std::size_t n);
    bool writeFrame(Connection& connection, const wire::Bytes& payload);
    // Joins the connection's threads (except the caller's own).
    static void reap(Connection& connection);

    const LocalMode mode;
    std::uint16_t boundPort = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> readDelayMs{0};
    bool readingPaused = false; // guarded by mutex
    std::atomic<std::size_t> closeAfter{0};
    mutable std::mutex mutex;
    Response response; // guarded by mutex
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> list;
    // Connections whose serving thread has ended by the application's own
    // close, waiting for the accept thread to join it.
    std::vector<std::shared_ptr<Connection>> finished;
    std::vector<std::string> problems;
    std::function<void(std::size_t, const wire::Bytes&)> callback;
    std::thread acceptor;
};

} // namespace tools
