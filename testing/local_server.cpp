#include "local_server.h"
#include "frames.h"
#include "preamble.h"
#include "proxy_header.h"

#include "stream.h"

#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {

namespace {
// A write to the tunnel server blocked this long gives up the connection.
constexpr std::chrono::seconds kWriteTimeout{30};
} // namespace

struct LocalServer::Connection {
    std::size_t index = 0;
    // Set to -1 under writeLock when the socket is closed, so a later write returns false instead
    // of reaching a reused descriptor number.
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex writeLock;
    std::mutex joinLock; // one thread joins the others
    std::thread thread;
    std::thread writer; // Source mode: sends the stream
    // Whole frames written by writeFrame; also the number of the next stream payload in respond().
    std::atomic<std::size_t> sent{0};
    // Guarded by LocalServer::mutex.
    wire::Bytes preamble;
    std::vector<wire::Bytes> frames;
    std::size_t frameCount = 0;
    std::uint64_t byteCount = 0;
    // Starts at the FNV basis, so a connection without frames reports that value, not 0.
    std::uint64_t checksum = kFnvBasis;
    bool closedByPeer = false;
    bool closedByApplication = false;
};

LocalServer::LocalServer(LocalMode mode, std::uint16_t port) : mode(mode) {
    std::string error;
    listener = listenLoopback(port, boundPort, error);
    if (listener < 0)
        throw std::runtime_error("local server: " + error);
    // Started last, because acceptLoop uses the listener at once; a failed listen throws before
    // any thread exists.
    acceptor = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so the list can no longer grow when it is copied.
LocalServer::~LocalServer() {
    stop = true;
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all = list;
    }
    // Every connection is told to stop before the first join, so their threads wind down together
    // rather than one after another.
    for (auto& c : all)
        c->stop = true;
    for (auto& c : all) {
        reap(*c);
        std::lock_guard<std::mutex> lock(c->writeLock);
        closeSocket(c->fd, false);
        c->fd = -1;
    }
    ::close(listener);
}

// The serving thread first: it may start the writer until it ends.
void LocalServer::reap(Connection& c) {
    // A handle is swapped out under joinLock but joined after its release, since serve() takes the
    // same lock to start the writer. A second caller finds an empty handle and skips it.
    for (std::thread Connection::*member : {&Connection::thread, &Connection::writer}) {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(c.joinLock);
            t.swap(c.*member);
        }
        if (t.joinable() && t.get_id() == std::this_thread::get_id()) {
            // close() from the onFrame callback: joined later, by the destructor.
            std::lock_guard<std::mutex> lock(c.joinLock);
            // A thread cannot join itself, and destroying a joinable std::thread terminates the
            // program, so the handle goes back.
            t.swap(c.*member);
        } else if (t.joinable()) {
            t.join();
        }
    }
}

void LocalServer::setReadDelay(std::chrono::milliseconds delay) {
    readDelayMs = delay.count();
}

void LocalServer::pauseReading(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        readingPaused = paused;
    }
    changed.notify_all();
}

// A bad size throws before anything is stored, so the previous response stays in force.
void LocalServer::setResponse(const Response& r) {
    if (r.bytes == 0 || r.bytes > wire::kMaxLocalPayload)
        throw std::invalid_argument("local server: response frames of " + std::to_string(r.bytes) +
                                    " bytes");
    std::lock_guard<std::mutex> lock(mutex);
    response = r;
}

// Counts from the connection's first frame, empty ones included. Set to 2 after five frames were
// read, it closes the connection after the sixth.
void LocalServer::setCloseAfter(std::size_t frames) {
    closeAfter = frames;
}

// serve() copies the callback under the mutex and calls it unlocked, so the callback may query
// this server; one being replaced can still run for a frame in progress.
void LocalServer::onFrame(std::function<void(std::size_t, const wire::Bytes&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    this->callback = std::move(callback);
}

void LocalServer::acceptLoop() {
    while (!stop) {
        std::vector<std::shared_ptr<Connection>> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.swap(finished);
        }
        for (auto& c : done)
            reap(*c);
        pollfd p{listener, POLLIN, 0};
        // A timeout or error returns to the loop head, so a stop is seen within about one slice
        // and finished connections are reaped even when no client comes.
        if (::poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0)
            continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Index and list position are fixed under one lock; at() relies on them matching, and
            // entries are never removed, so numbers stay valid after a close.
            c->index = list.size();
            list.push_back(c);
            // Keeps reap() from seeing the handle before it is assigned. The order is mutex, then
            // joinLock; nothing here takes them the other way round.
            std::lock_guard<std::mutex> joinGuard(c->joinLock);
            c->thread = std::thread([this, c] { serve(c); });
        }
        changed.notify_all();
    }
}

