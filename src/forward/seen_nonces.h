// The Hello nonces of the sessions braid-forward has carried lately. braid
// opens a session for any open packet of an unknown id, so a link whose open
// arrives after its session ended (a slow path, a client that had no link
// while the session ended) makes a new one, and the frames resent on it
// would reach the backend a second time. Its packet 1 is the client's Hello
// again: seen before, it is refused before any backend connection exists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace tools {

class SeenNonces {
  public:
    using Clock = std::chrono::steady_clock;

    // True the first time a nonce is offered (within the memory's reach).
    bool firstUse(std::uint64_t nonce);

  private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> order;
    std::unordered_set<std::uint64_t> seen;
};

} // namespace tools
