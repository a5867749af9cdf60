// The local application stand-in run by the benchmark as a child process.
#pragma once

namespace bench {

// Listens on two loopback ports, prints "ports <plain> <preamble>" on
// standard output and echoes local-server frames until killed.
int runApp();

} // namespace bench
