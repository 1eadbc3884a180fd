#pragma once
// StartWait: what a cycle merger's input discarded while it was read alone
// until its next detector_scan_start (read_until_start), told in one WARNING
// per scan: the input, the scan, how many messages of each type, why the
// input was read alone and what ended the wait.
//
// The message that sent the input there (one of a scan without an open
// entry, or one naming no scan) is discarded too and counted with its scan.
// Messages that could not be read (printed as they came) count under "no
// scan". At most kKeptScans scans are told by name; the messages of any
// further ones count together as those of "other scans".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class StartWait {
public:
    static constexpr std::size_t kKeptScans = 64;

    // A record the wait discarded (its `scan_id` and `type`).
    void discard(const Value& record);
    // A message the wait could not read.
    void unreadable();
    // The start that ended the wait.
    void ended_by(const Value& start) { end_ = start.is_map() ? start.get("scan_id") : Value(); }
    // Whether a start ended the wait (not the merger's stop).
    bool ended() const { return end_.has_value(); }
    // How many messages were discarded, together.
    std::uint64_t discarded() const;
    // The discarded messages of `scan_id` by type, in the order their types first came.
    std::vector<std::pair<std::string, std::uint64_t>> of_scan(const Value& scan_id) const;

    // Writes one WARNING per scan with discarded messages: "<owner>: scan 1:
    // 10 detector_scan_collect and 1 detector_scan_stop were discarded while
    // the input was read alone until a detector_scan_start, after <why>; the
    // start of scan 2 ended the wait". `owner` names the merger and input
    // ("cycler: channel 0").
    void tell(logging::Logger& log, const std::string& owner, const std::string& why) const;

    // "scan 5", or "no scan" for null.
    static std::string scan_text(const Value& scan_id);

private:
    struct Scan {
        Value scan_id;
        bool others = false;  // the scans past kKeptScans, together
        std::vector<std::pair<std::string, std::uint64_t>> types;
    };
    Scan& scan_of(const Value& scan_id);
    static void count(Scan& scan, const std::string& type);

    std::vector<Scan> scans_;
    std::optional<Value> end_;  // the scan of the start that ended the wait
};

}  // namespace kel
