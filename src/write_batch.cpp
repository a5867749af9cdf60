#include "write_batch.h"

#include "server.h"

#include <utility>

// A session may end meanwhile (its end writes what it took) or start the
// write of another batch: flushWrite() finds no write due then.
void WriteBatch::flush() {
    if (due.empty())
        return;
    for (const auto& session : due)
        session->flushWrite();
    due.clear();
}
