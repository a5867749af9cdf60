// The sessions of the process by key: the registry links look sessions up
// in. Sessions are registered
// by id within their client's identity: clients of different identities may
// use the same id without meeting, and a link without an identity reaches
// only sessions opened without one.
//
// Strand handlers and session destructors (which run on any thread) both
// touch it: every member takes the registry's lock. Sessions are handed out
// as shared pointers taken under the lock and let go outside it, since a
// session whose last owner lets go here is destroyed, and its destructor
// takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class Session;

class SessionRegistry {
  public:
    // What find() sees under a key.
    struct Found {
        // An entry is there, live or not.
        bool registered = false;
        // Its session, null when it has ended (or there is no entry).
        std::shared_ptr<Session> session;
        // No entry, but a live session of another identity holds the id.
        bool foreign = false;
    };

    Found find(std::uint32_t id, std::string_view identity) const;
    // Registers the session under the key, in place of whatever was there.
    void insert(std::uint32_t id, std::string identity, const std::shared_ptr<Session>& session);
    // Takes the entry out when it is the session's own, or has expired: a
    // live entry of another session (a newer one under the key) stays.
    void eraseIfOurs(std::uint32_t id, std::string_view identity,
                     const std::weak_ptr<Session>& session);
    // Takes the entry out when it has expired (a session's destructor).
    void eraseIfExpired(std::uint32_t id, std::string_view identity);

    // Entries, live or not, and the live ones among them.
    std::size_t size() const;
    std::size_t liveCount() const;
    // Every live session, in key order.
    std::vector<std::shared_ptr<Session>> live() const;
    // Walks the entries from the first of id `fromId` on (none when fromId
    // is beyond every id), in key order, while visit(id, session) returns
    // true, the session given weakly. A visitor that locks one keeps it past
    // the walk: let go under the lock, a last owner would destroy it there.
    // Returns the number of entries, counted under the same lock.
    template <class Visit> std::size_t walk(std::uint64_t fromId, Visit visit) const;

  private:
    struct Key {
        std::uint32_t id;
        std::string identity;
    };
    // A key that borrows the identity, for lookups.
    struct Ref {
        std::uint32_t id;
        std::string_view identity;
    };
    // By id, then identity: the sessions of one id lie side by side.
    struct Order {
        using is_transparent = void;
        template <class A, class B> bool operator()(const A& a, const B& b) const {
            if (a.id != b.id)
                return a.id < b.id;
            return std::string_view(a.identity) < std::string_view(b.identity);
        }
    };
    using Entries = std::map<Key, std::weak_ptr<Session>, Order>;

    bool anotherIdentityHolds(std::uint32_t id, std::string_view identity) const;

    mutable std::mutex lock;
    Entries entries;
};

template <class Visit> std::size_t SessionRegistry::walk(std::uint64_t fromId, Visit visit) const {
    std::lock_guard<std::mutex> guard(lock);
    if (fromId > UINT32_MAX)
        return entries.size();
    for (auto entry = entries.lower_bound(Ref{static_cast<std::uint32_t>(fromId), {}});
         entry != entries.end(); ++entry)
        if (!visit(entry->first.id, entry->second))
            break;
    return entries.size();
}
