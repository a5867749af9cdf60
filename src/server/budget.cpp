#include "budget.h"
#include "bounds.h"
#include "server.h"

#include <boost/asio/post.hpp>

#include <cctype>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

bool Budget::parseBytes(const std::string& text, std::size_t& bytes) {
    std::size_t i = 0, value = 0;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const std::size_t digit = static_cast<std::size_t>(text[i] - '0');
        if (value > (kMax - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (i == 0)
        return false;
    unsigned shift = 0;
    if (i < text.size()) {
        switch (std::toupper(static_cast<unsigned char>(text[i]))) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            return false;
        }
        if (++i != text.size())
            return false;
    }
    if (value == 0 || value > (kMax >> shift))
        return false;
    bytes = value << shift;
    return true;
}

namespace {

// The first number in a file, 0 when there is none ("max" in a cgroup's
// memory.max means no limit).
std::size_t readNumber(const std::string& path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value))
        return 0;
    return static_cast<std::size_t>(value);
}

// The memory limit of the cgroup this process is in, 0 when it has none.
std::size_t cgroupLimit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        // "0::/path" for cgroup v2, "N:memory:/path" for v1's memory controller.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::size_t limit = 0;
        if (controllers.empty())
            limit = readNumber("/sys/fs/cgroup" + path + "/memory.max");
        else if (controllers.find("memory") != std::string::npos)
            limit = readNumber("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
        // v1 reports "no limit" as a number near 2^63.
        if (limit > 0 && limit < (std::size_t(1) << 62))
            return limit;
    }
    return 0;
}

} // namespace

std::size_t Budget::availableMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * pageSize : 0;
    const std::size_t limit = cgroupLimit();
    if (limit > 0 && (physical == 0 || limit < physical))
        return limit;
    return physical;
}

void Budget::attach(boost::asio::io_context::strand* strand) {
    this->strand = strand;
}

// A heap of pointers, the largest first, each element knowing its place
// (slot). Moving one element costs at most a comparison per level.
template <class T, class Size> void Budget::place(std::vector<T*>& heap, std::size_t i, Size size) {
    T* item = heap[i];
    while (i > 0 && size(*heap[(i - 1) / 2]) < size(*item)) {
        heap[i] = heap[(i - 1) / 2];
        heap[i]->slot = i;
        i = (i - 1) / 2;
    }
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= heap.size())
            break;
        if (child + 1 < heap.size() && size(*heap[child]) < size(*heap[child + 1]))
            ++child;
        if (!(size(*item) < size(*heap[child])))
            break;
        heap[i] = heap[child];
        heap[i]->slot = i;
        i = child;
    }
    heap[i] = item;
    item->slot = i;
}

template <class T, class Size> void Budget::push(std::vector<T*>& heap, T* item, Size size) {
    heap.push_back(item);
    place(heap, heap.size() - 1, size);
}

template <class T, class Size> void Budget::erase(std::vector<T*>& heap, std::size_t i, Size size) {
    T* last = heap.back();
    heap.pop_back();
    if (i < heap.size()) {
        heap[i] = last;
        place(heap, i, size);
    }
}

namespace {
const auto entrySize = [](const BudgetEntry& entry) { return entry.held; };
const auto accountSize = [](const BudgetAccount& account) { return account.bytes; };
} // namespace

void Budget::open(BudgetEntry*& entry, const ClientId& client, std::weak_ptr<Session> session,
                  std::weak_ptr<Proxy> link) {
    if (!entry)
        entry = new BudgetEntry();
    entry->session = std::move(session);
    entry->link = std::move(link);
    auto account = accounts.find(client);
    if (account == accounts.end()) {
        account = accounts.emplace(client, BudgetAccount{client, 0, 0, {}}).first;
        push(clients, &account->second, accountSize);
    }
    if (entry->account == &account->second)
        return;
    leave(*entry);
    join(*entry, account->second);
}

void Budget::join(BudgetEntry& entry, BudgetAccount& account) {
    entry.account = &account;
    push(account.holders, &entry, entrySize);
    account.bytes += entry.held;
    place(clients, account.slot, accountSize);
}

// Takes the entry out of its account; an account left empty goes.
void Budget::leave(BudgetEntry& entry) {
    BudgetAccount* account = entry.account;
    if (!account)
        return;
    entry.account = nullptr;
    erase(account->holders, entry.slot, entrySize);
    account->bytes -= entry.held;
    if (account->holders.empty()) {
        erase(clients, account->slot, accountSize);
        const ClientId client = account->client;
        accounts.erase(client);
    } else {
        place(clients, account->slot, accountSize);
    }
}

// A change moves the entry within its account and the account among the
// others: a few comparisons, no lock (the strand orders them).
void Budget::add(BudgetEntry& entry, std::size_t n) {
    entry.held += n;
    const std::size_t now = total.load(std::memory_order_relaxed) + n;
    total.store(now, std::memory_order_relaxed);
    if (BudgetAccount* account = entry.account) {
        account->bytes += n;
        place(account->holders, entry.slot, entrySize);
        place(clients, account->slot, accountSize);
    }
    // Enforcement runs after the handler that went over.
    if (now > cap && !enforcing && strand) {
        enforcing = true;
        boost::asio::post(*strand, [this] { enforce(); });
    }
}

void Budget::remove(BudgetEntry& entry, std::size_t n) {
    entry.held -= n;
    total.store(total.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    if (BudgetAccount* account = entry.account) {
        account->bytes -= n;
        place(account->holders, entry.slot, entrySize);
        place(clients, account->slot, accountSize);
    }
}

// A holder destroyed off the strand (while its handlers or the strand's
// threads are being torn down) must not touch the index the strand works
// on: the strand takes its entry out.
void Budget::release(BudgetEntry* entry) {
    if (strand && !strand->running_in_this_thread())
        boost::asio::post(*strand, [this, entry] { drop(entry); });
    else
        drop(entry);
}

void Budget::drop(BudgetEntry* entry) {
    leave(*entry);
    total.store(total.load(std::memory_order_relaxed) - entry->held, std::memory_order_relaxed);
    delete entry;
}

// The largest holder of the client holding the most; none when nothing is
// held.
BudgetEntry* Budget::largest() const {
    if (clients.empty() || clients.front()->bytes == 0)
        return nullptr;
    return clients.front()->holders.front();
}

// Runs on the strand, so no holder changes while it chooses. Each choice
// looks at the top of two heaps. Ending a holder costs system calls (its
// socket closes), so a turn ends a batch and gives the strand to what waits
// behind it (a read that went over by megabytes may end a thousand small
// sessions) before it goes on.
void Budget::enforce() {
    for (std::size_t ended = 0; held() > cap; ++ended) {
        if (ended == bounds::kEvictionBatch) {
            boost::asio::post(*strand, [this] { enforce(); });
            return;
        }
        BudgetEntry* next = largest();
        if (!next)
            break;
        const auto session = next->session.lock();
        const auto link = next->link.lock();
        if (session)
            session->evict();
        else if (link)
            link->evict();
        // Ending a holder retires its charge, which takes its entry out. One
        // that was ending already (destroyed on another thread, its entry
        // on its way out) must not be chosen again.
        if (largest() == next) {
            leave(*next);
            total.store(total.load(std::memory_order_relaxed) - next->held,
                        std::memory_order_relaxed);
            next->held = 0;
        }
    }
    enforcing = false;
}
