// Shared pieces of the benchmark: loopback sockets, the payload pattern every
// run checks its data against, and /proc readings of the relay processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Local-server frames carry payloads of at most this size; a tunnel data
// frame adds 16 bytes and must fit a u16 length.
constexpr std::size_t kMaxPayload = 65519;

// A one-byte local-server frame holding this byte asks the application
// stand-in to close its connection (which ends a tunnel session).
constexpr std::uint8_t kQuitByte = 'Q';

// --- sockets ---------------------------------------------------------------

// Listening socket on 127.0.0.1 at an ephemeral port; port receives it.
int listenLoopback(std::uint16_t& port, int backlog = 4096);
// A port that was free a moment ago (bind to 0, read, close).
std::uint16_t freePort();
// Blocking connect to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
// source, when not empty, is the loopback address to connect from (a link
// that the network namespace's rules single out); protocol IPPROTO_MPTCP
// asks for a multipath connection; destination, when not empty, is the
// address to connect to in place of 127.0.0.1 (a server in another network
// namespace).
int connectLoopback(std::uint16_t port, const std::string& source = "", int protocol = 0,
                    const std::string& destination = "");
// Waits, in slices of 50 ms, until socket is ready for events (poll's);
// false once stop is set (a server thread being ended).
bool readyUnlessStopped(int socket, short events, const std::atomic<bool>& stop);
void setNonBlocking(int fd);
void setNoDelay(int fd);
// True when something accepts connections on 127.0.0.1:port.
bool probePort(std::uint16_t port);

// --- payload pattern -------------------------------------------------------

// Payload number seq of stream stream: a window into a fixed pseudo-random
// pattern, so that lost, duplicated or reordered frames fail the comparison.
const std::uint8_t* payloadFor(std::uint64_t stream, std::uint64_t seq);
// Raises the descriptor limit to its hard maximum (inherited by children).
void raiseFileLimit();

// --- processes -------------------------------------------------------------

// CPU time of every thread of a process, in nanoseconds, from
// /proc/<pid>/task/*/schedstat (falls back to utime+stime of /proc/<pid>/stat).
std::uint64_t cpuNanos(pid_t pid);
// Resident set size of a process in KiB (VmRSS).
long rssKiB(pid_t pid);
// The largest resident set size the process has had, in KiB (VmHWM).
long peakRssKiB(pid_t pid);

double seconds(Clock::duration d);

} // namespace bench
