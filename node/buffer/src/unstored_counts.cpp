#include "kel/buffer/unstored_counts.hpp"

#include "kel/spool.hpp"

namespace kel::buffer {

std::int64_t UnstoredCounts::before(const std::string& key, Held& held) {
    if (!held.before) held.before = kel_spool_unstored(key);
    return *held.before;
}

void UnstoredCounts::flush() {
    for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it))
        kel_spool_set_unstored(it->first, before(it->first, it->second) + it->second.lost);
}

std::int64_t UnstoredCounts::of(const Value& scan_id) {
    auto held = pending_.find(spool_key(scan_id));
    if (held == pending_.end()) return kel_spool_unstored(scan_id);
    return before(held->first, held->second) + held->second.lost;
}

}  // namespace kel::buffer
