// The tunnel server: one listener (Server), one object per inbound link
// (Proxy) and one per client session (Session). Every completion handler of
// every object runs on the server's one strand, so program state needs no
// locks; the registry's lock exists only for session destructors, which can
// run on any thread.
#pragma once

#include "gather.h"
#include "wire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using tcp = boost::asio::ip::tcp;
using Strand = boost::asio::io_context::strand;
using ErrorCode = boost::system::error_code;
using wire::Packet;

class Session;

class Server {
  public:
    explicit Server(std::uint16_t port);

    void run(std::uint64_t threadCount);
    void open();
    void accept();

  private:
    void onAccept(const ErrorCode& error, tcp::socket socket);
    void retry();

    std::uint16_t port;
    boost::asio::io_context ioContext;
    Strand strand;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
};

// One inbound link: the PROXY v2 header, then frames in both directions.
class Proxy : public std::enable_shared_from_this<Proxy> {
  public:
    Proxy(tcp::socket socket, boost::asio::io_context& ioContext, Strand& strand);
    ~Proxy();

    void start();
    void send(const Packet& packet, bool front);
    void sendPing();
    void sendSessionEnd(std::uint32_t id);
    void terminate();

    // Upstream backpressure: the session holding this link's last packet is
    // full; the link reads nothing more until resume().
    void hold(const std::shared_ptr<Session>& session);
    void resume();

    // Test access to the write queue.
    const std::deque<Packet>& queue() const { return writeQueue; }

  private:
    void readHeader();
    void onHeader(const ErrorCode& error, std::size_t n);
    void onProxyHeaderStart(const ErrorCode& error, std::size_t n);
    void onProxyHeader(const ErrorCode& error, std::size_t n);
    void onPacket(const ErrorCode& error, std::size_t n);
    void onSent(const ErrorCode& error, std::size_t n);
    void write();
    void check(const ErrorCode& error);
    bool closedByClient();

    boost::asio::io_context& ioContext;
    Strand& strand;
    boost::asio::steady_timer timer;
    tcp::socket socket;
    std::uint16_t localPort = 0;
    std::uint32_t clientIp = 0;
    bool awaitingProxyHeader = true;
    std::array<std::uint8_t, 65536> buffer;
    std::deque<Packet> writeQueue;
    std::chrono::steady_clock::time_point lastActivity;

    wire::ProxyFixedHeader proxyHeader;
    std::size_t queuedBytes = 0;
    // The frames of the write in flight and their buffers.
    std::vector<Packet> sending;
    Gather gather;
    // Set while the link waits for its session to drain (see hold()).
    std::weak_ptr<Session> heldBy;
    bool held = false;
};

// One client session: the connection to the local server, upstream ordering,
// downstream framing and fan-out to every link.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(boost::asio::io_context& ioContext, Strand& strand, std::uint32_t id,
            std::uint32_t clientIp);
    ~Session();

    void start(std::uint16_t port);
    void addProxy(const std::shared_ptr<Proxy>& proxy);
    void removeProxy(const std::shared_ptr<Proxy>& proxy);
    // Returns true when the session's upstream store is full after queuing
    // this packet: the calling link must wait (holdProxy) before reading on.
    bool onProxyPacket(std::uint32_t packetId, std::uint32_t last, const Packet& data);
    void holdProxy(const std::shared_ptr<Proxy>& proxy);
    void terminate();

  private:
    void onConnect(const ErrorCode& error, std::uint16_t port);
    void onPreamble(const ErrorCode& error, std::uint16_t port);
    void write();
    void onSent(const ErrorCode& error, std::size_t n);
    void readHeader();
    void onHeader(const ErrorCode& error, std::size_t n);
    void onPacket(const ErrorCode& error, std::size_t n);
    void acknowledge(std::uint32_t last);
    void resumeProxies();
    void unregister();

    boost::asio::io_context& ioContext;
    Strand& strand;
    tcp::socket socket;
    std::uint32_t id;
    std::uint32_t clientIp;
    bool connected = false;
    std::uint32_t nextRecvId = 1;
    std::uint32_t nextSendId = 1;
    std::vector<std::weak_ptr<Proxy>> proxies;
    std::array<std::uint8_t, 65536> buffer;
    std::map<std::uint32_t, Packet> recvQueue;
    std::map<std::uint32_t, Packet> sentPackets;
    // Buffers of the write in flight to the local server: the frames from
    // nextRecvId on, which stay first in recvQueue until it completes.
    Gather gather;

    // Flow control: bytes held in each store, the links waiting for
    // recvQueue to drain, and whether the local-server read is held back
    // until the client acknowledges enough of sentPackets.
    std::size_t recvBytes = 0;
    std::size_t sentBytes = 0;
    std::vector<std::weak_ptr<Proxy>> heldProxies;
    bool readHeld = false;
    // While the read is held no operation owns the session; this does.
    std::shared_ptr<Session> keepAlive;
};

// Session id -> session currently serving it. Guarded by g_sessionsLock:
// strand handlers and session destructors (any thread) both touch it.
extern std::map<std::uint32_t, std::weak_ptr<Session>> g_sessions;
extern std::mutex g_sessionsLock;
