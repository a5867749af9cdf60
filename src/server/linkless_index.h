// Sessions that hold a local connection and have no live link, oldest first.
// A session enters when its last link ends or leaves and leaves when a link
// attaches or it ends; since sessions become linkless in time order, the
// list stays sorted by appending, and each session keeps its place for an
// O(1) removal. The once-a-second sweep ends sessions from the front, and an
// open at the descriptor share evicts the front one: neither looks at any
// other session.
//
// Touched on the strand only. A session that dies without leaving (its
// I/O context torn down) leaves an expired entry, dropped when it comes to
// the front.
#pragma once

#include <chrono>
#include <list>
#include <memory>

class Session;

class LinklessIndex {
  public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::weak_ptr<Session> session;
        Clock::time_point since;
    };
    using Place = std::list<Entry>::iterator;

    // The session has no live link from now on: its place, for remove().
    Place add(const std::shared_ptr<Session>& session, Clock::time_point now);
    void remove(Place place) { entries.erase(place); }

    // The session linkless the longest, taken out of the index; nothing when
    // there is none. With a deadline, only one linkless since before it.
    std::shared_ptr<Session> takeOldest(Clock::time_point& since);
    std::shared_ptr<Session> takeOldestBefore(Clock::time_point deadline, Clock::time_point& since);

    std::size_t size() const { return entries.size(); }
    // Since when the session linkless the longest has been so; now when none is.
    Clock::time_point oldestSince(Clock::time_point now);

  private:
    void dropDead();

    std::list<Entry> entries;
};
