#include "write_batch.h"

#include "server.h"

#include <utility>

// A session that ended meanwhile has started its write already (its end
// writes what it took): flushWrite() finds no write due then.
void WriteBatch::flush() {
    if (due.empty())
        return;
    for (const auto& session : due)
        session->flushWrite();
    due.clear();
}
