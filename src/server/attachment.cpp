#include "attachment.h"

#include <utility>

Attachment::Attachment(std::weak_ptr<Proxy> link, std::weak_ptr<Session> session,
                       std::uint32_t sessionId)
    : linkRef(std::move(link)), sessionRef(std::move(session)), id(sessionId) {}

bool Attachment::isOf(const std::shared_ptr<Proxy>& link) const {
    return !linkRef.owner_before(link) && !link.owner_before(linkRef);
}

void Attachment::follow() {
    isFollowing = true;
    rtt.restart();
}

void Attachment::wait(Clock::time_point now) {
    if (hold == Hold::None)
        since = now;
    hold = Hold::Waiting;
}

void Attachment::release() {
    hold = Hold::None;
    since = Clock::time_point();
}
