// The sessions whose writes to the local server the packets of one read of a
// link made due. The link starts them all at one spot, once every packet of
// the read is taken: the packets one read brings leave each session in one
// write, and no handler of its own is spent per read to get there.
#pragma once

#include <cassert>
#include <memory>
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
    void add(std::shared_ptr<Session> session) { due.push_back(std::move(session)); }
    // Starts the writes due, in the order they became due.
    void flush();
    bool empty() const { return due.empty(); }

  private:
    // Kept between reads, so that a read allocates nothing for it.
    std::vector<std::shared_ptr<Session>> due;
};
