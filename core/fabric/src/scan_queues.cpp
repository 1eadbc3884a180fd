#include "kel/fabric/scan_queues.hpp"

#include <algorithm>

namespace kel {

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
