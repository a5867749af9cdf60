#include "linkless_index.h"

LinklessIndex::Place LinklessIndex::add(const std::shared_ptr<Session>& session,
                                        Clock::time_point now) {
    dropDead();
    return entries.insert(entries.end(), Entry{session, now});
}

void LinklessIndex::dropDead() {
    while (!entries.empty() && entries.front().session.expired())
        entries.pop_front();
}

std::shared_ptr<Session> LinklessIndex::takeOldest(Clock::time_point& since) {
    return takeOldestBefore(Clock::time_point::max(), since);
}

std::shared_ptr<Session> LinklessIndex::takeOldestBefore(Clock::time_point deadline,
                                                         Clock::time_point& since) {
    dropDead();
    // An entry exactly at the deadline stays, and since is left unwritten when nothing is
    // returned.
    if (entries.empty() || entries.front().since >= deadline)
        return nullptr;
    auto session = entries.front().session.lock();
    since = entries.front().since;
    entries.pop_front();
    return session;
}

LinklessIndex::Clock::time_point LinklessIndex::oldestSince(Clock::time_point now) {
    dropDead();
    return entries.empty() ? now : entries.front().since;
}
