#include "peer.h"
#include "frames.h"
#include "proxy_header.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tools {

// Shared by the peer's slot, the reader thread and whoever is writing, so it outlives its
// replacement in links. fd turns to -1 under writeLock once close has shut the socket.
struct Peer::Link {
    std::size_t index = 0;
    int fd = -1;
    std::atomic<bool> down{false}; // no longer usable: closed by either side or failed
    std::atomic<bool> stop{false}; // we are closing it: the reader and writers give up
    std::mutex writeLock;          // one frame at a time on the socket
    std::thread reader;
    std::atomic<Clock::rep> lastWrite{0}; // steady clock ticks of the last frame written
};

// Slots stay null until open fills them. sessionEndCount gets the same length, so a link's index
// always fits it.
Peer::Peer(PeerOptions options) : options(options), sessionEndCount(options.links, 0) {
    links.resize(options.links);
}

Peer::~Peer() {
    {
        // Set under the mutex so that a thread between testing stopping and going to sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (pinger.joinable())
        pinger.join();
    if (deliverer.joinable())
        deliverer.join();
    for (auto& link : snapshot())
        if (link)
            close(link, false);
}

void Peer::onDelivery(std::function<void(Delivery&&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    this->callback = std::move(callback);
}

// Links are connected before the helper threads start. If one throws, the earlier ones stay
// connected until the destructor closes them. A second call replaces the links but starts no
// second ping or delivery thread.
void Peer::open() {
    for (std::size_t i = 0; i < options.links; ++i)
        reopenLink(i);
    std::lock_guard<std::mutex> lock(mutex);
    if (!pinger.joinable() && options.pingInterval.count() > 0)
        pinger = std::thread([this] { pingLoop(); });
    if (!deliverer.joinable() && callback)
        deliverer = std::thread([this] { deliveryLoop(); });
}

std::shared_ptr<Peer::Link> Peer::connectLink(std::size_t index) {
    std::string error;
    const bool v6 = options.ipv6Port != 0 && index % 2 == 0;
    int fd = connectLoopback(v6 ? options.ipv6Port : options.port, options.ioTimeout, error, v6);
    if (fd < 0)
        throw std::runtime_error("link " + std::to_string(index) + ": " + error);
    auto link = std::make_shared<Link>();
    link->index = index;
    link->fd = fd;
    // Header and open packet go out in one write, header first, because a PROXY header must lead
    // the connection.
    wire::Bytes hello;
    if (options.direct)
        hello = wire::proxyHeaderV4(options.clientAddress, {127, 0, 0, 1}, 40000, options.port);
    const wire::Bytes open = wire::openFrame(options.sessionId, options.localPort);
    hello.insert(hello.end(), open.begin(), open.end());
    if (!write(*link, hello)) {
        closeSocket(fd, false);
        throw std::runtime_error("link " + std::to_string(index) + ": cannot send open packet");
    }
    link->reader = std::thread([this, link] { readLoop(link); });
    return link;
}

void Peer::reopenLink(std::size_t index) {
    std::shared_ptr<Link> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old = links.at(index);
    }
    // Closing joins the old reader, so no frame of the old connection is handled after the new one
    // starts. If connecting then throws, the slot keeps the closed link.
    if (old)
        close(old, false);
    auto link = connectLink(index);
    std::vector<wire::Bytes> resend;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Publishing the link and copying unacked share one lock. A packet that send stored
        // earlier is in this copy, and one stored later finds the new link among its targets, so
        // neither misses it.
        links[index] = link;
        for (const auto& [id, payload] : unacked)
            resend.push_back(frameFor(id, payload));
    }
    for (const auto& frame : resend)
        if (!write(*link, frame))
            break;
}

void Peer::killLink(std::size_t index, bool reset) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        link = links.at(index);
    }
    if (link)
        close(link, reset);
}

// stop makes blocked reads and writes return within about one poll slice. The reader is joined
// before the descriptor is closed, so it cannot read from a number the system has reused. A
// repeated close finds fd at -1 and leaves the socket alone.
void Peer::close(const std::shared_ptr<Link>& link, bool reset) {
    link->stop = true;
    link->down = true;
    if (link->reader.joinable() && link->reader.get_id() != std::this_thread::get_id())
        link->reader.join();
    {
        std::lock_guard<std::mutex> lock(link->writeLock);
        closeSocket(link->fd, reset);
        link->fd = -1;
    }
    changed.notify_all();
}

bool Peer::write(Link& link, const wire::Bytes& bytes) {
    std::lock_guard<std::mutex> lock(link.writeLock);
    if (link.down || link.fd < 0)
        return false;
    IoResult r =
        writeAll(link.fd, bytes.data(), bytes.size(), Clock::now() + options.ioTimeout, link.stop);
    if (r == IoResult::Ok) {
        link.lastWrite = Clock::now().time_since_epoch().count();
        return true;
    }
    // Part of the frame may already be on the wire, and anything written after it would be
    // misread, so the link is given up. The socket itself stays open until close.
    link.down = true;
    changed.notify_all();
    return false;
}

