#include "kel/fabric/scan_queues.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kel {

namespace {
// Whether the double `d` holds exactly the integer `i`.
bool real_equals_int(double d, std::int64_t i) {
    constexpr double two_63 = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < -two_63 || d >= two_63) return false;
    return static_cast<std::int64_t>(d) == i;
}
}  // namespace

bool same_scan_id(const Value& a, const Value& b) {
    if (a.is_int() && b.is_real()) return real_equals_int(b.as_real(), a.as_int());
    if (a.is_real() && b.is_int()) return real_equals_int(a.as_real(), b.as_int());
    if (a.is_real() && b.is_real()) return a.as_real() == b.as_real();  // NaN equals nothing
    return a == b;
}

std::size_t queued_bytes(const MessageQueue& queue) {
    std::size_t bytes = 0;
    for (const QueuedMessage& m : queue) bytes += m.bytes;
    return bytes;
}

std::size_t queue_calculate_min_len(const ScanQueues& streams) {
    bool first = true;
    std::size_t least = 0;
    for (const auto& [index, queue] : streams) {
        least = first ? queue.size() : std::min(least, queue.size());
        first = false;
    }
    return least;
}

bool are_all_tasks_stop_type(const std::vector<Value>& tasks) {
    static const Value stop("detector_scan_stop");
    for (const Value& task : tasks)
        if (!(task.get("type") == stop)) return false;
    return true;
}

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
