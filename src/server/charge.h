// What one session or link holds: every byte of its stores, its write queue
// and its read buffer, charged to the memory budget under the client that
// holds it. The budget keeps the charges of each client in order, so that it
// finds the client holding the most and that client's largest holder without
// looking at the others.
//
// A charge changes on the strand, with no lock: its record in the budget's
// index is the strand's. A holder destroyed on another thread leaves its
// record to the strand to take out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Budget;
class Proxy;
class Session;
struct BudgetEntry;

// Whom memory is charged to: the verified certificate name when there is
// one, else the client's address from the PROXY header (IpEndpoint::budgetKey:
// an IPv6 client by its /64).
struct ClientId {
    std::string identity;
    std::array<std::uint8_t, 16> address{};
};

class Charge {
  public:
    // Charged against this budget.
    explicit Charge(Budget& budget) : budget(budget) {}
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Enters the budget's index under client, with the holder the budget
    // ends when it must. Again with another client (a link once its PROXY
    // header names it): what is held moves to that client.
    void open(const ClientId& client, std::weak_ptr<Session> session);
    void open(const ClientId& client, std::weak_ptr<Proxy> link);

    // Nothing is counted before open or after retire.
    void add(std::size_t n);
    void remove(std::size_t n);
    // Charges a buffer's capacity: charged is what was charged for it so far.
    void track(std::size_t& charged, std::size_t now) {
        if (now > charged)
            add(now - charged);
        else if (now < charged)
            remove(charged - now);
        charged = now;
    }
    // The holder has ended: what it held is given back, later changes are
    // not counted and the budget no longer chooses it.
    void retire();

    std::size_t bytes() const;

  private:
    Budget& budget;
    BudgetEntry* entry = nullptr;
};