// Callers hold the mutex. The acknowledgement is the last id before a gap: with 1 to 4 in order
// and 7 waiting in early, nextDownId is 5 and the frame carries 4.
wire::Bytes Peer::frameFor(std::uint32_t packetId, const wire::Bytes& payload) const {
    const std::uint32_t last = acknowledge ? nextDownId - 1 : frozenLast;
    return wire::dataFrame(options.sessionId, packetId, last, payload.data(), payload.size());
}

std::vector<std::shared_ptr<Peer::Link>> Peer::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return links;
}

std::uint32_t Peer::post(const wire::Bytes& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint32_t id = nextUpId++;
    unacked.emplace(id, payload);
    return id;
}

std::uint32_t Peer::send(const wire::Bytes& payload) {
    std::uint32_t id;
    wire::Bytes frame;
    std::vector<std::shared_ptr<Link>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = nextUpId++;
        unacked.emplace(id, payload);
        frame = frameFor(id, payload);
        targets = links;
    }
    // Results are ignored because the packet stays in unacked, ready for a resend when a link is
    // reopened.
    for (auto& link : targets)
        if (link)
            write(*link, frame);
    return id;
}

bool Peer::transmit(std::uint32_t packetId, std::size_t index) {
    wire::Bytes frame;
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = unacked.find(packetId);
        link = links.at(index);
        if (it == unacked.end() || !link)
            return false;
        frame = frameFor(packetId, it->second);
    }
    return write(*link, frame);
}

bool Peer::sendRaw(std::size_t index, const wire::Bytes& bytes) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        link = links.at(index);
    }
    return link && write(*link, bytes);
}

bool Peer::leave(std::size_t index) {
    return sendRaw(index, wire::leaveFrame(options.sessionId));
}

std::optional<Delivery> Peer::receive(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, timeout, [this] { return !delivered.empty(); }))
        return std::nullopt;
    Delivery d = std::move(delivered.front());
    delivered.pop_front();
    return d;
}

void Peer::setAcknowledge(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the change from on to off takes the value. Switched off at nextDownId 8, frames keep
    // carrying 7 even if off is set again at 12; switching on then makes them carry 11.
    if (acknowledge && !on)
        frozenLast = nextDownId - 1;
    acknowledge = on;
}

void Peer::readLoop(std::shared_ptr<Link> link) {
    std::uint8_t length[2];
    wire::Bytes packet;
    // A link may stay silent between frames for any time. pollSlice still returns at least every
    // 50 ms, so stop is noticed.
    const auto never = Clock::time_point::max();
    for (;;) {
        if (readExact(link->fd, length, 2, never, link->stop) != IoResult::Ok)
            break;
        // Once the length is in, the rest must follow within ioTimeout. A length of 0 reads
        // nothing and is reported by onFrame.
        packet.resize(wire::readU16(length));
        IoResult r = readExact(link->fd, packet.data(), packet.size(),
                               Clock::now() + options.ioTimeout, link->stop);
        if (r != IoResult::Ok) {
            if (r != IoResult::Stopped) {
                std::lock_guard<std::mutex> lock(mutex);
                protocolErrors.push_back("link " + std::to_string(link->index) +
                                         ": frame cut short (" + toString(r) + ")");
            }
            break;
        }
        onFrame(*link, packet);
    }
    link->down = true;
    changed.notify_all();
}

