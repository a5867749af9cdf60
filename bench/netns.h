// The private network the lossy, dark-link and slow-link tests run in: a
// network namespace of this process's own, whose loopback the tests' rules
// (nftables drops, an HTB rate) can spoil without touching the host's. Every
// process the run starts afterwards lives in it, and it goes away with the
// last of them.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Moves this process into a new network namespace and brings its loopback
// up. False, with the reason in why, when it cannot (not root, no ip or nft
// tool): the tests that need it are then skipped.
bool enterPrivateNetwork(std::string& why);

// True once enterPrivateNetwork succeeded.
bool inPrivateNetwork();

// True when the program is on the PATH.
bool toolFound(const char* name);

// Runs a shell command (ip, nft, tc) and dies with its output when it fails.
void runOrDie(const std::string& command);

// Runs a shell command; false, with the first line of its output in why,
// when it fails (a kernel without the module a test needs: the test is then
// skipped with that line).
bool runChecked(const std::string& command, std::string& why);

// The share, in percent, of the packets that the counters of the nftables
// chains (table and chain, as nft lists them) saw and dropped: each chain
// counts what it sees in a rule without a verdict and what it drops in
// rules that end in drop. NaN before any packet.
double droppedShare(const std::vector<std::string>& chains);

} // namespace bench
