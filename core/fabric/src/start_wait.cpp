/*
 * Counts the records discarded while an input is read alone until a detector_scan_start, grouped
 * by scan id and then by message type, and tells one warning per scan. Only kKeptScans scans get
 * their own entry. Any later scan shares a single "others" entry, so the list holds at most
 * kKeptScans + 1 entries. Types keep the order they were first seen in, and tell prints them in
 * that order.
 */
#include "kel/fabric/start_wait.hpp"

#include <algorithm>

#include "kel/fabric/scan_queues.hpp"

namespace kel {

namespace {

const std::string kUnreadable = "unreadable message";

}  // namespace

std::string StartWait::scan_text(const Value& scan_id) {
    // A null id stands for records without a scan id, and also for unreadable ones.
    return scan_id.is_null() ? std::string("no scan") : "scan " + repr(scan_id);
}

StartWait::Scan& StartWait::scan_of(const Value& scan_id) {
    auto it = std::find_if(scans_.begin(), scans_.end(),
                           [&](const Scan& s) { return !s.others && same_scan_id(s.scan_id, scan_id); });
    if (it != scans_.end()) return *it;
    if (scans_.size() < kKeptScans) return scans_.emplace_back(Scan{scan_id, false, {}});
    auto others = std::find_if(scans_.begin(), scans_.end(), [](const Scan& s) { return s.others; });
    if (others != scans_.end()) return *others;
    // Made at most once: once it exists, the find above returns it.
    return scans_.emplace_back(Scan{Value(), true, {}});
}

void StartWait::count(Scan& scan, const std::string& type) {
    auto it = std::find_if(scan.types.begin(), scan.types.end(), [&](const auto& t) { return t.first == type; });
    if (it != scan.types.end()) {
        ++it->second;
    } else {
        scan.types.emplace_back(type, 1);
    }
}

void StartWait::discard(const Value& record) {
    // A record that is not a map counts under a null scan id, with repr of a null type.
    const Value type = record.is_map() ? record.get("type") : Value();
    count(scan_of(record.is_map() ? record.get("scan_id") : Value()), type.is_text() ? type.as_text() : repr(type));
}

void StartWait::unreadable() { count(scan_of(Value()), kUnreadable); }

std::uint64_t StartWait::discarded() const {
    std::uint64_t n = 0;
    for (const Scan& s : scans_)
        for (const auto& [type, count] : s.types) n += count;
    return n;
}

std::vector<std::pair<std::string, std::uint64_t>> StartWait::of_scan(const Value& scan_id) const {
    for (const Scan& s : scans_)
        if (!s.others && same_scan_id(s.scan_id, scan_id)) return s.types;
    return {};
}

void StartWait::tell(logging::Logger& log, const std::string& owner, const std::string& why) const {
    const std::string end = end_ ? "the start of " + scan_text(*end_) + " ended the wait"
                                 : "the merger stopped before a start came";
    for (const Scan& s : scans_) {
        std::string counts;
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < s.types.size(); ++k) {
            const auto& [type, count] = s.types[k];
            total += count;
            // Joins the counts as "2 start, 1 data and 3 stop": a comma between items and "and"
            // before the last.
            counts += (k == 0 ? "" : k + 1 == s.types.size() ? " and " : ", ") + std::to_string(count) + " " + type;
        }
        // Skips entries whose counts add up to zero.
        if (total == 0) continue;
        log.warning(owner + ": " + (s.others ? std::string("other scans") : scan_text(s.scan_id)) + ": " + counts +
                    (total == 1 ? " was" : " were") +
                    " discarded while the input was read alone until a detector_scan_start, after " + why + "; " +
                    end);
    }
}

}  // namespace kel
