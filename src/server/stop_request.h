// SIGTERM and SIGINT as they arrive, beside the signal set that stops braid
// (Server::onSignal): a handover's freeze runs in one strand handler until
// the process exits, so the set's handler cannot run then, and the freeze
// asks here whether a stop came meanwhile. Once the freeze has decided to
// release its sessions, a stop that arrives is passed on to the new process
// as well, which serves them from then on.
//
// watch() chains a handler of its own in front of the one the signal set
// installed: it notes the signal, sends it on to the heir if there is one,
// then calls the set's handler, so that the set sees every signal as before.
#pragma once

#include <sys/types.h>

namespace stopRequest {

// After the signal set for SIGTERM and SIGINT exists.
void watch();
// SIGTERM or SIGINT arrived since watch().
bool pending();
// From now on every SIGTERM and SIGINT is also sent to heir; -1: to nobody.
void passTo(pid_t heir);

} // namespace stopRequest
