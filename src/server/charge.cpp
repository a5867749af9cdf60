/*
 * Passes one holder's byte counts to the global budget through an entry pointer that is null
 * before open and after retire, when changes count nothing.
 */
#include "charge.h"
#include "budget.h"

#include <utility>

Charge::~Charge() {
    retire();
}

void Charge::open(const ClientId& client, std::weak_ptr<Session> holder) {
    g_budget.open(entry, client, std::move(holder), {});
}

void Charge::open(const ClientId& client, std::weak_ptr<Proxy> holder) {
    g_budget.open(entry, client, {}, std::move(holder));
}

void Charge::add(std::size_t n) {
    if (entry && n > 0)
        g_budget.add(*entry, n);
}

void Charge::remove(std::size_t n) {
    if (entry && n > 0)
        g_budget.remove(*entry, n);
}

void Charge::retire() {
    // Cleared as it is handed over, so the destructor releases nothing twice.
    if (entry)
        g_budget.release(std::exchange(entry, nullptr));
}

std::size_t Charge::bytes() const {
    return entry ? entry->held : 0;
}
