// Downstream frames the client has not acknowledged yet, by id. Ids are
// handed out consecutively and acknowledged from the oldest on, so the store
// is a queue indexed from the id of its first frame: no node, no search.
#pragma once

#include "fifo.h"
#include "wire.h"

#include <algorithm>
#include <cstdint>

class UnackedStore {
  public:
    // Stores the frame of the next id (one past the last stored).
    void push(wire::Packet packet) { frames.push_back(std::move(packet)); }

    // Takes out every frame up to id, oldest first, calling taken on each.
    template <class Taken> void acknowledge(std::uint32_t id, Taken taken) {
        while (!frames.empty() && first <= id) {
            taken(frames.take());
            ++first;
        }
    }

    // Position of the first frame whose id is id or later.
    std::size_t indexOf(std::uint32_t id) const {
        return id <= first ? 0 : std::min<std::size_t>(id - first, frames.size());
    }
    std::uint32_t idAt(std::size_t index) const {
        return first + static_cast<std::uint32_t>(index);
    }
    const wire::Packet& at(std::size_t index) const { return frames[index]; }
    std::size_t size() const { return frames.size(); }
    bool empty() const { return frames.empty(); }

    // The id of the first frame, or of the next one when empty.
    std::uint32_t firstId() const { return first; }
    // An empty store taken over from another process.
    void restart(std::uint32_t id) {
        frames.clear();
        first = id;
    }

    // Drops every frame; ids go on where they were.
    void clear() {
        first += static_cast<std::uint32_t>(frames.size());
        frames.clear();
    }

  private:
    Fifo<wire::Packet> frames;
    std::uint32_t first = 1; // id of frames.front(), or of the next frame
};
