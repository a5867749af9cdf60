/*
 * Forwards a holder's changes to the budget, with the entry pointer alone deciding whether they
 * count: while null, they are dropped.
 */
#include "charge.h"
#include "budget.h"

#include <utility>

Charge::~Charge() {
    retire();
}

void Charge::open(const ClientId& client, std::weak_ptr<Session> holder) {
    budget.open(entry, client, std::move(holder), {});
}

void Charge::open(const ClientId& client, std::weak_ptr<Proxy> holder) {
    budget.open(entry, client, {}, std::move(holder));
}

void Charge::add(std::size_t n) {
    if (entry && n > 0)
        budget.add(*entry, n);
}

void Charge::remove(std::size_t n) {
    if (entry && n > 0)
        budget.remove(*entry, n);
}

void Charge::retire() {
    // The pointer is cleared before release runs, so the destructor after an explicit retire
    // releases nothing twice.
    if (entry)
        budget.release(std::exchange(entry, nullptr));
}

std::size_t Charge::bytes() const {
    return entry ? entry->held : 0;
}
