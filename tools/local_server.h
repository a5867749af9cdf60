// A stand-in for the local application server behind the tunnel. It listens
// on 127.0.0.1 at a free port; on every connection it reads the 6-byte
// real-IP preamble (FE FF and four address bytes), then local-server frames
// (u16 little-endian length, payload), and records them. Per mode it echoes
// each frame back, only counts (sink), or sends only what the test scripts.
// Connections are numbered 0, 1, 2 ... in accept order. Thread-safe.
#pragma once

#include "net.h"
#include "wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools {

enum class LocalMode {
    Echo,   // record every frame and send it back unchanged (length 0 included)
    Sink,   // count frames and bytes and hash the payloads, keep nothing
    Script, // record every frame; send only what sendFrame/sendRaw say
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
    // Called (from the connection's thread) after each frame is recorded.
    void onFrame(std::function<void(std::size_t connection, const wire::Bytes& payload)> callback);

    std::size_t connections() const;
    bool waitConnections(std::size_t n, std::chrono::milliseconds timeout) const;

    // The bytes received before the first frame (6 unless the connection ended
    // early).
    wire::Bytes preamble(std::size_t connection) const;
    // Payloads received, in order (empty in sink mode).
    std::vector<wire::Bytes> frames(std::size_t connection) const;
    std::size_t frameCount(std::size_t connection) const;
    std::uint64_t byteCount(std::size_t connection) const; // payload bytes
    std::uint64_t checksum(std::size_t connection) const;  // fnv1a over the payloads in order
    bool waitFrames(std::size_t connection, std::size_t n, std::chrono::milliseconds timeout) const;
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
    std::shared_ptr<Connection> at(std::size_t connection) const;
    bool write(Connection& connection, const std::uint8_t* data, std::size_t n);

    const LocalMode mode;
    std::uint16_t boundPort = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> readDelayMs{0};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> list;
    std::vector<std::string> problems;
    std::function<void(std::size_t, const wire::Bytes&)> callback;
    std::thread acceptor;
};

} // namespace tools