void LocalServer::serve(std::shared_ptr<Connection> c) {
    const auto never = Clock::time_point::max();
    const std::string where = "connection " + std::to_string(c->index) + ": ";
    // The preamble byte by byte, so that a connection ending inside it still
    // shows what came: FE FF and four bytes, or (BRAID_CLIENT_ADDRESS=proxy-v2)
    // a PROXY v2 header, whose fixed part gives the length of the rest.
    std::uint8_t head[wire::kProxyFixedSize + wire::kProxyMaxAddressBlock];
    // The target grows as bytes arrive: a plain preamble ends at kPreambleSize, while a PROXY
    // signature raises it to the fixed part and then adds the big-endian length in bytes 14 and
    // 15. With 0 and 12 there, 12 more bytes are read. The cap keeps the total within head.
    std::size_t got = 0, want = wire::kPreambleSize;
    while (got < want && readExact(c->fd, head + got, 1, never, c->stop) == IoResult::Ok) {
        ++got;
        if (got == 2 && head[0] == wire::kProxySignature[0] && head[1] == wire::kProxySignature[1])
            want = wire::kProxyFixedSize;
        if (got == wire::kProxyFixedSize && want == wire::kProxyFixedSize)
            want += std::min<std::size_t>((head[14] << 8) | head[15], wire::kProxyMaxAddressBlock);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        c->preamble.assign(head, head + got);
        if (got == want && want == wire::kPreambleSize && (head[0] != 0xFE || head[1] != 0xFF))
            problems.push_back(where + "preamble does not start with FE FF");
    }
    changed.notify_all();

    IoResult r = got == want ? IoResult::Ok : IoResult::Closed;
    if (r == IoResult::Ok && mode == LocalMode::Source) {
        // Holds off a reap() that would otherwise look at the writer handle during the assignment.
        std::lock_guard<std::mutex> joinGuard(c->joinLock);
        c->writer = std::thread([this, c] { respond(*c, responseFrames(std::nullopt)); });
    }

    wire::Bytes payload;
    std::size_t requests = 0;
    bool closing = false;
    while (r == IoResult::Ok && !closing) {
        if (long delay = readDelayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
            // In slices, so that a stop is seen while paused.
            std::unique_lock<std::mutex> lock(mutex);
            while (readingPaused && !c->stop && !stop)
                changed.wait_for(lock, kPollSlice);
        }
        std::uint8_t length[2];
        r = readExact(c->fd, length, 2, never, c->stop);
        if (r != IoResult::Ok)
            break;
        payload.resize(wire::readU16(length));
        r = readExact(c->fd, payload.data(), payload.size(), never, c->stop);
        if (r != IoResult::Ok) {
            // An end of stream after the length has arrived is recorded as a problem; a stop
            // requested by close() or the destructor is not.
            if (r != IoResult::Stopped) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back(where + "frame of " + std::to_string(payload.size()) +
                                   " bytes cut short");
            }
            break;
        }
        std::function<void(std::size_t, const wire::Bytes&)> notify;
        std::size_t frameCount;
        {
            // Recording comes before the reply, so a peer that has received its echo already finds
            // the frame counted here.
            std::lock_guard<std::mutex> lock(mutex);
            frameCount = ++c->frameCount;
            c->byteCount += payload.size();
            c->checksum = fnv1a(c->checksum, payload.data(), payload.size());
            if (mode != LocalMode::Sink)
                c->frames.push_back(payload);
            notify = callback;
        }
        changed.notify_all();
        if (notify)
            notify(c->index, payload);
        if (mode == LocalMode::Echo && !writeFrame(*c, payload))
            break;
        // The request number advances only for a non-empty frame in Respond mode, as the earlier
        // conditions short-circuit. After an empty frame, the first real request is still number 0
        // and gets firstFrames.
        if (mode == LocalMode::Respond && !payload.empty() &&
            !respond(*c, responseFrames(requests++)))
            break;
        // Read once, so both tests below see the same value even if setCloseAfter runs meanwhile.
        const std::size_t after = closeAfter;
        closing = after > 0 && frameCount >= after;
    }

    if (closing) {
        {
            // Waits for a write in progress; a Source writer's next write then finds fd at -1 and
            // fails, which ends that thread and lets reap() finish.
            std::lock_guard<std::mutex> lock(c->writeLock);
            closeSocket(c->fd, false);
            c->fd = -1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        c->closedByApplication = true;
        // This thread cannot join itself, so it leaves that to the accept loop's next round.
        finished.push_back(c);
    } else if (r != IoResult::Stopped) {
        std::lock_guard<std::mutex> lock(mutex);
        c->closedByPeer = true;
    }
    changed.notify_all();
}

