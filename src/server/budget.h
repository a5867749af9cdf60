// The process-wide memory budget: every byte that sessions and links hold
// (stores, write queues, read buffers) is charged here, under the client
// that holds it. Past the budget new links and sessions are refused, and
// holders are ended until the total is back under it: the largest holder of
// the client holding the most first, whether it has a live link or not.
#pragma once

#include "charge.h"

#include <boost/asio/io_context_strand.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct BudgetAccount;

// The budget's record of one charge: what its holder holds, its place in its
// client's order, and the holder to end.
struct BudgetEntry {
    BudgetAccount* account = nullptr;
    std::size_t slot = 0; // in its account's order
    std::size_t held = 0;
    std::weak_ptr<Session> session;
    std::weak_ptr<Proxy> link;
};

// The charges of one client, the largest first (a heap), and their sum.
struct BudgetAccount {
    ClientId client;
    std::size_t bytes = 0;
    std::size_t slot = 0; // in the budget's order of clients
    std::vector<BudgetEntry*> holders;
};

class Budget {
  public:
    // A byte count with an optional K, M or G suffix (powers of 1024); false
    // when text is not one, or is zero.
    static bool parseBytes(const std::string& text, std::size_t& bytes);
    // The memory the process may use: its cgroup's limit when it has one,
    // else the machine's physical memory; 0 when neither can be read.
    static std::size_t availableMemory();

    // Enforcement runs on strand, after the handler that went over; so do
    // all changes of charges. Detached again (nullptr) once the strand's
    // threads have stopped.
    void attach(boost::asio::io_context::strand* strand);
    void setLimit(std::size_t bytes) { cap = bytes; }
    std::size_t limit() const { return cap; }
    std::size_t held() const { return total.load(std::memory_order_relaxed); }
    // New sessions are refused from seven eighths of the budget on, so that
    // the sessions already open keep some room before any is ended.
    bool admitsSessions() const { return held() < cap - cap / 8; }
    // New links are refused at the budget itself: a client whose session
    // holds its share may still bring a link back to it.
    bool admitsLinks() const { return held() < cap; }

  private:
    friend class Charge;
    struct ClientOrder {
        bool operator()(const ClientId& a, const ClientId& b) const {
            return a.address != b.address ? a.address < b.address : a.identity < b.identity;
        }
    };

    // Charge's side, on the strand. release may run on any thread (a
    // holder's destructor): off the strand it leaves the entry to the strand.
    void open(BudgetEntry*& entry, const ClientId& client, std::weak_ptr<Session> session,
              std::weak_ptr<Proxy> link);
    void add(BudgetEntry& entry, std::size_t n);
    void remove(BudgetEntry& entry, std::size_t n);
    void release(BudgetEntry* entry);

    template <class T, class Size>
    static void place(std::vector<T*>& heap, std::size_t i, Size size);
    template <class T, class Size> static void push(std::vector<T*>& heap, T* item, Size size);
    template <class T, class Size>
    static void erase(std::vector<T*>& heap, std::size_t i, Size size);
    void join(BudgetEntry& entry, BudgetAccount& account);
    void leave(BudgetEntry& entry);
    void drop(BudgetEntry* entry);
    BudgetEntry* largest() const;
    void enforce();

    // Written on the strand only; read for admission there too.
    std::atomic<std::size_t> total{0};
    std::map<ClientId, BudgetAccount, ClientOrder> accounts;
    std::vector<BudgetAccount*> clients; // a heap, the account holding most first
    std::size_t cap = static_cast<std::size_t>(-1);
    boost::asio::io_context::strand* strand = nullptr;
    bool enforcing = false;
};
