/*
 * Helpers over a scan's per-input queues: scan ids compared by value across integer, wide-integer
 * and real forms, queue sizes, whether a step can still form, and the merged or synthetic message
 * a step sends out.
 */
#include "kel/fabric/scan_queues.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kel {

namespace {
// Whether the double `d` holds exactly the integer `i`.
bool real_equals_int(double d, std::int64_t i) {
    // 2**63 is exact as a double, and a whole value in [-2**63, 2**63) converts to int64 without
    // overflow. Example: 3.0 matches 3, while trunc rejects 3.5.
    constexpr double two_63 = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < -two_63 || d >= two_63) return false;
    return static_cast<std::int64_t>(d) == i;
}

// Whether the double `d` holds exactly the wide integer `w`.
bool real_equals_wide(double d, const WideInt& w) {
    constexpr double two_63 = 9223372036854775808.0, two_64 = 18446744073709551616.0;
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    // A non-negative wide integer can only match a whole double in [2**63, 2**64), where the cast
    // to uint64 is defined.
    if (!w.negative()) return d >= two_63 && d < two_64 && static_cast<std::uint64_t>(d) == w.argument();
    // -1 - argument, from -2**64 to -2**63-1
    if (d < -two_64 || d >= -two_63) return false;
    // -2**64 cannot be negated into a uint64, so it is checked apart: -1 - UINT64_MAX.
    if (d == -two_64) return w.argument() == UINT64_MAX;
    // The value is -1 - argument, so argument = -d - 1.
    return static_cast<std::uint64_t>(-d) - 1 == w.argument();
}
}  // namespace

// A scan id sent as 5 and one sent as 5.0 name the same scan; pairs that are not mixed numbers
// fall back to Value equality.
bool same_scan_id(const Value& a, const Value& b) {
    if (a.is_int() && b.is_real()) return real_equals_int(b.as_real(), a.as_int());
    if (a.is_real() && b.is_int()) return real_equals_int(a.as_real(), b.as_int());
    if (a.is_wide_int() && b.is_real()) return real_equals_wide(b.as_real(), a.as_wide_int());
    if (a.is_real() && b.is_wide_int()) return real_equals_wide(a.as_real(), b.as_wide_int());
    if (a.is_real() && b.is_real()) return a.as_real() == b.as_real();  // NaN equals nothing
    return a == b;
}

std::size_t queued_bytes(const MessageQueue& queue) {
    std::size_t bytes = 0;
    for (const QueuedMessage& m : queue) bytes += m.bytes;
    return bytes;
}

// Returns 0 for a map with no queues.
std::size_t queue_calculate_min_len(const ScanQueues& streams) {
    bool first = true;
    std::size_t least = 0;
    for (const auto& [index, queue] : streams) {
        least = first ? queue.size() : std::min(least, queue.size());
        first = false;
    }
    return least;
}

bool cannot_step(const ScanQueues& streams) {
    // A stopped input with an empty queue will never give another message, so no further step can
    // include it.
    return std::any_of(streams.begin(), streams.end(), [](const auto& q) { return q.second.stopped && q.second.empty(); });
}

// An empty list counts as all stops.
bool are_all_tasks_stop_type(const std::vector<Value>& tasks) {
    static const Value stop("detector_scan_stop");
    for (const Value& task : tasks)
        if (!(task.get("type") == stop)) return false;
    return true;
}

// Keys set by later tasks overwrite those of earlier ones, tasks that are not maps add nothing,
// and `tasks` is left empty.
Value merge_tasks(std::vector<Value>&& tasks) {
    Map merged;
    for (Value& task : tasks) {
        if (!task.is_map()) continue;
        for (auto& [key, value] : task.as_map()) merged.set(key, std::move(value));
    }
    tasks.clear();
    return Value(std::move(merged));
}

Value synthetic_stop(const Value& scan_id, const Value& scan_type) {
    Map stop;
    stop.set("type", "detector_scan_stop");
    stop.set("scan_id", scan_id);
    stop.set("scan_type", scan_type);
    return Value(std::move(stop));
}

}  // namespace kel