std::size_t LocalServer::responseFrames(std::optional<std::size_t> request) const {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty optional never equals 0, so Source ignores firstFrames. With frames 5 and
    // firstFrames 2, request 0 gets 2 frames, request 1 gets 5, and a Source stream has 5.
    return request == 0 && response.firstFrames ? *response.firstFrames : response.frames;
}

// The size is copied once, so setResponse cannot change it within an answer. Numbering goes on
// across answers: two answers of three frames carry 0 to 2, then 3 to 5.
bool LocalServer::respond(Connection& c, std::size_t frames) {
    std::size_t bytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = response.bytes;
    }
    const auto stream = static_cast<std::uint32_t>(c.index);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto number = static_cast<std::uint32_t>(c.sent.load());
        if (!writeFrame(c, streamPayload(number, bytes, stream)))
            return false;
    }
    return true;
}

// Takes the mutex itself, which is not recursive, so callers must call it before locking to read
// the fields.
std::shared_ptr<LocalServer::Connection> LocalServer::at(std::size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection >= list.size())
        throw std::out_of_range("local server: no connection " + std::to_string(connection));
    return list[connection];
}

// The lock is held for the whole write, so frames from the serving thread, the writer and
// sendFrame cannot interleave. The deadline is set after the lock is taken, so waiting for another
// writer does not use it up.
bool LocalServer::write(Connection& c, const std::uint8_t* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(c.writeLock);
    if (c.fd < 0)
        return false;
    return writeAll(c.fd, data, n, Clock::now() + kWriteTimeout, c.stop) == IoResult::Ok;
}

bool LocalServer::writeFrame(Connection& c, const wire::Bytes& payload) {
    const wire::Bytes frame = wire::localFrame(payload.data(), payload.size());
    if (!write(c, frame.data(), frame.size()))
        return false;
    ++c.sent;
    return true;
}

// Counts every connection ever accepted, closed ones included.
std::size_t LocalServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
}

// Returns at once if the count is already reached, and false if it is not by the timeout.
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

bool LocalServer::waitFrames(std::size_t connection, std::size_t n,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The bounds test stands in for at(), so a test can wait on a connection not yet accepted
    // instead of getting an exception. frameCount also works in Sink mode, where no payloads are
    // kept.
    return changed.wait_for(lock, timeout, [&] {
        return connection < list.size() && list[connection]->frameCount >= n;
    });
}

std::size_t LocalServer::sentFrames(std::size_t connection) const {
    return at(connection)->sent;
}

// Set when the setCloseAfter limit is reached; a close() call does not set it.
bool LocalServer::closedByApplication(std::size_t connection) const {
    auto c = at(connection);
    std::lock_guard<std::mutex> lock(mutex);
    return c->closedByApplication;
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

// Also advances the stream number: sent after frames 0 to 2 of a stream, it takes count 3, and the
// next stream frame is number 4.
bool LocalServer::sendFrame(std::size_t connection, const wire::Bytes& payload) {
    return writeFrame(*at(connection), payload);
}

// Adds no length prefix and leaves the sent count alone, so a test can send partial or malformed
// frames.
bool LocalServer::sendRaw(std::size_t connection, const wire::Bytes& bytes) {
    return write(*at(connection), bytes.data(), bytes.size());
}

void LocalServer::close(std::size_t connection, bool reset) {
    auto c = at(connection);
    // The stop flag comes first to release blocked reads and writes, then the join, then the
    // close, so that the descriptor is not freed under a thread still using it. Called from the
    // onFrame callback, the serving thread itself goes on after the close.
    c->stop = true;
    reap(*c);
    std::lock_guard<std::mutex> lock(c->writeLock);
    closeSocket(c->fd, reset);
    c->fd = -1;
}

} // namespace tools
