// braid's start-up and service as a whole: the command line and the
// environment read, the memory budget and descriptor share set, a handover
// taken over, then the server run until it stops. main() is this with a
// context of the defaults; a test binary may shrink the context's limits
// first (testing/braid_tuned.cpp).
#pragma once

class Context;

// The process's exit status.
int serve(Context& context, int argc, char* argv[], const char* version);
