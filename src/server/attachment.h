// A link's part in one session: whether the link follows the session (sends
// the frames of its store of unacknowledged frames; how far it has, its
// LinkWriter knows), and whether the packet at the front of the link waits
// for the session (held), and the link's round trip as this session's frames
// and acknowledgements measure it.
//
// The session owns its attachments; a link shares the ones it follows and
// knows the one it is held by weakly. An attachment refers to both its link
// and its session weakly, so no cycle forms. A link is compared with an
// attachment's by its owner, never by address.
#pragma once

#include "round_trip.h"

#include <chrono>
#include <cstdint>
#include <memory>

class Proxy;
class Session;

class Attachment {
  public:
    using Clock = std::chrono::steady_clock;

    Attachment(std::weak_ptr<Proxy> link, std::weak_ptr<Session> session, std::uint32_t sessionId);

    std::shared_ptr<Proxy> link() const { return linkRef.lock(); }
    std::shared_ptr<Session> session() const { return sessionRef.lock(); }
    std::uint32_t sessionId() const { return id; }
    bool isOf(const std::shared_ptr<Proxy>& link) const;
    bool linkGone() const { return linkRef.expired(); }
    bool sessionGone() const { return sessionRef.expired(); }

    // The link sends the session's frames. Following again, it writes them
    // from the first unacknowledged on: its probe starts afresh.
    bool following() const { return isFollowing; }
    void follow();
    void unfollow() { isFollowing = false; }

    // The link put the session's frame frameId in a write at now (its writer
    // says so of the first frame of each write); the client acknowledged
    // every frame up to last at now (on any link; the core says so).
    void written(std::uint32_t frameId, Clock::time_point now) { rtt.written(frameId, now); }
    void acknowledged(std::uint32_t last, Clock::time_point now) { rtt.acknowledged(last, now); }
    const RoundTrip& roundTrip() const { return rtt; }

    // The link's front packet waits for the session (waiting), or has been
    // offered its turn and the link has not acted on it yet: held either
    // way, until released. A packet offered again and still not taken keeps
    // the time it was first held. The session keeps the waiting ones in the
    // order they were held.
    bool held() const { return hold != Hold::None; }
    bool waiting() const { return hold == Hold::Waiting; }
    void wait(Clock::time_point now);
    void offerTurn() { hold = Hold::Offered; }
    // The packet was taken, or the link ended: its next hold starts afresh.
    void release();
    Clock::time_point heldSince() const { return since; }

  private:
    const std::weak_ptr<Proxy> linkRef;
    const std::weak_ptr<Session> sessionRef;
    const std::uint32_t id;
    bool isFollowing = false;
    enum class Hold : std::uint8_t { None, Waiting, Offered } hold = Hold::None;
    Clock::time_point since;
    RoundTrip rtt;
};
