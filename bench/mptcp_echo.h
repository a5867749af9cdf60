// An echo server over the kernel's multipath TCP, for the tests that set the
// kernel's own multipath beside braid (default scheduler, subflows from the
// client's extra addresses).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace bench {

// In a thread of its own: every byte back as it comes, one connection at a
// time. Its socket lives in the network namespace of the thread that starts
// it.
class MptcpEcho {
  public:
    // Listens on address (host order: INADDR_LOOPBACK, INADDR_ANY) at a free
    // port; false when the kernel has no MPTCP (or it is disabled).
    bool start(std::uint32_t address);
    ~MptcpEcho();

    std::uint16_t port = 0;

  private:
    bool ready(int socket, short events);
    void serve();

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Established TCP connections (subflows) to port, in this thread's network
// namespace.
int subflowsTo(std::uint16_t port);

} // namespace bench
