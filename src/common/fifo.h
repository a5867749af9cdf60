// A first-in first-out queue over one vector: free while empty, a pointer
// per element while in use. A session's two stores are empty or a few frames
// long nearly all the time, and a std::deque takes some 600 bytes even when
// empty (its map and a first block), a fair part of what an idle session
// costs. Elements go in at the back only; taking from the front moves a
// start index, and the space before it is reused once the queue empties, or
// moved over once it outgrows the live part, so each element is moved at most
// once on average.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <class T> class Fifo {
  public:
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }
    const T& front() const { return items[head]; }
    const T& operator[](std::size_t index) const { return items[head + index]; }
    const_iterator begin() const { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    const_iterator end() const { return items.end(); }

    void push_back(T item) { items.push_back(std::move(item)); }

    // Takes the first element out; it is destroyed at once (a frame's memory
    // goes back when its last holder lets go).
    T take() {
        T item = std::move(items[head]);
        items[head++] = T();
        if (head == items.size())
            clear();
        else if (head >= kCompactFrom && head * 2 >= items.size())
            compact();
        return item;
    }

    // Empties the queue; a large vector goes back, a small one is kept for
    // the next burst.
    void clear() {
        items.clear();
        head = 0;
        if (items.capacity() > kKept)
            std::vector<T>().swap(items);
    }

  private:
    static constexpr std::size_t kCompactFrom = 16;
    static constexpr std::size_t kKept = 64;

    void compact() {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }

    std::vector<T> items;
    std::size_t head = 0;
};
