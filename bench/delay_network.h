// Two paths with delay between the run's own network namespace (the client's
// side) and a server namespace: each path a pair of veth links joined by a
// VDE hub and wirefilter, which delays both directions (the kernel has no
// netem), with nftables loss per direction and blackouts on the client's
// interface.
//
//   client ns            wire ns                                 server ns
//   cN ---- veth ---- wNc [bridge] tNc = vde hub = wirefilter = tNs [bridge] wNs ---- veth ---- sN
//
// The named namespaces lose their names once the processes are in them: they
// go away with the last of those (ended by pid) and this object's handle,
// however the run ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

class DelayNetwork {
  public:
    struct PathShape {
        std::string name;  // "wifi", "cellular"
        double rttMs = 20; // wirefilter delays each direction by half
        double jitterMs = 0;
    };
    struct PathInfo {
        PathShape shape;
        std::string clientInterface;
        std::string clientAddress, serverAddress;
    };

    // True when the tools are there (root, vde_switch, wirefilter); false,
    // with the reason in why, otherwise.
    static bool available(std::string& why);

    // Builds the namespaces and paths; dies when a step fails.
    explicit DelayNetwork(const std::vector<PathShape>& shapes);
    ~DelayNetwork();
    DelayNetwork(const DelayNetwork&) = delete;
    DelayNetwork& operator=(const DelayNetwork&) = delete;

    const std::vector<PathInfo>& paths() const { return info; }

    // Runs work with this thread in the server namespace: sockets it opens
    // and processes it starts live there.
    void inServer(const std::function<void()>& work);

    // Drops percent of the packets on every path, each direction on its own
    // draw.
    void setLoss(double percent);
    // Path index drops everything both ways (true) or nothing more (false).
    void setDark(std::size_t index, bool dark);
    // Bytes sent and received so far on the path's client interface, link
    // headers included.
    std::uint64_t wireBytes(std::size_t index) const;
    // The share of the packets the loss rules dropped, in percent.
    double observedLoss() const;

  private:
    void startWire(const PathInfo& path, std::size_t index);
    void forgetNames();

    std::vector<PathInfo> info;
    std::string wireName, serverName, socketDir;
    int serverFd = -1, clientFd = -1;
    std::vector<int> holdFds; // the write ends of the wire processes' standard input
    std::vector<pid_t> wirePids;
};

} // namespace bench
