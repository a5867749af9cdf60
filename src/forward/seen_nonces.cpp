#include "seen_nonces.h"

#include "bounds.h"

namespace tools {

bool SeenNonces::firstUse(std::uint64_t nonce) {
    const auto now = Clock::now();
    while (!order.empty() && (order.size() >= bounds::kNoncesKept ||
                              now - order.front().first > bounds::kNonceKeep)) {
        seen.erase(order.front().second);
        order.pop_front();
    }
    if (!seen.insert(nonce).second)
        return false;
    order.emplace_back(now, nonce);
    return true;
}

} // namespace tools
