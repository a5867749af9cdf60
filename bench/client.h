// The benchmark's client: one echo conversation, either as plain
// local-server frames over one connection (direct and HAProxy paths) or as a
// tunnel session over one or more links (every packet sent on every link,
// downstream packets taken once by id). Every echoed payload is compared with
// what was sent; any loss, duplicate delivery, reordering or corruption makes
// the client fail with a message instead of counting.
#pragma once

#include "common.h"

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class Client {
  public:
    struct Options {
        std::uint16_t port = 0; // where the client connects
        std::size_t payloadSize = 64;
        bool tunnel = false; // tunnel packets instead of plain frames
        int links = 1;       // tunnel: links of the session
        std::uint32_t sessionId = 0;
        std::uint16_t appPort = 0; // tunnel: local-server port named in the open packet
        bool proxyHeader = false;  // tunnel: send our own PROXY v2 header (no HAProxy)
        // Per link, the loopback address it connects from (empty or missing:
        // the system's choice), so that a namespace's rules can single it out.
        std::vector<std::string> sources;
        // Per link, the address it connects to (empty or missing: 127.0.0.1).
        std::vector<std::string> destinations;
        int protocol = 0; // IPPROTO_MPTCP: one multipath connection
    };

    explicit Client(const Options& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects; a tunnel also opens its session on every link and waits until
    // every link has processed the open packet (a ping answered behind it).
    bool connect(Clock::time_point deadline);
    // Ends the conversation: a tunnel asks the application to close and waits
    // for the session-end packet on every link; then closes the sockets.
    bool finish(Clock::time_point deadline);

    // Queues the next request (payload number sent()) on every link.
    void queueRequest();
    // Sends queued bytes until done or the socket is full.
    bool flush();
    // Reads what has arrived on every link and checks every complete frame.
    bool drain();
    bool wantsWrite() const;
    // One round: flush, wait (poll) for readiness until deadline, drain.
    bool step(Clock::time_point deadline);
    // Steps until received() reaches target.
    bool pumpUntil(std::uint64_t target, Clock::time_point deadline);

    std::uint64_t sent() const { return sentCount; }
    std::uint64_t received() const { return receivedCount; }
    const std::string& error() const { return failure; }
    const std::vector<int>& sockets() const;

  private:
    struct Link;
    bool fail(const std::string& message);
    bool parse(Link& link);
    bool checkPayload(const std::uint8_t* payload, std::size_t size);
    void queueTunnelPayload(const std::uint8_t* payload, std::size_t size);

    Options options;
    std::uint64_t stream;
    std::vector<std::unique_ptr<Link>> links;
    std::vector<int> fds;
    std::vector<pollfd> polls;
    std::uint64_t sentCount = 0;
    std::uint64_t receivedCount = 0;
    std::uint32_t nextUp = 1;   // tunnel: id of the next upstream data packet
    std::uint32_t nextDown = 1; // tunnel: id of the next downstream packet expected
    bool finishing = false;
    std::string failure;
};

} // namespace bench
