#include "write_batch.h"

#include "server.h"

// A session that ended meanwhile has started its write already (its end
// writes what it took): flushWrite() finds no write due then.
void WriteBatch::flushDue() {
    for (Session* session : due)
        session->flushWrite();
    due.clear();
}
