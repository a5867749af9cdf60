// What redundancy buys on a bad network, in the run's private network
// namespace (netns.h):
//   lossy  a share of the segments between the client and its first relay
//          dropped each way (nftables numgen), per path and loss rate
//   dark   one link dropping everything for 2 s in every 5 s (a Wi-Fi
//          handover), against one TCP connection going dark the same way
//   slow   a download over a fast and a 2 Mbit/s link (HTB) through
//          braid-connect and braid-forward, against the fast link alone
// Each scenario runs once per run, its paths side by side in one namespace.
#pragma once

#include "paths.h"

#include <string>

namespace bench {

void measureLossy(Environment& env);
void measureDark(Environment& env);
void measureSlow(Environment& env);

// The sections of results.md for the scenarios that ran (empty if none),
// with their targets.
std::string lossyReport();

// Every round trip of the lossy test (path, loss, microseconds), for the
// latency distributions' plot; false when the test did not run.
bool writeLatencyCsv(const std::string& path);

} // namespace bench
