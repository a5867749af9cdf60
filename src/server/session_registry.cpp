#include "session_registry.h"

SessionRegistry::Found SessionRegistry::find(std::uint32_t id, std::string_view identity) const {
    std::lock_guard<std::mutex> guard(lock);
    Found found;
    const auto entry = entries.find(Ref{id, identity});
    if (entry == entries.end()) {
        found.foreign = anotherIdentityHolds(id, identity);
        return found;
    }
    found.registered = true;
    found.session = entry->second.lock();
    return found;
}

// The lock held.
bool SessionRegistry::anotherIdentityHolds(std::uint32_t id, std::string_view identity) const {
    for (auto entry = entries.lower_bound(Ref{id, {}});
         entry != entries.end() && entry->first.id == id; ++entry)
        if (entry->first.identity != identity && !entry->second.expired())
            return true;
    return false;
}

void SessionRegistry::insert(std::uint32_t id, std::string identity,
                             const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> guard(lock);
    entries[Key{id, std::move(identity)}] = session;
}

void SessionRegistry::eraseIfOurs(std::uint32_t id, std::string_view identity,
                                  const std::weak_ptr<Session>& session) {
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = entries.find(Ref{id, identity});
    if (entry == entries.end())
        return;
    const bool ours = !entry->second.owner_before(session) && !session.owner_before(entry->second);
    if (ours || entry->second.expired())
        entries.erase(entry);
}

void SessionRegistry::eraseIfExpired(std::uint32_t id, std::string_view identity) {
    std::lock_guard<std::mutex> guard(lock);
    const auto entry = entries.find(Ref{id, identity});
    if (entry != entries.end() && entry->second.expired())
        entries.erase(entry);
}

std::size_t SessionRegistry::size() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

std::size_t SessionRegistry::liveCount() const {
    std::lock_guard<std::mutex> guard(lock);
    std::size_t live = 0;
    for (const auto& entry : entries)
        live += !entry.second.expired();
    return live;
}

std::vector<std::shared_ptr<Session>> SessionRegistry::live() const {
    std::vector<std::shared_ptr<Session>> sessions;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& entry : entries)
        if (auto session = entry.second.lock())
            sessions.push_back(std::move(session));
    return sessions;
}
