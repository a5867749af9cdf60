// Blocking loopback socket helpers for the test tools. Every call that can
// wait has a deadline and polls in short slices so that a stop flag set by
// another thread ends it promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

namespace tools {

using Clock = std::chrono::steady_clock;

// How long one poll() slice lasts before the stop flag is looked at again.
constexpr std::chrono::milliseconds kPollSlice{50};

// The address 127.0.0.1:port.
sockaddr_in loopback(std::uint16_t port);

enum class IoResult { Ok, Closed, Error, Timeout, Stopped };

const char* toString(IoResult result);

// Connects to 127.0.0.1:port ([::1]:port with v6); returns the socket or -1
// (error set to the reason). TCP_NODELAY is on.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout, std::string& error,
                    bool v6 = false);

// A socket listening on 127.0.0.1 at port (0: the system picks one); -1 on
// failure. boundPort receives the port actually bound.
int listenLoopback(std::uint16_t port, std::uint16_t& boundPort, std::string& error);

// Writes all n bytes. Gives up at the deadline or once stop becomes true.
IoResult writeAll(int fd, const void* data, std::size_t n, Clock::time_point deadline,
                  const std::atomic<bool>& stop);

// Reads exactly n bytes. Closed means the peer ended the stream (or reset
// it) before the first byte; a stream ending inside the n bytes is Error.
IoResult readExact(int fd, void* data, std::size_t n, Clock::time_point deadline,
                   const std::atomic<bool>& stop);

// Closes fd; with reset the peer sees a RST instead of an orderly close.
void closeSocket(int fd, bool reset);

// FNV-1a over a byte stream, for comparing large transfers without keeping
// them: feed every payload in order, starting from kFnvBasis.
constexpr std::uint64_t kFnvBasis = 1469598103934665603ull;
std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* data, std::size_t n);

} // namespace tools
