#include "kel/fabric/replaced_scans.hpp"

#include <algorithm>

#include "kel/fabric/scan_queues.hpp"

namespace kel {

namespace {

const Value kStart("detector_scan_start");
const Value kCollect("detector_scan_collect");
const Value kStop("detector_scan_stop");

const Value& type_of(const Value& record) {
    static const Value none;
    return record.is_map() ? record.get("type") : none;
}

const Value& scan_of(const Value& record) {
    static const Value none;
    return record.is_map() ? record.get("scan_id") : none;
}

}  // namespace

ReplacedScans::ReplacedScans(std::string owner, logging::Logger& log) : owner_(std::move(owner)), log_(&log) {}

ReplacedScans::~ReplacedScans() {
    try {
        report();
    } catch (...) {  // a log handler that fails: nothing more to say
    }
}

bool ReplacedScans::admit(const Value& record) {
    const Value& type = type_of(record);
    if (type == kStart) {
        started(record);
        return true;
    }
    if (drops(record)) return false;
    if (type == kStop && any_started_ && same_scan_id(scan_of(record), current_)) report();
    return true;
}

void ReplacedScans::started(const Value& record) {
    report();
    const Value& scan_id = scan_of(record);
    if (any_started_ && !current_.is_null() && !same_scan_id(current_, scan_id)) {
        std::erase_if(replaced_, [&](const Replaced& r) { return same_scan_id(r.scan_id, current_); });
        replaced_.push_back(Replaced{current_, scan_id, 0});
        if (replaced_.size() > kKeptReplaced) replaced_.pop_front();
    }
    std::erase_if(replaced_, [&](const Replaced& r) { return same_scan_id(r.scan_id, scan_id); });
    current_ = scan_id;
    any_started_ = true;
}

bool ReplacedScans::drops(const Value& record) {
    const Value& type = type_of(record);
    if (type != kCollect && type != kStop) return false;
    const Value& scan_id = scan_of(record);
    if (scan_id.is_null()) return false;
    Replaced* r = find(scan_id);
    if (!r) return false;
    ++r->dropped;
    if (type == kStop) report(*r);
    return true;
}

bool ReplacedScans::left(const Value& scan_id) const {
    return std::any_of(replaced_.begin(), replaced_.end(), [&](const Replaced& r) { return same_scan_id(r.scan_id, scan_id); });
}

ReplacedScans::Replaced* ReplacedScans::find(const Value& scan_id) {
    if (scan_id.is_null()) return nullptr;
    for (Replaced& r : replaced_)
        if (same_scan_id(r.scan_id, scan_id)) return &r;
    return nullptr;
}

void ReplacedScans::report() {
    for (Replaced& r : replaced_) report(r);
}

void ReplacedScans::report(Replaced& r) {
    if (r.dropped == 0) return;
    const std::uint64_t n = r.dropped;
    r.dropped = 0;
    log_->warning(owner_ + ": scan " + repr(r.scan_id) + " was replaced by the start of scan " + repr(r.by) + ": " +
                  std::to_string(n) + (n == 1 ? " record" : " records") +
                  " of it that came after were dropped, none mixed into a newer scan");
}

}  // namespace kel
