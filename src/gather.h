// The buffers of one gathered write: whole frames, at least one, then as many
// as fit a socket buffer, so that a burst of small frames leaves in one
// system call while a large frame still goes alone.
#pragma once

#include "wire.h"

#include <boost/asio/buffer.hpp>

#include <vector>

class Gather {
  public:
    // Adds packet unless the write is full; false when it was not added.
    bool add(const wire::Packet& packet) {
        if (!list.empty() && (list.size() == kFrames || bytes + packet->size() > kBytes))
            return false;
        list.push_back(boost::asio::buffer(packet->data(), packet->size()));
        bytes += packet->size();
        return true;
    }

    void clear() {
        list.clear();
        bytes = 0;
    }

    std::size_t size() const { return list.size(); }
    const std::vector<boost::asio::const_buffer>& buffers() const { return list; }

  private:
    static constexpr std::size_t kFrames = 1024;
    static constexpr std::size_t kBytes = 256 << 10;

    std::vector<boost::asio::const_buffer> list;
    std::size_t bytes = 0;
};
