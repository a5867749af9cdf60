// The delay test: 64 B request/response over two paths with delay (a
// Wi-Fi-like one and a cellular-like one, delay_network.h), at each loss
// rate, for each way of carrying the conversation (DelayMode), with the wire
// bytes each way spends on each path, and the longest stall while the first
// path goes dark for 2 s in every 10 s. The echo application, HAProxy and
// braid run in the server's namespace.
#pragma once

#include "paths.h"

#include <string>

namespace bench {

// The ways a conversation crosses the two paths.
enum class DelayMode {
    OneTcp,         // one TCP connection through HAProxy on the first path
    FullRedundancy, // braid, one link on each path, every packet on both
    Mptcp,          // the kernel's multipath TCP, a subflow on each path, default scheduler
    // The cost mode (active on the first path, standby on the second) goes
    // here, with its row in the mode table of delay_figures.cpp.
};

void measureDelay(Environment& env);

// The section of results.md for the delay test (empty if it did not run).
std::string delayReport();

} // namespace bench
