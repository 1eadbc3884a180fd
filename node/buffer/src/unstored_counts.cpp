/*
 * Tracks, per scan, how many records failed to reach Redis and writes that number into the store.
 * A write that got no answer is held as unanswered until the scan's list length shows how many of
 * these writes landed; the length remembered from the last answered write is the base for that.
 * flush and of settle the held counts and add them to the scan's stored count, which is read once
 * per scan.
 */
#include "kel/buffer/unstored_counts.hpp"

#include <algorithm>

#include "kel/spool.hpp"

namespace kel::buffer {

namespace {
// How many scans' list lengths are kept: the scans being stored at once.
constexpr std::size_t kLengthsKept = 64;
}  // namespace

std::int64_t UnstoredCounts::before(const std::string& key, Held& held) {
    if (!held.before) held.before = kel_spool_unstored(key);
    return *held.before;
}

void UnstoredCounts::settle(Held& held, std::int64_t length, std::int64_t pushed) {
    if (held.unanswered == 0) return;
    std::int64_t applied = 0;
    // Example: base 10, three unanswered writes, then an answered write returns length 13: 13 - 1
    // - 10 = 2 applied, 1 lost. With no base, all three count as lost.
    if (held.base) applied = std::clamp<std::int64_t>(length - pushed - *held.base, 0, held.unanswered);
    held.lost += held.unanswered - applied;
    held.unanswered = 0;
    held.base.reset();
}

void UnstoredCounts::settle_from_list(const std::string& key, Held& held) {
    if (held.unanswered == 0) return;
    settle(held, held.base ? kel_spool_id_len(key) : 0, 0);
}

void UnstoredCounts::remember_length(const std::string& key, std::int64_t length) {
    auto [it, added] = lengths_.insert_or_assign(key, length);
    if (!added) return;
    length_order_.push_back(key);
    // The key that was remembered first goes first; an update keeps a key's place in the order.
    if (length_order_.size() > kLengthsKept) {
        lengths_.erase(length_order_.front());
        length_order_.pop_front();
    }
}

void UnstoredCounts::unanswered(const std::string& key) {
    Held& held = pending_[key];
    // Only the first unanswered write of a run takes the base; later ones must not move it.
    if (held.unanswered++ == 0) {
        const auto known = lengths_.find(key);
        if (known != lengths_.end()) held.base = known->second;
    }
    lengths_.erase(key);  // unknown until Redis answers again
    std::erase(length_order_, key);
}

void UnstoredCounts::stored(const std::string& key, std::int64_t length) {
    remember_length(key, length);
    const auto held = pending_.find(key);
    if (held != pending_.end()) settle(held->second, length, 1);
}

void UnstoredCounts::flush() {
    // An entry is erased only after its count was written. A throw leaves it held, already
    // settled, for the next flush.
    for (auto it = pending_.begin(); it != pending_.end(); it = pending_.erase(it)) {
        settle_from_list(it->first, it->second);
        kel_spool_set_unstored(it->first, before(it->first, it->second) + it->second.lost);
    }
}

std::int64_t UnstoredCounts::of(const Value& scan_id) {
    auto held = pending_.find(spool_key(scan_id));
    if (held == pending_.end()) return kel_spool_unstored(scan_id);
    settle_from_list(held->first, held->second);
    return before(held->first, held->second) + held->second.lost;
}

}  // namespace kel::buffer