void Peer::onFrame(Link& link, const wire::Bytes& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string where = "link " + std::to_string(link.index) + ": ";
    const std::size_t length = packet.size();
    if (length < wire::kHeaderSize) {
        protocolErrors.push_back(where + "frame length " + std::to_string(length));
        return;
    }
    const wire::PacketHeader h = wire::readPacketHeader(packet.data());
    if (h.sessionId == wire::kPingSession) {
        if (length != wire::kHeaderSize || h.packetId != 0 || h.last != 0)
            protocolErrors.push_back(where + "malformed ping reply");
        ++pingReplyCount;
    } else if (h.sessionId != options.sessionId) {
        protocolErrors.push_back(where + "packet for session " + std::to_string(h.sessionId));
    } else if (h.packetId == wire::kSessionEndId) {
        if (length != wire::kHeaderSize || h.last != 0)
            protocolErrors.push_back(where + "malformed session-end packet");
        ++sessionEndCount[link.index];
    } else if (h.packetId == 0) {
        protocolErrors.push_back(where + "downstream packet id 0");
    } else {
        // The size field is read only when the frame is long enough to hold it, and it must
        // account for the whole rest of the frame.
        const std::size_t size =
            length >= wire::kDataHeaderSize ? wire::readU16(packet.data() + wire::kHeaderSize) : 0;
        if (length < wire::kDataHeaderSize || size + wire::kDataHeaderSize != length) {
            protocolErrors.push_back(where + "data packet " + std::to_string(h.packetId) +
                                     " size " + std::to_string(size) + " in frame of " +
                                     std::to_string(length));
            return;
        }
        if (h.last >= nextUpId)
            protocolErrors.push_back(where + "acknowledgement " + std::to_string(h.last) +
                                     " of a packet never sent");
        // Acknowledgements are cumulative: last = 5 with 3 to 7 stored removes 3, 4 and 5. Links
        // run at different speeds, so a lower value arriving late is ignored. This comes before
        // the duplicate test, so a repeated packet can still trim the store.
        if (h.last > ackedUp) {
            ackedUp = h.last;
            unacked.erase(unacked.begin(), unacked.upper_bound(ackedUp));
        }
        if (h.packetId < nextDownId || early.count(h.packetId)) {
            ++duplicateCount;
        } else {
            Delivery d;
            d.packetId = h.packetId;
            d.last = h.last;
            d.payload.assign(packet.begin() + wire::kDataHeaderSize, packet.end());
            early.emplace(h.packetId, std::move(d));
            // With nextDownId at 5 and packets 6 and 7 waiting, the arrival of 5 moves all three
            // to delivered and leaves nextDownId at 8.
            while (!early.empty() && early.begin()->first == nextDownId) {
                delivered.push_back(std::move(early.begin()->second));
                early.erase(early.begin());
                ++nextDownId;
            }
        }
    }
    changed.notify_all();
}

// Links that have carried nothing for a ping interval get a ping, so that the
// server does not close them as idle. Checked every quarter interval.
void Peer::pingLoop() {
    // An interval of 3000 ms gives a check every 750 ms, so an idle link is pinged after about
    // 3000 to 3750 ms. The floor of 1 ms keeps an interval under 4 ms from becoming a busy loop.
    const auto tick = std::max(options.pingInterval / 4, std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(mutex);
    while (!changed.wait_for(lock, tick, [this] { return stopping; })) {
        auto targets = links;
        lock.unlock();
        const wire::Bytes ping = wire::pingFrame();
        const auto idleSince = (Clock::now() - options.pingInterval).time_since_epoch().count();
        for (auto& link : targets)
            if (link && !link->down && link->lastWrite <= idleSince)
                write(*link, ping);
        lock.lock();
    }
}

void Peer::deliveryLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !delivered.empty(); });
        // Stopping wins over queued deliveries, which are then dropped.
        if (stopping)
            return;
        Delivery d = std::move(delivered.front());
        delivered.pop_front();
        // Released so that the callback can call the peer's methods, which take this mutex.
        lock.unlock();
        callback(std::move(d));
        lock.lock();
    }
}

bool Peer::linkAlive(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return links.at(index) && !links[index]->down;
}

std::uint16_t Peer::linkPort(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!links.at(index) || links[index]->down)
        return 0;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(links[index]->fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// snapshot takes the mutex itself, so callers must not hold it.
std::size_t Peer::liveLinks() const {
    std::size_t n = 0;
    for (auto& link : snapshot())
        n += link && !link->down;
    return n;
}

std::size_t Peer::sessionEnds(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return sessionEndCount.at(index);
}

// Counts belong to slots and carry on when a link is reopened.
std::size_t Peer::sessionEnds() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (auto c : sessionEndCount)
        n += c;
    return n;
}

// A session end counted before the call satisfies it at once.
bool Peer::waitSessionEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] {
        for (auto c : sessionEndCount)
            if (c)
                return true;
        return false;
    });
}

// Packets stored by post but not yet transmitted count as unacknowledged too.
bool Peer::waitAcknowledged(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return unacked.empty(); });
}

// Slots not opened yet count as down, so this is true before open.
bool Peer::waitLinksDown(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] {
        for (auto& link : links)
            if (link && !link->down)
                return false;
        return true;
    });
}

// Ids start at 1, so 0 means none was stored.
std::uint32_t Peer::lastPosted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nextUpId - 1;
}

std::uint32_t Peer::acknowledged() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ackedUp;
}

// Counts packets queued in order, whether or not they have been taken from the queue yet.
std::uint32_t Peer::lastDelivered() const {
    std::lock_guard<std::mutex> lock(mutex);
    return nextDownId - 1;
}

std::size_t Peer::unacknowledged() const {
    std::lock_guard<std::mutex> lock(mutex);
    return unacked.size();
}

std::uint64_t Peer::duplicates() const {
    std::lock_guard<std::mutex> lock(mutex);
    return duplicateCount;
}

std::uint64_t Peer::pingReplies() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pingReplyCount;
}

std::vector<std::string> Peer::errors() const {
    std::lock_guard<std::mutex> lock(mutex);
    return protocolErrors;
}

} // namespace tools
