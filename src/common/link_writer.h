// What a link writes, and in which order: its own packets first, then the
// frames of each store it follows (a feed), from the first frame of that
// store it has not written yet; the feeds take turns from one write to the
// next. One write at a time: prepare() gathers it, the link's shell starts
// it on its socket (sendGathered, or a TLS stream), and tells the writer how
// it went (onSent, onFailed). No socket, no timer, no lock of its own.
//
// Source says how a feed's key reaches its store:
//   using Key;                    what identifies a feed to its link
//   using Holder;                 keeps the store alive while it is walked
//   static Holder lock(const Key&);                  empty when it is gone
//   static const UnackedStore& store(const Holder&);
//   static bool gone(const Key&);                    the store will not return
//   static bool same(const Key&, const Key&);
// A link that measures its round trip gives prepare the time; Source then
// also has
//   static void written(const Key&, std::uint32_t frameId, Clock::time_point);
// told, for each feed with frames in the write, the first of them.
// braid's links follow many sessions' stores, braid-connect's one. The
// queue's meter, when it has one, hears of every byte queued and taken out
// (braid charges its links' queues through it).
#pragma once

#include "bounds.h"
#include "frames.h"
#include "gather.h"
#include "store_meter.h"
#include "unacked_store.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

template <class Source> class LinkWriter {
  public:
    using Key = typename Source::Key;
    using Clock = std::chrono::steady_clock;

    explicit LinkWriter(StoreMeter* meter = nullptr) : meter(meter) {}

    // --- the own queue -----------------------------------------------------

    // Queues one of the link's own packets. In front, it goes out right after
    // the write in flight, ahead of every packet queued before it. Returns
    // what it costs (bounds::cost).
    std::size_t push(const wire::Packet& packet, bool front) {
        const std::size_t cost = bounds::cost(packet);
        if (front) {
            queue.push_front(Queued{packet, false});
            ++frontSinceWrite;
        } else {
            queue.push_back(Queued{packet, false});
        }
        ownCost += cost;
        if (meter)
            meter->added(cost);
        return cost;
    }

    // Stops following key. With keep (key's store, still there), the frames
    // of it not written yet go to the back of the queue, owed for the store.
    // Returns what the owed frames cost; 0 when key was not followed.
    std::size_t unfollow(const Key& key, const UnackedStore* keep) {
        auto feed = feedOf(key);
        if (feed == feeds.end())
            return 0;
        std::size_t cost = 0;
        if (keep)
            keep->walkFrom(feed->next, [&](std::uint32_t, const wire::Packet& frame) {
                queue.push_back(Queued{frame, true});
                cost += bounds::cost(frame);
                return true;
            });
        owedCost += cost;
        if (meter && cost > 0)
            meter->added(cost);
        feeds.erase(feed);
        return cost;
    }

    // What the queued packets cost: the link's own, and apart the frames
    // owed for stores no longer followed.
    std::size_t ownBytes() const { return ownCost; }
    std::size_t owedBytes() const { return owedCost; }
    // The queue, in order.
    std::vector<wire::Packet> queued() const {
        std::vector<wire::Packet> packets;
        for (const Queued& entry : queue)
            packets.push_back(entry.packet);
        return packets;
    }
    // Empties the queue. A write in flight keeps the packets it carries, and
    // its completion takes none out.
    void clearQueue() {
        queue.clear();
        if (meter && ownCost + owedCost > 0)
            meter->removed(ownCost + owedCost);
        ownCost = owedCost = 0;
        ownInFlight = frontSinceWrite = 0;
    }

    // --- the feeds ---------------------------------------------------------

    // Follows key's store from its first frame on (again from the first when
    // it did already), after the feeds followed before.
    void follow(Key key) {
        auto feed = feedOf(key);
        if (feed != feeds.end())
            feed->next = 0;
        else
            feeds.push_back(Feed{std::move(key), 0});
    }
    bool follows(const Key& key) const {
        return std::find_if(feeds.begin(), feeds.end(), [&](const Feed& feed) {
                   return Source::same(feed.key, key);
               }) != feeds.end();
    }
    // The id of key's next frame to write (every frame at or beyond it is
    // unwritten here); 0 when key is not followed.
    std::uint32_t nextToSend(const Key& key) const {
        for (const Feed& feed : feeds)
            if (Source::same(feed.key, key))
                return feed.next;
        return 0;
    }
    // Takes every feed out, in the order they were followed.
    std::vector<Key> takeFeeds() {
        std::vector<Key> keys;
        for (Feed& feed : feeds)
            keys.push_back(std::move(feed.key));
        feeds.clear();
        return keys;
    }

    // --- the write ---------------------------------------------------------

    // Gathers the next write: the queue from its front, then frames of the
    // feeds from where each stands, starting one feed further on than the
    // last write did, as many of each as the write takes before the next
    // feed's. A frame counts as written once it is in a write; frames
    // acknowledged meanwhile are no longer stored, and skipped. Feeds whose
    // store has gone are dropped. False when there is nothing to write; else
    // the write is in flight until onSent or onFailed. With the time, each
    // feed with frames in the write hears of the first (Source::written).
    bool prepare() { return gatherWrite<false>(Clock::time_point()); }
    bool prepare(Clock::time_point now) { return gatherWrite<true>(now); }

    // The write in flight: its buffers and the frames they point into, the
    // queue's first, in order.
    Gather& gather() { return buffers; }
    const Gather& gather() const { return buffers; }
    const std::vector<wire::Packet>& frames() const { return sending; }
    // How many of them came from the feeds' stores (the last ones).
    std::size_t storedInFlight() const { return sending.size() - ownInFlight; }
    bool writing() const { return !sending.empty(); }

    // The write went out whole: the queued packets it carried leave the
    // queue (those queued in front meanwhile stay, ahead of the rest).
    // Returns what the packets taken out cost, own and owed.
    std::size_t onSent() {
        sending.clear();
        const std::size_t cost = ownInFlight > 0 ? takeWritten() : 0;
        ownInFlight = frontSinceWrite = 0;
        return cost;
    }
    // The write failed: nothing of it counts as written to the queue.
    void onFailed() { sending.clear(); }

    // Nothing queued, in flight or followed.
    bool idle() const { return sending.empty() && queue.empty() && feeds.empty(); }

    // Starts afresh on a new connection: the queue and the write in flight
    // are dropped (the feeds stay where they stand).
    void reset() {
        clearQueue();
        sending.clear();
    }

  private:
    struct Queued {
        wire::Packet packet;
        bool owed; // a frame of a store no longer followed
    };
    struct Feed {
        Key key;
        std::uint32_t next; // the first frame not written here yet
    };

    typename std::vector<Feed>::iterator feedOf(const Key& key) {
        return std::find_if(feeds.begin(), feeds.end(),
                            [&](const Feed& feed) { return Source::same(feed.key, key); });
    }

    // Takes the queued packets the write carried out of the queue, behind
    // those put in front meanwhile; returns what they cost.
    std::size_t takeWritten() {
        std::size_t cost = 0;
        const auto first = queue.begin() + static_cast<std::ptrdiff_t>(frontSinceWrite);
        const auto last = first + static_cast<std::ptrdiff_t>(ownInFlight);
        for (auto entry = first; entry != last; ++entry) {
            const std::size_t n = bounds::cost(entry->packet);
            (entry->owed ? owedCost : ownCost) -= n;
            cost += n;
        }
        queue.erase(first, last);
        if (meter && cost > 0)
            meter->removed(cost);
        return cost;
    }

    template <bool Measure> bool gatherWrite(Clock::time_point now) {
        sending.clear();
        buffers.clear();
        ownInFlight = frontSinceWrite = 0;
        for (const Queued& entry : queue) {
            if (!buffers.add(entry.packet))
                break;
            sending.push_back(entry.packet);
            ++ownInFlight;
        }
        gatherStored<Measure>(now);
        return !sending.empty();
    }

    template <bool Measure> void gatherStored(Clock::time_point now) {
        feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                                   [](const Feed& feed) { return Source::gone(feed.key); }),
                    feeds.end());
        if (feeds.empty())
            return;
        const std::size_t first = turn++ % feeds.size();
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            Feed& feed = feeds[(first + i) % feeds.size()];
            const auto holder = Source::lock(feed.key);
            if (!holder)
                continue;
            std::uint32_t first = 0;
            const bool all = Source::store(holder).walkFrom(
                feed.next, [&](std::uint32_t frameId, const wire::Packet& frame) {
                    if (!buffers.add(frame))
                        return false;
                    sending.push_back(frame);
                    if (first == 0)
                        first = frameId;
                    feed.next = frameId + 1;
                    return true;
                });
            if constexpr (Measure)
                if (first != 0)
                    Source::written(feed.key, first, now);
            if (!all)
                return;
        }
    }

    // A deque: ping replies go in at its front.
    std::deque<Queued> queue;
    std::size_t ownCost = 0;
    std::size_t owedCost = 0;
    std::vector<Feed> feeds;
    std::size_t turn = 0; // the feed served first by the next write
    // The write in flight: the first ownInFlight of its frames are queued
    // ones, which stand frontSinceWrite places into the queue by now; the
    // rest are from the feeds' stores. Held so that they outlive the write;
    // empty exactly while no write is in flight. A write carries at most
    // 1024 frames, and the own queue is bounded by its owner's limit.
    std::vector<wire::Packet> sending;
    std::uint32_t ownInFlight = 0;
    std::uint32_t frontSinceWrite = 0;
    Gather buffers;
    StoreMeter* meter;
};
