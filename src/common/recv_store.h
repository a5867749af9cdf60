// Frames waiting to be passed on in id order, by id: in braid, upstream
// frames for the local server; in braid-connect, downstream frames for its
// client. The run that can be passed on next (ids from the one the receiver
// waits for on, without a gap) is a queue; only frames beyond a gap go into
// an ordered map, and move over to the queue once the gap is filled. Frames
// that arrive in order, which is nearly all of them, never touch the map.
#pragma once

#include "bounds.h"
#include "fifo.h"
#include "frames.h"
#include "store_meter.h"

#include <cassert>
#include <cstdint>
#include <map>

class RecvStore {
  public:
    explicit RecvStore(std::uint32_t firstId = 1, StoreMeter* meter = nullptr)
        : first(firstId), meter(meter) {}
    RecvStore(const RecvStore&) = delete;
    RecvStore& operator=(const RecvStore&) = delete;

    // The id the receiver waits for: the first of the run.
    std::uint32_t next() const { return first; }

    bool contains(std::uint32_t id) const {
        return (id >= first && id - first < ready.size()) || early.count(id) > 0;
    }

    // Stores a frame whose id is next() or later and not stored yet.
    void insert(std::uint32_t id, wire::Packet packet) {
        assert(id >= first && !contains(id));
        const std::size_t cost = bounds::cost(packet);
        held += cost;
        if (meter)
            meter->added(cost);
        if (id - first != ready.size()) {
            early.emplace(id, std::move(packet));
            return;
        }
        ready.push_back(std::move(packet));
        for (auto entry = early.begin();
             entry != early.end() && entry->first - first == ready.size();
             entry = early.erase(entry))
            ready.push_back(std::move(entry->second));
    }

    // The run from next() on, in id order.
    std::size_t runLength() const { return ready.size(); }
    // Frames beyond a gap, and all frames stored.
    std::size_t beyondGap() const { return early.size(); }
    std::size_t size() const { return ready.size() + early.size(); }
    const Fifo<wire::Packet>& run() const { return ready; }

    // Takes the first frame of the run out: it is passed on.
    wire::Packet takeFirst() {
        ++first;
        wire::Packet packet = ready.take();
        const std::size_t cost = bounds::cost(packet);
        held -= cost;
        if (meter)
            meter->removed(cost);
        return packet;
    }

    // What the frames cost: bounds::cost of each.
    std::size_t bytes() const { return held; }

    // Nothing is stored, in the run or beyond a gap.
    bool empty() const { return ready.empty() && early.empty(); }

    void clear() {
        ready.clear();
        early.clear();
        if (meter && held > 0)
            meter->removed(held);
        held = 0;
    }

    // Frames beyond a gap, by id.
    const std::map<std::uint32_t, wire::Packet>& framesBeyondGap() const { return early; }
    // An empty store taken over from another process: the id the local
    // server waits for.
    void restart(std::uint32_t next) {
        assert(ready.empty() && early.empty());
        first = next;
    }

  private:
    std::uint32_t first;
    Fifo<wire::Packet> ready;
    std::map<std::uint32_t, wire::Packet> early;
    std::size_t held = 0;
    StoreMeter* meter;
};
