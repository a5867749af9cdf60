// The sessions whose writes to the local server the packets of one read of a
// link made due. The link starts them all at one spot, once every packet of
// the read is taken: the packets one read brings leave each session in one
// write, and no handler of its own is spent per read to get there.
#pragma once

#include <cassert>
#include <vector>

class Session;

class WriteBatch {
  public:
    WriteBatch() = default;
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    // Its owner flushes it before its handler returns: a write left in it
    // would never start (and a link may go on any thread, off the strand).
    ~WriteBatch() { assert(due.empty()); }

    // Once per session and batch: the session's flag of a write due says so.
    // Kept by address, not by reference count: a session is added only while
    // it is connected and not ended, when a handler of its own (its local
    // read, or the watch timer of a held read) is outstanding. Handlers run
    // one at a time on the strand, so that handler cannot complete and let
    // go of the session before the handler that owns the batch has flushed
    // it; a session ended meanwhile is still alive, its cancelled handlers
    // queued behind this one.
    void add(Session& session) { due.push_back(&session); }
    // Starts the writes due, in the order they became due.
    void flush() {
        if (!due.empty())
            flushDue();
    }
    bool empty() const { return due.empty(); }

  private:
    void flushDue();

    // Kept between reads, so that a read allocates nothing for it.
    std::vector<Session*> due;
};
