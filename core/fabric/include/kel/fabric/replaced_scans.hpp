#pragma once
// ReplacedScans: what one stream of scan messages (a merger's input, a
// node's input) does with the records of a scan once a newer start has
// replaced it.
//
// A detector_scan_start makes its scan the stream's scan; the scan it
// follows, when it is another one, is replaced. A sender that gives a
// consumer up makes its socket anew, so what ZeroMQ and the kernel still held
// for the old connection can arrive after the sender's next start,
// interleaved with the newer scan. Such a record (a detector_scan_collect or
// detector_scan_stop carrying the `scan_id` of a replaced scan) is counted
// as dropped; one WARNING per replaced scan names the stream, the scan, the
// newer scan and the count. It is written when the replaced scan's stop is
// dropped (its last record), or else at the stream's next start or at the
// stop of its scan, or when the stream ends. A start of a replaced scan's
// identifier makes that scan the stream's scan again. Records without
// `scan_id` are never dropped. Identifiers compare as the mergers compare
// them (5 and 5.0 are one scan). The last kKeptReplaced replaced scans are
// remembered.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class ReplacedScans {
public:
    static constexpr std::size_t kKeptReplaced = 64;

    // `owner` names the stream in the WARNING ("archiveNode", "m1: channel 0").
    ReplacedScans(std::string owner, logging::Logger& log);
    // Writes the WARNING of every replaced scan with drops not yet reported.
    ~ReplacedScans();
    ReplacedScans(const ReplacedScans&) = delete;
    ReplacedScans& operator=(const ReplacedScans&) = delete;

    // The one call for a node: a start is noted (`started`); false for a
    // record `drops` takes; a stop that goes on reports what is pending.
    // Records of other kinds go on.
    bool admit(const Value& record);

    // A detector_scan_start: its scan becomes the stream's scan.
    void started(const Value& record);
    // Whether a collect or stop carries the identifier of a replaced scan:
    // then it is counted as dropped (true).
    bool drops(const Value& record);
    // Whether the stream has left the scan `scan_id` for a newer start.
    bool left(const Value& scan_id) const;
    // The scan of the stream's last start (null before any, or when that
    // start had no `scan_id`).
    const Value& current() const { return current_; }
    // Whether the stream has started any scan.
    bool any_started() const { return any_started_; }
    // Writes the WARNING of every replaced scan with drops not yet reported.
    void report();

private:
    struct Replaced {
        Value scan_id;
        Value by;  // the scan whose start replaced it
        std::uint64_t dropped = 0;
    };
    Replaced* find(const Value& scan_id);
    void report(Replaced& r);

    std::string owner_;
    logging::Logger* log_;
    Value current_;
    bool any_started_ = false;
    std::deque<Replaced> replaced_;
};

}  // namespace kel
