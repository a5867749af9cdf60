// What watches a store's bytes: a store that is given a meter tells it of
// every byte it takes in and lets go of, as it happens, so that what is
// charged for the store and shown of it can never drift from what it holds.
// A store without one (braid-connect's) pays a test per change.
#pragma once

#include <cstddef>

class StoreMeter {
  public:
    virtual void added(std::size_t bytes) = 0;
    virtual void removed(std::size_t bytes) = 0;

  protected:
    ~StoreMeter() = default;
};
