// The service manager's notification protocol: one datagram of
// "NAME=value" lines to the unix socket named by $NOTIFY_SOCKET (READY=1,
// RELOADING=1, STOPPING=1, MAINPID=). The protocol is these few lines, so
// braid speaks it itself rather than link libsystemd: the package then
// depends on nothing more, and a braid started by hand (no $NOTIFY_SOCKET)
// sends nothing.
#pragma once

#include <string>

namespace systemdNotify {

// Sends state; false when there is no service manager to tell or the
// datagram could not be sent (nothing else to do about it).
bool send(const std::string& state);

} // namespace systemdNotify
