#include "attachment.h"

#include <cassert>
#include <utility>

Attachment::Attachment(std::weak_ptr<Proxy> link, std::weak_ptr<Session> session,
                       std::uint32_t sessionId)
    : linkRef(std::move(link)), sessionRef(std::move(session)), id(sessionId) {}

bool Attachment::isOf(const std::shared_ptr<Proxy>& link) const {
    return !linkRef.owner_before(link) && !link.owner_before(linkRef);
}

// A link that follows again starts from the oldest frame not acknowledged.
void Attachment::follow() {
    isFollowing = true;
    next = 0;
}

// Frames go out in id order, each once.
void Attachment::sent(std::uint32_t id) {
    assert(isFollowing);
    assert(id >= next);
    next = id + 1;
}

void Attachment::hold(std::uint64_t order, Clock::time_point now) {
    if (since == Clock::time_point())
        since = now;
    isHeld = true;
    turn = order;
}

void Attachment::release() {
    isHeld = false;
    since = Clock::time_point();
}
