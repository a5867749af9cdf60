// A store's meter that charges what the store holds to its holder's Charge
// and, with a gauge, shows it there too: a session's two stores and a
// link's write queue are charged only through one of these.
#pragma once

#include "charge.h"
#include "store_meter.h"

#include <cstddef>

class ChargeMeter final : public StoreMeter {
  public:
    explicit ChargeMeter(Charge& charge, std::size_t* gauge = nullptr)
        : charge(charge), gauge(gauge) {}

    void added(std::size_t bytes) override {
        charge.add(bytes);
        if (gauge)
            *gauge += bytes;
    }
    void removed(std::size_t bytes) override {
        charge.remove(bytes);
        if (gauge)
            *gauge -= bytes;
    }

  private:
    Charge& charge;
    std::size_t* gauge;
};
