/*
 * Ties a holder's byte count to g_budget: opening puts it in a client's account, add and remove
 * adjust it, and destruction retires it, giving back what is still held.
 */
#include "charge.h"
#include "budget.h"

#include <utility>

Charge::~Charge() {
    retire();
}

void Charge::open(const ClientId& client, std::weak_ptr<Session> holder) {
    session = std::move(holder);
    g_budget.open(*this, client);
}

void Charge::open(const ClientId& client, std::weak_ptr<Proxy> holder) {
    link = std::move(holder);
    g_budget.open(*this, client);
}

void Charge::add(std::size_t n) {
    if (n > 0)
        g_budget.change(*this, n, true);
}

void Charge::remove(std::size_t n) {
    if (n > 0)
        g_budget.change(*this, n, false);
}

void Charge::retire() {
    g_budget.retire(*this);
}
