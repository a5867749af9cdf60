/*
 * Accepts connections on one thread and gives each its own reader thread, which takes the
 * preamble, then records frames and, in echo mode, writes them back. The records are guarded by
 * the server's mutex, and a condition variable wakes the waiting calls when they change. Writing
 * has a separate lock per connection, so a slow peer does not hold up access to the records.
 * Connections stay in the list after they end, which keeps their numbers and records valid until
 * the server is destroyed.
 */
#include "local_server.h"

#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {

namespace {
// A write to the tunnel server blocked this long gives up the connection.
constexpr std::chrono::seconds kWriteTimeout{30};
} // namespace

// Shared between the list, the reader thread and callers that got it from at(), so it outlives
// whichever of them lets go first.
struct LocalServer::Connection {
    std::size_t index = 0;
    int fd = -1;
    std::atomic<bool> stop{false};
    // Held for a whole write, so an echo and a sendFrame from another thread cannot mix their
    // bytes. Closing takes it too, so the descriptor does not change under a writer.
    std::mutex writeLock;
    std::thread thread;
    // Guarded by LocalServer::mutex.
    wire::Bytes preamble;
    std::vector<wire::Bytes> frames;
    std::size_t frameCount = 0;
    std::uint64_t byteCount = 0;
    // Carried from frame to frame, so it depends on the bytes and not on how they were split: "ab"
    // then "c" gives the same value as "abc".
    std::uint64_t checksum = kFnvBasis;
    bool closedByPeer = false;
};

// Binds first and starts the thread last, so a failed bind throws with no thread running.
LocalServer::LocalServer(LocalMode mode, std::uint16_t port) : mode(mode) {
    std::string error;
    listener = listenLoopback(port, boundPort, error);
    if (listener < 0)
        throw std::runtime_error("local server: " + error);
    acceptor = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, after which the list can no longer grow. The list is then
// copied, because the readers need the mutex to finish and joining them while holding it would
// deadlock.
LocalServer::~LocalServer() {
    stop = true;
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all = list;
    }
    for (auto& c : all) {
        c->stop = true;
        if (c->thread.joinable())
            c->thread.join();
        std::lock_guard<std::mutex> lock(c->writeLock);
        closeSocket(c->fd, false);
        c->fd = -1;
    }
    ::close(listener);
}

// Takes effect from the next frame a reader begins; the value is atomic, so no lock is needed.
void LocalServer::setReadDelay(std::chrono::milliseconds delay) {
    readDelayMs = delay.count();
}

void LocalServer::onFrame(std::function<void(std::size_t, const wire::Bytes&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    this->callback = std::move(callback);
}

void LocalServer::acceptLoop() {
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        // The timeout bounds how long a set stop flag goes unnoticed. Timeouts and interrupted
        // polls both just go round again.
        if (::poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0)
            continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        {
            // Number, list entry and thread are set under one lock, so whoever finds the
            // connection through at() also sees its thread, and the index equals its place in the
            // list.
            std::lock_guard<std::mutex> lock(mutex);
            c->index = list.size();
            list.push_back(c);
            c->thread = std::thread([this, c] { serve(c); });
        }
        changed.notify_all();
    }
}

