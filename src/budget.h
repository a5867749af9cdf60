// The process-wide memory budget: every byte that the stores of all sessions
// and links hold is counted here. Past the budget new sessions are refused,
// and the holders of the most are ended until the total is back under it:
// sessions without a live link first, then whichever session or link holds
// the most.
#pragma once

#include <boost/asio/io_context_strand.hpp>

#include <atomic>
#include <cstddef>
#include <string>

class Budget {
  public:
    // A byte count with an optional K, M or G suffix (powers of 1024); false
    // when text is not one, or is zero.
    static bool parseBytes(const std::string& text, std::size_t& bytes);
    // The memory the process may use: its cgroup's limit when it has one,
    // else the machine's physical memory; 0 when neither can be read.
    static std::size_t availableMemory();

    // Enforcement runs on strand, after the handler that went over.
    void attach(boost::asio::io_context::strand& strand);
    void setLimit(std::size_t bytes) { cap = bytes; }
    std::size_t limit() const { return cap; }
    std::size_t held() const { return total.load(std::memory_order_relaxed); }
    // New sessions are refused from seven eighths of the budget on, so that
    // the sessions already open keep some room before any is ended.
    bool admitsSessions() const { return held() < cap - cap / 8; }

    void add(std::size_t bytes);
    // May run on any thread (destructors give back what they held).
    void remove(std::size_t bytes) { total.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    void enforce();

    std::atomic<std::size_t> total{0};
    std::size_t cap = static_cast<std::size_t>(-1);
    boost::asio::io_context::strand* strand = nullptr;
    bool enforcing = false;
};

extern Budget g_budget;
