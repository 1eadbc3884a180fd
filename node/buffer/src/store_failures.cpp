/*
 * Keeps a run of Redis store failures from flooding the log. While failures go on, at most one
 * line is written per interval, and the failures in between are counted and named in the next
 * line. The first success after failures writes one warning with how many records were lost or
 * left unanswered, then starts afresh. finish reports what is still unreported when the node ends.
 */
#include "kel/buffer/store_failures.hpp"

namespace kel::buffer {

namespace {
std::string id_text(const Value& scan_id) { return scan_id.is_text() ? scan_id.as_text() : repr(scan_id); }
}  // namespace

StoreFailures::StoreFailures(std::string name, logging::Logger& log, Clock::duration interval,
                             std::function<Clock::time_point()> now)
    : name_(std::move(name)), log_(log), interval_(interval), now_(std::move(now)) {}

void StoreFailures::failed(const std::string& kind, const Value& scan_id, const SpoolError& error, bool record_lost) {
    // A failure that neither lost the record nor may have applied it is only logged, never
    // counted.
    if (record_lost) ++lost_;
    else if (error.maybe_applied) ++unanswered_;
    const Clock::time_point t = now_();
    // With a 10 s interval, failures at 0, 3 and 11 s give two lines, and the second ends in "(1
    // more failures since the last report)".
    if (failing_ && t - last_line_ < interval_) {
        ++unreported_;
        return;
    }
    std::string line = name_ + ": " + kind + " of scan " + id_text(scan_id) +
                       (record_lost ? " not stored: " : " failed: ") + error.what();
    if (unreported_ > 0) line += " (" + std::to_string(unreported_) + " more failures since the last report)";
    log_.error(line);
    failing_ = true;
    last_line_ = t;
    unreported_ = 0;
}

std::string StoreFailures::counts() const {
    std::string text = std::to_string(lost_) + (lost_ == 1 ? " record was" : " records were") + " not stored while it failed";
    if (unanswered_ > 0) {
        text += "; " + std::to_string(unanswered_) + (unanswered_ == 1 ? " record" : " records") +
                " sent without an answer may have been stored (their scans' counts of missing records tell)";
    }
    return text;
}

void StoreFailures::succeeded() {
    if (!failing_) return;
    log_.warning(name_ + ": Redis answers again; " + counts());
    failing_ = false;
    lost_ = 0;
    unanswered_ = 0;
    unreported_ = 0;
}

void StoreFailures::finish() {
    // Nothing is written when the last failure was already reported.
    if (!failing_ || unreported_ == 0) return;
    log_.error(name_ + ": the node ends while Redis fails, " + std::to_string(unreported_) +
               (unreported_ == 1 ? " failure" : " failures") + " since the last report: " + counts());
    unreported_ = 0;
}

}  // namespace kel::buffer
