#pragma once
// ReplacedScans: what one stream of scan messages (a merger's input, a
// node's input) does with the records of a scan once a newer start has
// replaced it.
//
// A detector_scan_start makes its scan the stream's scan; the scan it
// follows is replaced when it is another one, and so is the earlier run of
// the same scan when the start came over another connection (a re-run). A
// sender that gives a consumer up makes its socket anew, so what ZeroMQ and
// the kernel still held for the old connection can arrive after the
// sender's next start, interleaved with the newer scan or run. Such a record
// (a detector_scan_collect or detector_scan_stop carrying the `scan_id` of a
// replaced scan, or, for a replaced run, carrying its `scan_id` and coming
// over the connection that run's start came over) is counted as dropped;
// one WARNING per replaced scan or run names the stream, the scan, what
// replaced it and the count. The connection is the one the record came over
// (PeerConnection: a socket made anew is a new connection, and so is
// ZeroMQ's reconnect of a kept one). Records of a scan over a connection that
// no replaced run came over go on, and so do records without `scan_id`.
//
// A cut connection is told, never passed for whole: a collect or stop of the
// stream's current scan that comes over another connection than its start
// crossed a cut (the sender's connection was cut while the scan was open and
// ZeroMQ reconnected it: what was in flight may be lost and the rest read out
// of order). For a node, which stores a collect without `scan_id` in the
// scan it has open, so does such a record when the scan's own sender (the id
// it set for its socket) sent it over another connection than the start.
// The first such record of a scan gives one WARNING; a node goes on storing
// the scan in the order received and answers the stop that closes it with a
// failure (`cut`), whatever that stop names.
//
// The WARNING is written when the replaced scan's stop is dropped (its last
// record), or else at the stream's next start or at the stop of its scan,
// or when the stream ends. A start of a replaced scan's identifier makes
// that scan the stream's scan again (over that start's connection).
// Identifiers compare as the mergers compare them (5 and 5.0 are one scan).
// The last kKeptReplaced replaced scans and runs are remembered.
//
// A consumer that ends a scan itself because it can no longer complete (a
// merger) marks it `ended`: its later records are dropped and counted the
// same way, whatever connection they come over, until a start of it. When
// the stream had not started the scan yet, its first start of it is late
// too: it is dropped and counted with the records after it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "kel/fabric/peer_connection.hpp"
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

    // The one call for a node, with the connection the record came over: a
    // start is noted (`started`); false for a record `drops` takes; a record
    // that crossed a cut is noted (`cut`) and goes on; a stop that goes on
    // reports what is pending. Records of other kinds go on.
    bool admit(const Value& record, const PeerConnection& connection);

    // A detector_scan_start that came over `connection`: its scan becomes the
    // stream's scan.
    void started(const Value& record, const PeerConnection& connection);
    // Whether a collect or stop is of a replaced scan, of a replaced run, or
    // of an ended scan: then it is counted as dropped (true).
    bool drops(const Value& record, const PeerConnection& connection);
    // The same for replaced runs only: a collect or stop of a scan that
    // started again over another connection, coming over the connection of
    // the run the new start replaced. For a merger, whose open scans take
    // their inputs' records also after a newer start.
    bool drops_old_run(const Value& record, const PeerConnection& connection);
    // Whether a collect or stop is of the stream's current scan and came
    // over another connection than its start (a record that crossed a cut).
    bool crosses_cut(const Value& record, const PeerConnection& connection) const;
    // When a record of the stream's current scan crossed a cut: the failure
    // a storage node answers the stop that closes that scan with ("scan 5 is
    // not whole: its records came over more than one connection: ..."); none
    // otherwise. The mark is the scan's, not the stop's: whatever the stop
    // names (no scan, the id as text, another id), the scan it closes is the
    // one its start opened, and is named by that start's `scan_id`.
    std::optional<std::string> cut() const;
    // "the sender's connection was cut and made anew while it sent ...": what
    // a cut costs, for every line that tells one.
    static std::string cut_text();
    // The consumer ended scan `scan_id` (`why`: "was ended by the merger, as
    // it could not complete"): its later records are dropped, counted and
    // reported as those of a replaced scan (one the stream left for a newer
    // start over another connection keeps that reason; one a newer start
    // over the same connection replaced, an input running several scans at
    // once, is told with `why` from now on); with `before_its_start`,
    // the stream had not started it, and its next start of it is dropped too.
    void ended(const Value& scan_id, std::string why, bool before_its_start);
    // Whether a detector_scan_start is the late start of a scan ended before
    // this stream started it: then it is counted as dropped (true), and so
    // are the records of the scan after it.
    bool drops_start(const Value& record);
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
        PeerConnection connection;  // the replaced run's start came over it (none: not known)
        bool every = true;       // records over every connection are dropped, not only over `connection`
        std::string why;         // "was replaced by the start of scan 2"
        std::string into;        // what nothing of it was mixed into: "a newer scan"
        std::uint64_t dropped = 0;
        bool unstarted = false;  // ended before the stream started it: its start is late too
        bool left = false;       // the newer start came over another connection (the stream left it)
    };
    // Whether a collect or stop without `scan_id` came from the current
    // scan's own sender over another connection than its start.
    bool crosses_cut_unnamed(const Value& record, const PeerConnection& connection) const;
    Replaced* find(const Value& scan_id, const PeerConnection& connection, bool runs_only);
    Replaced* find_every(const Value& scan_id);
    bool count(const Value& record, const PeerConnection& connection, bool runs_only);
    void keep(Replaced r);
    void report(Replaced& r);

    std::string owner_;
    logging::Logger* log_;
    Value current_;
    PeerConnection current_connection_;
    bool current_cut_ = false;  // a record of the current scan crossed a cut
    bool any_started_ = false;
    std::deque<Replaced> replaced_;
};

}  // namespace kel
