// The client side of one tunnel session spread over several links. Each link
// is a TCP connection to the load balancer (or straight to the tunnel server,
// with a PROXY v2 header written by the peer itself), opened with an open
// packet. Every upstream data packet goes out on every live link; downstream
// data packets are deduplicated by id and handed over in order. Upstream
// packets are kept until the server acknowledges them, and resent on a link
// that is re-opened.
//
// Blocking sockets, one reader thread per link, one ping thread and, when a
// delivery callback is set, one delivery thread. Every public method is
// thread-safe.
#pragma once

#include "bytes.h"
#include "net.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tools {

struct PeerOptions {
    std::uint16_t port = 0; // load balancer frontend, or the tunnel server when direct
    // When set, the links alternate families: 0, 2, ... connect to [::1] on
    // this port, the others to 127.0.0.1 on port.
    std::uint16_t ipv6Port = 0;
    bool direct = false;                                     // write a PROXY v2 header ourselves
    std::array<std::uint8_t, 4> clientAddress{127, 0, 0, 1}; // source address in that header
    std::uint32_t sessionId = 1;
    std::uint16_t localPort = 0; // local server port named in the open packets
    std::size_t links = 1;
    std::chrono::milliseconds pingInterval{3000}; // ping a link idle this long; 0: never
    std::chrono::milliseconds ioTimeout{10000};   // connect, and a write blocked this long
};

// One downstream data packet, delivered once and in id order.
struct Delivery {
    std::uint32_t packetId = 0;
    std::uint32_t last = 0; // the server's acknowledgement of upstream packets
    wire::Bytes payload;
};

class Peer {
  public:
    explicit Peer(PeerOptions options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Receives every delivery on a thread of its own instead of receive().
    // Set before open(). The callback may call any method of the peer.
    void onDelivery(std::function<void(Delivery&&)> callback);

    // Opens every link (connect, PROXY header when direct, open packet).
    // Throws std::runtime_error when a link cannot be connected.
    void open();

    // Stores the payload as the next upstream packet and sends it on every
    // live link. Returns its packet id.
    std::uint32_t send(const wire::Bytes& payload);
    // Stores the payload as the next upstream packet without sending it.
    std::uint32_t post(const wire::Bytes& payload);
    // Sends stored packet id on one link, with the current acknowledgement.
    // False when the link is down or the packet was already acknowledged.
    bool transmit(std::uint32_t packetId, std::size_t link);
    // Writes bytes as they are on one link (a hand-made frame, a leave packet).
    bool sendRaw(std::size_t link, const wire::Bytes& bytes);
    // Sends a leave packet on one link; the link stays connected.
    bool leave(std::size_t link);

    // Next downstream payload in order, or nothing at the deadline.
    std::optional<Delivery> receive(std::chrono::milliseconds timeout);

    // Closes a link: an orderly close, or with reset a RST.
    void killLink(std::size_t link, bool reset);
    // Replaces a link by a new connection: PROXY header when direct, open
    // packet, then every stored upstream packet not yet acknowledged.
    // Throws std::runtime_error when it cannot connect.
    void reopenLink(std::size_t link);

    // With false, upstream packets keep carrying the acknowledgement they
    // carried at that moment: the server's resend store is never trimmed.
    void setAcknowledge(bool on);

    bool linkAlive(std::size_t link) const;
    // The client's port of a live link (0 when down).
    std::uint16_t linkPort(std::size_t link) const;
    std::size_t liveLinks() const;
    // Session-end packets for our session id, on one link or on all.
    std::size_t sessionEnds(std::size_t link) const;
    std::size_t sessionEnds() const;
    bool waitSessionEnd(std::chrono::milliseconds timeout) const;
    // Waits until the server has acknowledged every upstream packet sent.
    bool waitAcknowledged(std::chrono::milliseconds timeout) const;
    // Waits until every live link has been closed by the server.
    bool waitLinksDown(std::chrono::milliseconds timeout) const;

    std::uint32_t lastPosted() const;    // highest upstream id stored
    std::uint32_t acknowledged() const;  // highest upstream id the server acknowledged
    std::uint32_t lastDelivered() const; // highest downstream id delivered in order
    std::size_t unacknowledged() const;  // upstream packets still stored
    std::uint64_t duplicates() const;    // downstream packets dropped as duplicates
    std::uint64_t pingReplies() const;
    // Protocol violations seen on any link (empty when none).
    std::vector<std::string> errors() const;

  private:
    struct Link;

    std::shared_ptr<Link> connectLink(std::size_t index);
    void readLoop(std::shared_ptr<Link> link);
    void onFrame(Link& link, const wire::Bytes& packet);
    bool write(Link& link, const wire::Bytes& bytes);
    void close(const std::shared_ptr<Link>& link, bool reset);
    wire::Bytes frameFor(std::uint32_t packetId, const wire::Bytes& payload) const;
    std::vector<std::shared_ptr<Link>> snapshot() const;
    void pingLoop();
    void deliveryLoop();

    const PeerOptions options;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<Link>> links;
    std::map<std::uint32_t, wire::Bytes> unacked; // upstream id -> payload
    std::uint32_t nextUpId = 1;
    std::uint32_t ackedUp = 0;
    std::uint32_t nextDownId = 1;
    std::map<std::uint32_t, Delivery> early; // downstream packets ahead of a gap
    std::deque<Delivery> delivered;
    bool acknowledge = true;
    std::uint32_t frozenLast = 0;
    std::uint64_t duplicateCount = 0;
    std::uint64_t pingReplyCount = 0;
    std::vector<std::size_t> sessionEndCount;
    std::vector<std::string> protocolErrors;
    std::function<void(Delivery&&)> callback;
    bool stopping = false;
    std::thread pinger;
    std::thread deliverer;
};

} // namespace tools
