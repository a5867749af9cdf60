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

Budget g_budget;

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

void Budget::attach(boost::asio::io_context::strand& strand) {
    this->strand = &strand;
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
const auto chargeSize = [](const Charge& charge) { return charge.bytes(); };
const auto accountSize = [](const BudgetAccount& account) { return account.bytes; };
} // namespace

void Budget::open(Charge& charge, const ClientId& client) {
    std::lock_guard<std::mutex> guard(lock);
    if (charge.retired)
        return;
    auto entry = accounts.find(client);
    if (entry == accounts.end()) {
        entry = accounts.emplace(client, BudgetAccount{client, 0, 0, {}}).first;
        push(clients, &entry->second, accountSize);
    }
    if (charge.account == &entry->second)
        return;
    leave(charge);
    join(charge, entry->second);
}

void Budget::join(Charge& charge, BudgetAccount& account) {
    charge.account = &account;
    push(account.holders, &charge, chargeSize);
    account.bytes += charge.held;
    place(clients, account.slot, accountSize);
}

// Takes the charge out of its account; an account left empty goes.
void Budget::leave(Charge& charge) {
    BudgetAccount* account = charge.account;
    if (!account)
        return;
    charge.account = nullptr;
    erase(account->holders, charge.slot, chargeSize);
    charge.slot = Charge::kNoSlot;
    account->bytes -= charge.held;
    if (account->holders.empty()) {
        erase(clients, account->slot, accountSize);
        const ClientId client = account->client;
        accounts.erase(client);
    } else {
        place(clients, account->slot, accountSize);
    }
}

void Budget::change(Charge& charge, std::size_t n, bool more) {
    std::size_t now = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (charge.retired)
            return;
        if (more) {
            charge.held += n;
            now = total.fetch_add(n, std::memory_order_relaxed) + n;
        } else {
            charge.held -= n;
            total.fetch_sub(n, std::memory_order_relaxed);
        }
        if (BudgetAccount* account = charge.account) {
            account->bytes = more ? account->bytes + n : account->bytes - n;
            place(account->holders, charge.slot, chargeSize);
            place(clients, account->slot, accountSize);
        }
    }
    // Enforcement runs after the handler that went over, on the strand that
    // all changes run on.
    if (now > cap && !enforcing && strand) {
        enforcing = true;
        boost::asio::post(*strand, [this] { enforce(); });
    }
}

void Budget::retire(Charge& charge) {
    std::lock_guard<std::mutex> guard(lock);
    retireLocked(charge);
}

void Budget::retireLocked(Charge& charge) {
    if (charge.retired)
        return;
    leave(charge);
    charge.retired = true;
    total.fetch_sub(charge.held, std::memory_order_relaxed);
    charge.held = 0;
}

// The largest holder of the client holding the most; none when nothing is
// held.
Charge* Budget::largest() const {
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
        Charge* next = nullptr;
        std::shared_ptr<Session> session;
        std::shared_ptr<Proxy> link;
        {
            std::lock_guard<std::mutex> guard(lock);
            next = largest();
            if (!next)
                break;
            session = next->session.lock();
            link = next->link.lock();
            if (!session && !link) {
                // Its destructor is under way on another thread and gives
                // back what it holds.
                retireLocked(*next);
                continue;
            }
        }
        if (session)
            session->evict();
        else
            link->evict();
        // Ending gives its charge back; a holder that had ended already is
        // not chosen again.
        next->retire();
    }
    enforcing = false;
}
