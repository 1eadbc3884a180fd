#include "kel/buffer/unstored_counts.hpp"

#include "kel/spool.hpp"

namespace kel::buffer {

void UnstoredCounts::flush() {
    for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) kel_spool_add_unstored(it->first, it->second);
}

std::int64_t UnstoredCounts::of(const Value& scan_id) const {
    auto held = pending_.find(spool_key(scan_id));
    return kel_spool_unstored(scan_id) + (held == pending_.end() ? 0 : held->second);
}

}  // namespace kel::buffer
