// The fuzz targets' world: the server's real Proxy and Session objects on one
// I/O context run by the calling thread, links from clients on loopback
// sockets that the harness writes and reads itself, and a local application
// in the same process. Everything is driven in steps: the target does
// something, then settle() runs the context and every socket until nothing
// moves any more, so that the same input takes the same course every time.
//
// The server's log lines are captured (they are the harness's to read, not
// standard error's), and every local connection the server makes goes to
// the in-process application whatever port a session names (the context's
// local endpoint): arbitrary open packets reach no other program on the
// machine. Sessions store kStoreBytes per direction, so that a few frames
// reach every limit and fuzzing explores flow control as well as the intake.
#pragma once

#include "frames.h"
#include "server.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz {

using wire::Bytes;

// The fuzzed server's session store limit (Limits::session).
constexpr std::size_t kStoreBytes = 128u << 10;

// Ends the run with what went wrong and the server's last log lines.
[[noreturn]] void fail(const std::string& what);

template <class... Pieces> void check(bool ok, const Pieces&... what) {
    if (ok)
        return;
    std::ostringstream text;
    (text << ... << what);
    fail(text.str());
}

// The server's log of the current input.
const std::string& logText();
std::size_t logCount(const std::string& text);

// The bytes of one input, taken from the front; zeros once it is used up.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    // Positions at which to cut what follows into reads (see split()).
    std::vector<std::size_t> cuts(std::size_t count) {
        std::vector<std::size_t> positions(count);
        for (auto& position : positions)
            position = u16();
        return positions;
    }
    Bytes rest() {
        Bytes bytes(data + std::min(at, size), data + size);
        at = size;
        return bytes;
    }

  private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// Splits bytes at `cuts` positions (any values; taken modulo the length,
// sorted), for writing them in separate reads.
std::vector<Bytes> split(const Bytes& bytes, std::vector<std::size_t> cuts);

// A link's client: a non-blocking socket whose other end is a started Proxy.
class Client {
  public:
    Client(Context& context, boost::asio::io_context& io, Strand& strand);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queued and written as the socket takes it.
    void send(const Bytes& bytes);
    // Half-close once everything queued is written.
    void shutdownWrite();
    // Closes at once with a RST.
    void reset();
    // Writes and reads what it can; true when anything moved.
    bool pump();

    // Complete frames received so far (length field included), in order.
    std::vector<Bytes> frames;
    // The server closed its end (end of stream or reset).
    bool ended = false;
    // While false the client reads nothing (the server's writes back up).
    bool reading = true;
    bool open() const { return fd >= 0; }
    int descriptor() const { return fd; }
    // The server's end of the link, while it lives.
    std::weak_ptr<Proxy> link;
    std::size_t unsent() const { return out.size(); }

  private:
    int fd = -1;
    Bytes out;
    Bytes in;
    bool shutdownPending = false;
};

// The local application: accepts every connection the server makes, checks
// the real-IP preamble and records the frames that arrive; sends what the
// target queues.
class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    static std::uint16_t port();

    struct Connection {
        int fd = -1;
        Bytes preamble;
        std::vector<Bytes> frames; // payloads
        Bytes in, out;
        bool ended = false;      // the server closed it
        bool finPending = false; // close (orderly) once out is written
    };
    std::vector<Connection> connections;
    // While paused, no connection is read.
    bool paused = false;
    // Sends every frame of 1..65519 bytes back.
    bool echo = false;

    void send(std::size_t connection, const Bytes& bytes);
    // Orderly close once what is queued is written, or a RST at once.
    void close(std::size_t connection, bool reset);
    bool pump();
    // Accepts and closes whatever still waits in the listener's backlog.
    static void drainBacklog();
};

class World {
  public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // A new link: client socket, and a started Proxy on the server side.
    Client& connect();
    // Runs the server and every socket until nothing moves (10 s of CPU
    // time at most: a server that never stops working is a failure).
    void settle();
    // The input took so long (a machine busy with other work) that the
    // server's ten-second idle limit closed a link: what follows says
    // nothing about the input, so the targets stop checking it.
    bool stalled() const;
    // The session registered under id, if it is alive.
    std::shared_ptr<Session> session(std::uint32_t id) const;
    // Every session and link holds no more than its limits allow, beyond
    // `forced`: bytes the server takes whatever its limits, since nothing
    // can follow them (what a client sent before closing a link held back,
    // what an application sent before closing its connection).
    void checkStores(std::size_t forced = 0) const;
    // Between two steps, what braid's handover does across processes: every
    // live session's state goes through the byte format and its local
    // connection by a copy of the descriptor; the old objects go with their
    // I/O context without acting (every link's server end closes), and the
    // sessions are restored on a new one.
    void handover();
    // Closes every socket, destroys the server's objects with the I/O
    // context, and checks that they gave back every byte and descriptor
    // they counted.
    void finish();

    boost::asio::io_context& context() { return *io; }
    // The server's context: its limits, registry, budget and counts.
    Context& server() { return *serverContext; }

    App app;
    std::vector<std::unique_ptr<Client>> clients;

  private:
    void tearDown();
    // Once the server's objects are gone: they gave back every byte and
    // descriptor they counted.
    void checkReleased(const std::vector<std::weak_ptr<Proxy>>& links) const;
    std::vector<std::weak_ptr<Proxy>> serverLinks() const;

    std::unique_ptr<Context> serverContext;
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<Strand> strand;
};

// Bytes are on their way between the harness's socket fd and the server's
// end of its connection, either way; `reading`: the harness reads fd
// (travel.cpp).
bool travelling(int fd, bool reading);

// The frame's header fields (zeros for a frame too short).
wire::PacketHeader headerOf(const Bytes& frame);

} // namespace fuzz