void LocalServer::serve(std::shared_ptr<Connection> c) {
    const auto never = Clock::time_point::max();
    const std::string where = "connection " + std::to_string(c->index) + ": ";
    std::uint8_t head[wire::kPreambleSize];
    std::size_t got = 0;
    // The preamble byte by byte, so that a connection ending inside it still
    // shows what came.
    while (got < sizeof head && readExact(c->fd, head + got, 1, never, c->stop) == IoResult::Ok)
        ++got;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps a partial preamble as well: a peer that closes after 3 bytes leaves 3 here. The FE
        // FF check applies only to a complete one.
        c->preamble.assign(head, head + got);
        if (got == sizeof head && (head[0] != 0xFE || head[1] != 0xFF))
            problems.push_back(where + "preamble does not start with FE FF");
    }
    changed.notify_all();

    wire::Bytes payload;
    IoResult r = got == sizeof head ? IoResult::Ok : IoResult::Closed;
    while (r == IoResult::Ok) {
        if (long delay = readDelayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::uint8_t length[2];
        r = readExact(c->fd, length, 2, never, c->stop);
        if (r != IoResult::Ok)
            break;
        // The length is little-endian, so 2C 01 announces 300 bytes. Sixteen bits limit a payload
        // to 65535.
        payload.resize(wire::readU16(length));
        r = readExact(c->fd, payload.data(), payload.size(), never, c->stop);
        if (r != IoResult::Ok) {
            // A local stop in the middle of a payload is not the sender's doing, so it is not
            // recorded as a problem.
            if (r != IoResult::Stopped) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(where + "frame of " + std::to_string(payload.size()) +
                                   " bytes cut short");
            }
            break;
        }
        // Copied under the lock but called outside it, because the callback may use frames() or
        // other accessors that lock the same non-recursive mutex.
        std::function<void(std::size_t, const wire::Bytes&)> notify;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++c->frameCount;
            c->byteCount += payload.size();
            c->checksum = fnv1a(c->checksum, payload.data(), payload.size());
            if (mode != LocalMode::Sink)
                c->frames.push_back(payload);
            notify = callback;
        }
        changed.notify_all();
        if (notify)
            notify(c->index, payload);
        // Echoing happens on the reader thread, so a peer that does not read its echoes also stops
        // further frames from being read until the write completes or gives up.
        if (mode == LocalMode::Echo) {
            wire::Bytes frame = wire::localFrame(payload.data(), payload.size());
            if (!write(*c, frame.data(), frame.size()))
                break;
        }
    }
    if (r != IoResult::Stopped) {
        std::lock_guard<std::mutex> lock(mutex);
        c->closedByPeer = true;
    }
    changed.notify_all();
}

// Locks the mutex itself, so callers must call it before taking that lock. An unknown number
// throws std::out_of_range.
std::shared_ptr<LocalServer::Connection> LocalServer::at(std::size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection >= list.size())
        throw std::out_of_range("local server: no connection " + std::to_string(connection));
    return list[connection];
}

// Returns false once the connection has been closed here, when the write times out, or when stop
// interrupts it.
bool LocalServer::write(Connection& c, const std::uint8_t* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(c.writeLock);
    if (c.fd < 0)
        return false;
    return writeAll(c.fd, data, n, Clock::now() + kWriteTimeout, c.stop) == IoResult::Ok;
}

std::size_t LocalServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
}

// Returns at once if enough connections were already accepted, and false on timeout. Ended
// connections still count.
bool LocalServer::waitConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return list.size() >= n; });
}

wire::Bytes LocalServer::preamble(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->preamble;
}

std::vector<wire::Bytes> LocalServer::frames(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->frames;
}

std::size_t LocalServer::frameCount(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->frameCount;
}

std::uint64_t LocalServer::byteCount(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->byteCount;
}

std::uint64_t LocalServer::checksum(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->checksum;
}

// Does not go through at(), so it can wait for a connection not yet accepted instead of throwing.
bool LocalServer::waitFrames(std::size_t connection, std::size_t n,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return connection < list.size() && list[connection]->frameCount >= n;
    });
}

bool LocalServer::closedByPeer(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->closedByPeer;
}

bool LocalServer::waitClosedByPeer(std::size_t connection,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(
        lock, timeout, [&] { return connection < list.size() && list[connection]->closedByPeer; });
}

std::vector<std::string> LocalServer::errors() const {
    std::lock_guard<std::mutex> lock(mutex);
    return problems;
}

bool LocalServer::sendFrame(std::size_t connection, const wire::Bytes& payload) {
    wire::Bytes frame = wire::localFrame(payload.data(), payload.size());
    return write(*at(connection), frame.data(), frame.size());
}

// Sends the bytes without a length in front, so a caller can split a frame, join several or send a
// malformed one.
bool LocalServer::sendRaw(std::size_t connection, const wire::Bytes& bytes) {
    return write(*at(connection), bytes.data(), bytes.size());
}

// Sets stop and joins the reader before closing, so the descriptor is not closed under a read. A
// callback runs on the reader thread itself, and joining there would be a thread waiting for
// itself, hence the id check.
void LocalServer::close(std::size_t connection, bool reset) {
    auto c = at(connection);
    c->stop = true;
    if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id())
        c->thread.join();
    std::lock_guard<std::mutex> lock(c->writeLock);
    closeSocket(c->fd, reset);
    c->fd = -1;
}

} // namespace tools
