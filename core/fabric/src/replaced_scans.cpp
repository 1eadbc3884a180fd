/*
 * Decides which detector-scan records are still taken when scans are replaced. It tracks the
 * current scan and the connection its start came over, and keeps a bounded list of replaced scans,
 * each for every connection or for one old run's connection. admit routes each record: a start
 * makes its scan current and replaces the previous one, collects and stops of a replaced scan are
 * dropped and counted, and records of the current scan over another connection mark it cut.
 * Dropped counts become one WARNING per batch.
 */
#include "kel/fabric/replaced_scans.hpp"

#include <algorithm>

#include "kel/fabric/scan_queues.hpp"

namespace kel {

namespace {

const Value kStart("detector_scan_start");
const Value kCollect("detector_scan_collect");
const Value kStop("detector_scan_stop");

const Value& type_of(const Value& record) {
    // Non-map records have no fields, so a static null is returned to keep the reference valid.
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
    // Counts still pending are logged at destruction; a logger that throws is swallowed because a
    // destructor must not throw.
    try {
        report();
    } catch (...) {  // a log handler that fails: nothing more to say
    }
}

bool ReplacedScans::admit(const Value& record, const PeerConnection& connection) {
    const Value& type = type_of(record);
    if (type == kStart) {
        started(record, connection);
        return true;
    }
    // Collects and stops of a replaced scan end here, counted, and never reach the cut check
    // below.
    if (drops(record, connection)) return false;
    // current_cut_ limits the WARNING to one per run; started clears it.
    if (!current_cut_ && (crosses_cut(record, connection) || crosses_cut_unnamed(record, connection))) {
        current_cut_ = true;
        log_->warning(owner_ + ": scan " + repr(current_) + ": a " + type.as_text() +
                      " of it came over another connection than its start: " + cut_text());
    }
    if (type == kStop && any_started_ && same_scan_id(scan_of(record), current_)) report();
    return true;
}

void ReplacedScans::started(const Value& record, const PeerConnection& connection) {
    report();
    const Value& scan_id = scan_of(record);
    // Nothing is kept after the first start or after a start without an id. A different id
    // replaces the old scan on every connection, and left notes that the new start came over
    // another known connection. The same id over another connection replaces only the old run's
    // connection, so after a reconnect only late records of the old connection are dropped.
    if (any_started_ && !current_.is_null()) {
        if (!same_scan_id(current_, scan_id)) {
            const bool left = current_connection_.known() && connection.known() &&
                              !current_connection_.same_connection(connection);
            keep({current_, current_connection_, true, "was replaced by the start of scan " + repr(scan_id),
                  "a newer scan", 0, false, left});
        } else if (current_connection_.known() && connection.known() &&
                   !current_connection_.same_connection(connection)) {
            keep({current_, current_connection_, false,
                  "was replaced by a new run of it (a start over another connection)", "the new run"});
        }
    }
    // This start's run is the scan's run now. An earlier run of it over
    // another connection stays replaced, for the records of that connection.
    std::erase_if(replaced_, [&](Replaced& r) {
        // Entries of this scan with no connection, or with this start's connection, are removed;
        // an entry for another connection stays, narrowed to that connection.
        if (!same_scan_id(r.scan_id, scan_id)) return false;
        if (!r.connection.known() || r.connection.same_connection(connection)) return true;
        r.every = false;
        return false;
    });
    // what is kept of earlier scans of this connection holds its newest
    // start (PeerConnection holds a message), not one message each
    for (Replaced& r : replaced_)
        if (r.connection.known() && r.connection.same_connection(connection)) r.connection = connection;
    // current_ may be null here: a start without scan_id becomes current, and a later start keeps
    // nothing for it.
    current_ = scan_id;
    current_connection_ = connection;
    current_cut_ = false;
    any_started_ = true;
}

void ReplacedScans::ended(const Value& scan_id, std::string why, bool before_its_start) {
    if (scan_id.is_null()) return;
    // An existing every-connection entry is reused: unless it is marked left, its pending count is
    // logged under the old reason before the new reason applies. Otherwise a new entry with no
    // connection is kept, which matches records from any connection.
    if (Replaced* r = find_every(scan_id)) {
        // a scan this stream left keeps that reason; one it ran beside a
        // newer one is told as the consumer ended it from now on
        if (!r->left) {
            report(*r);
            r->why = std::move(why);
        }
        return;
    }
    keep({scan_id, {}, true, std::move(why), "a newer scan", 0, before_its_start});
}

bool ReplacedScans::drops_start(const Value& record) {
    if (type_of(record) != kStart) return false;
    Replaced* r = find_every(scan_of(record));
    // Only an entry still flagged unstarted drops a start, and only the first one; a further start
    // of that scan then passes as a new run.
    if (!r || !r->unstarted) return false;
    r->unstarted = false;  // a start after this one is a new run
    ++r->dropped;
    return true;
}

bool ReplacedScans::drops(const Value& record, const PeerConnection& connection) {
    return count(record, connection, false);
}

bool ReplacedScans::drops_old_run(const Value& record, const PeerConnection& connection) {
    return count(record, connection, true);
}

bool ReplacedScans::crosses_cut(const Value& record, const PeerConnection& connection) const {
    const Value& type = type_of(record);
    if (type != kCollect && type != kStop) return false;
    if (!any_started_ || current_.is_null() || !same_scan_id(scan_of(record), current_)) return false;
    return current_connection_.known() && connection.known() && !current_connection_.same_connection(connection);
}

bool ReplacedScans::crosses_cut_unnamed(const Value& record, const PeerConnection& connection) const {
    const Value& type = type_of(record);
    if ((type != kCollect && type != kStop) || !any_started_ || !scan_of(record).is_null()) return false;
    // only the scan's own sender, by the id it set for its socket, is known to be that scan's
    const std::string& sender = current_connection_.sender();
    // An empty sender id cannot tie an unnamed record to the scan, so such a record never counts
    // as crossing.
    return !sender.empty() && connection.sender() == sender && !current_connection_.same_connection(connection);
}

std::optional<std::string> ReplacedScans::cut() const {
    if (!current_cut_) return std::nullopt;
    return "scan " + repr(current_) + " is not whole: its records came over more than one connection: " + cut_text() +
           " (its files hold what came, in the order received)";
}

std::string ReplacedScans::cut_text() {
    return "the sender's connection was cut and made anew while it sent, so what was in flight then may be lost "
           "and the rest may be out of order";
}

bool ReplacedScans::count(const Value& record, const PeerConnection& connection, bool runs_only) {
    const Value& type = type_of(record);
    if (type != kCollect && type != kStop) return false;
    // Only collects and stops are dropped; a stop logs the entry's count at once instead of
    // waiting for the next change.
    Replaced* r = find(scan_of(record), connection, runs_only);
    if (!r) return false;
    ++r->dropped;
    if (type == kStop) report(*r);
    return true;
}

ReplacedScans::Replaced* ReplacedScans::find(const Value& scan_id, const PeerConnection& connection,
                                             bool runs_only) {
    if (scan_id.is_null()) return nullptr;
    for (Replaced& r : replaced_) {
        if (!same_scan_id(r.scan_id, scan_id)) continue;
        // Every-connection entries match any connection unless runs_only is set; per-run entries
        // match only their own connection, so drops_old_run finds only runs.
        if (r.every ? !runs_only : r.connection.same_connection(connection)) return &r;
    }
    return nullptr;
}

ReplacedScans::Replaced* ReplacedScans::find_every(const Value& scan_id) {
    if (scan_id.is_null()) return nullptr;
    for (Replaced& r : replaced_)
        if (r.every && same_scan_id(r.scan_id, scan_id)) return &r;
    return nullptr;
}

void ReplacedScans::keep(Replaced r) {
    // Pending counts are logged first, so erasing or evicting an entry below never loses a count.
    report();
    // one entry per scan for every connection, or per run
    std::erase_if(replaced_, [&](const Replaced& e) {
        return same_scan_id(e.scan_id, r.scan_id) && (r.every || e.connection.same_connection(r.connection));
    });
    replaced_.push_back(std::move(r));
    if (replaced_.size() > kKeptReplaced) replaced_.pop_front();
}

void ReplacedScans::report() {
    for (Replaced& r : replaced_) report(r);
}

void ReplacedScans::report(Replaced& r) {
    // The count is reset before logging, so each dropped record is reported once.
    if (r.dropped == 0) return;
    const std::uint64_t n = r.dropped;
    r.dropped = 0;
    log_->warning(owner_ + ": scan " + repr(r.scan_id) + " " + r.why + ": " + std::to_string(n) +
                  (n == 1 ? " record" : " records") + " of it that came after were dropped, none mixed into " + r.into);
}

}  // namespace kel
