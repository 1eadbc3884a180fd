#pragma once
// UnstoredStops: what a storing node (archiveNode, PanelNode_fx, ladder)
// answers a detector_scan_stop that finds no scan of its own open, or
// another scan open than the one it names.
//
// Ok is said only for a scan that was stored. A stop that names another scan
// than the open one (stop_of_another) is of a scan the node did not store:
// it is answered with a failure naming both, and the open scan stays open
// (its later records are stored, and its own stop closes it). A stop that
// names no scan is the open scan's. A stop with no scan open is
// either the repeat of the last stop the node answered (same `scan_id` or
// none, and no collect came since with no scan open to take it): it gets that stop's
// answer again, once known; or the stop of a scan the node did not store (a
// node started anew in the middle of a scan, a stop before any start, a scan
// whose collects came after its stop): it gets a failure that says so and
// counts the collects that were not stored for want of an open scan.
//
// A repeat is told by the stop's own `scan_id`, as the stop came, never by
// the id the node stored the scan under (a kept GUI command's values may
// have been written over the start): a stop and its repeats name the same
// scan, whatever the node keeps. Only a stop that names no scan is noted
// under the id the scan was stored under.
//
// A node notes each collect it could not store for want of a scan
// (collect_dropped), each stop it handled for a scan it held (stopped, which
// gives the stop's ticket, then answered with that ticket once its answer is
// known), each scan it opens (scan_opened) and the ids that scan is known
// by once its start succeeded (open_as).
#include <cstdint>
#include <optional>
#include <string>

#include "kel/fabric/scan_queues.hpp"
#include "kel/value.hpp"

namespace kel {

class UnstoredStops {
public:
    // A scan opened (or was prepared): the collects counted so far belonged
    // to no scan it holds, and the stops before it are not repeated.
    void scan_opened() {
        dropped_ = 0;
        last_.reset();
        open_ = {};
    }
    // The scan open now: its start named `started` (null: it named none),
    // and its GUI command names it `also` (the scan_id of the gui_scan_start
    // it was started with, which archiveNode writes over the start; null
    // when there is none).
    void open_as(const Value& started, const Value& also = Value()) {
        open_ = {started, same_scan_id(started, also) ? Value() : also};
    }
    // The failure of a stop naming `scan_id` (its own `scan_id`; null when it
    // names none) while the scan of open_as is open: "scan 11 was not
    // stored: scan 10 is open, not scan 11 (...)". None when the stop is of
    // the open scan: it names none, or the open scan by either of its ids,
    // or the open scan has no id to tell another by.
    std::optional<std::string> stop_of_another(const Value& scan_id) const {
        const Value& open = open_.started.is_null() ? open_.also : open_.started;  // its name in the failure
        if (scan_id.is_null() || open.is_null()) return std::nullopt;
        if (same_scan_id(scan_id, open_.started) || same_scan_id(scan_id, open_.also)) return std::nullopt;
        const std::string also = open_.started.is_null() || open_.also.is_null()
                                     ? std::string()
                                     : " (also named scan " + repr(open_.also) + ")";
        return "scan " + repr(scan_id) + " was not stored: scan " + repr(open) + also + " is open, not scan " +
               repr(scan_id) + " (scan " + repr(open) +
               " stays open: its records go on being stored, and its own stop closes it)";
    }
    // A scan was prepared (a GUI command for the next scan): the collects
    // counted so far belonged to none of its scans; the last stop is still
    // repeated as it was answered.
    void scan_prepared() { dropped_ = 0; }
    // A collect came with no scan open and was not stored.
    void collect_dropped() { ++dropped_; }
    // Collects not stored for want of a scan since the last start or stop.
    std::uint64_t dropped() const { return dropped_; }

    // A stop naming `scan_id` (the stop's own; the scan as the node stored
    // it when the stop names none) of a scan the node held was handled; its answer follows with answered()
    // and the ticket returned here (at once, or once a record is delivered).
    std::uint64_t stopped(const Value& scan_id) {
        last_ = Last{scan_id, ++tickets_, std::nullopt};
        dropped_ = 0;
        return tickets_;
    }
    // The answer to the stop of `ticket`: empty for ok, else the failure.
    // Nothing changes once a later stop or scan came.
    void answered(std::uint64_t ticket, const std::string& failure) {
        if (last_ && last_->ticket == ticket) last_->failure = failure;
    }
    // The ticket of the last handled stop, which a repeat waits on while its
    // answer is not known; 0 when there is none.
    std::uint64_t last_ticket() const { return last_ ? last_->ticket : 0; }

    // Whether a stop of `scan_id` with no scan open repeats the last stop:
    // it names the scan that stop named, or none (null: a stop without `scan_id`).
    bool repeats_last(const Value& scan_id) const {
        return last_ && dropped_ == 0 && (scan_id.is_null() || same_scan_id(last_->scan_id, scan_id));
    }
    // The last stop's answer for its repeat: empty for ok, else the failure;
    // nothing while it is not known yet.
    std::optional<std::string> last_answer() const { return last_ ? last_->failure : std::nullopt; }

    // The failure of a stop of `scan_id` that repeats no stop: "scan 7 was
    // not stored: no scan was open for it (3 detector_scan_collect were not
    // stored for want of an open scan)"; "the scan of this stop (it names
    // none) was not stored: ..." for a stop without `scan_id`. The collects it counts are told;
    // when the last stop was of the same scan, its repeats get this failure
    // from now on.
    std::string refuse(const Value& scan_id) {
        std::string why = (scan_id.is_null() ? std::string("the scan of this stop (it names none)") : "scan " + repr(scan_id)) +
                          " was not stored: no scan was open for it";
        if (dropped_ > 0) {
            why += " (" + std::to_string(dropped_) + " detector_scan_collect " + (dropped_ == 1 ? "was" : "were") +
                   " not stored for want of an open scan)";
        }
        dropped_ = 0;
        if (last_ && !scan_id.is_null() && same_scan_id(last_->scan_id, scan_id)) last_->failure = why;
        return why;
    }

private:
    struct Last {
        Value scan_id;                       // as the stop named it
        std::uint64_t ticket;
        std::optional<std::string> failure;  // nothing until answered
    };
    struct Open {
        Value started;  // as its start named it
        Value also;     // as its GUI command names it, when another id
    };
    std::optional<Last> last_;
    Open open_;
    std::uint64_t dropped_ = 0;
    std::uint64_t tickets_ = 0;  // stops handled so far
};

}  // namespace kel
