// Frames sent and not acknowledged yet, by id: a braid session's downstream
// frames, a braid-connect session's upstream ones. Ids are handed out
// consecutively and acknowledged cumulatively from the oldest on, so the
// store is a queue indexed from the id of its first frame: no node, no
// search. Ids never wrap (a session ends before it would hand out the id
// after wire::kLastDataId), so they compare as plain numbers.
//
// The store counts what it holds as bounds::cost of each frame, against the
// limit it is made with: its owner stops reading what fills it once it is
// full (its high mark), and reads on once acknowledgements bring it below
// half the limit (its low mark). Its meter, when it has one, hears of every
// byte as it comes and goes.
#pragma once

#include "bounds.h"
#include "fifo.h"
#include "frames.h"
#include "store_meter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

class UnackedStore {
  public:
    explicit UnackedStore(std::size_t limit, StoreMeter* meter = nullptr)
        : limit(limit), meter(meter) {}
    UnackedStore(const UnackedStore&) = delete;
    UnackedStore& operator=(const UnackedStore&) = delete;

    // Stores the frame of the next id (one past the last stored).
    void push(wire::Packet packet) {
        const std::size_t cost = bounds::cost(packet);
        held += cost;
        frames.push_back(std::move(packet));
        if (meter)
            meter->added(cost);
    }

    // Drops every frame up to id, oldest first: none when id lies below the
    // first, all when it lies beyond the last. Returns the bytes they held.
    std::size_t acknowledge(std::uint32_t id) {
        std::size_t dropped = 0;
        while (!frames.empty() && first <= id) {
            dropped += bounds::cost(frames.front());
            frames.take();
            ++first;
        }
        held -= dropped;
        if (meter && dropped > 0)
            meter->removed(dropped);
        return dropped;
    }

    // Calls visit(id, frame) on each stored frame of id or later, in id
    // order, for as long as it returns true. False when visit stopped it.
    template <class Visit> bool walkFrom(std::uint32_t id, Visit&& visit) const {
        for (std::size_t i = indexOf(id); i < frames.size(); ++i)
            if (!visit(first + static_cast<std::uint32_t>(i), frames[i]))
                return false;
        return true;
    }

    std::size_t size() const { return frames.size(); }
    bool empty() const { return frames.empty(); }
    // What the frames cost: bounds::cost of each.
    std::size_t bytes() const { return held; }
    // At or beyond the limit: what fills the store is not read.
    bool isFull() const { return held >= limit; }
    // Below half the limit: reading may go on.
    bool isBelowHalf() const { return held < limit / 2; }

    // The id of the first frame, or of the next one when empty.
    std::uint32_t firstId() const { return first; }
    // An empty store taken over from another process.
    void restart(std::uint32_t id) {
        clear();
        first = id;
    }

    // Drops every frame; ids go on where they were.
    void clear() {
        first += static_cast<std::uint32_t>(frames.size());
        frames.clear();
        if (meter && held > 0)
            meter->removed(held);
        held = 0;
    }

  private:
    // Position of the first frame whose id is id or later.
    std::size_t indexOf(std::uint32_t id) const {
        return id <= first ? 0 : std::min<std::size_t>(id - first, frames.size());
    }

    Fifo<wire::Packet> frames;
    std::uint32_t first = 1; // id of frames.front(), or of the next frame
    std::size_t held = 0;
    std::size_t limit;
    StoreMeter* meter;
};
