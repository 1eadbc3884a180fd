#pragma once
// SpoolNode: the buffer node. One bound ROUTER endpoint receives every
// message as [identity, one encoded record]; the node answers none. By the
// record's `type`:
//
//   detector_scan_start    its scan id appended to id_list, then the record
//                          to the scan's list
//   detector_scan_collect  the record appended to the scan's list
//   detector_scan_stop     the record appended to the scan's list
//   kel_spool_to_file      replay: every stored record of `scan_id`, oldest
//                          first, to each output in turn (the whole scan to
//                          the first output, then to the next), every record
//                          as stored, the first carrying the command's
//                          filepath_store_dir and filepath_store_filename
//                          (replaced where present; every other item of it
//                          keeps its stored bytes). Replays are sent by a
//                          thread of their own (Replayer), one after the
//                          other in the order asked: storing never waits for
//                          a replay. A scan is read from Redis when its
//                          replay is due, window by window (ScanWindows),
//                          so one window of one scan at a time is held.
//   anything else          nothing (seen only in the DEBUG line)
//
// Records are stored as the bytes received, never re-encoded. A message that
// cannot be handled (does not decode, no `type`, a scan message without a
// usable `scan_id`, a replay command without its keys) is logged at ERROR
// and nothing of it is stored or sent. A failing Redis operation does not
// end the node: see StoreFailures. A record that could not be stored is
// counted for its scan (UnstoredCounts), and a replay of a scan with such a
// gap logs a WARNING with their number before it sends what is stored. A
// collect or stop of a scan that a newer start has replaced is not stored:
// it is counted, one WARNING per scan (ReplacedScans); a start the node
// refused or could not store replaces nothing. A start gives its scan an
// origin in Redis (kSpoolOrigin) unless it has one, so that a replay tells
// the list it began with from one filled anew; a collect or stop of the
// stream's scan over another connection than its start crossed a cut: the
// scan is marked cut in Redis (kSpoolCut) before that record is stored, and
// a replay of it is refused. A mark that cannot be written is a record not
// stored.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/buffer/replayer.hpp"
#include "kel/buffer/store_failures.hpp"
#include "kel/buffer/unstored_counts.hpp"
#include "kel/fabric/node_message.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/spool.hpp"
#include "kel/value.hpp"

namespace kel::buffer {

// The input endpoint cannot be bound.
struct BindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SpoolNode {
public:
    // Binds the ROUTER at ip:port (BindError when it cannot) and connects one
    // DEALER per output triple, in order, with its scan_type filter.
    SpoolNode(std::string ip, std::int64_t port, std::string name,
              const std::optional<std::vector<OutputTriple>>& outputs = std::nullopt);
    SpoolNode(const SpoolNode&) = delete;
    SpoolNode& operator=(const SpoolNode&) = delete;

    // The receive loop: one message after the other until `stop` becomes
    // true (looked at least every `tick_ms` milliseconds). Then, within the
    // exit's one bound (end_deadline), the messages that have reached the
    // input are stored (each Redis command ends at that deadline; a
    // connection being made when the signal came goes on until then), what
    // the input still holds at the bound is read and counted in one ERROR
    // line, failures not yet told are told (StoreFailures::finish), and
    // replays not made are named.
    void start(const std::atomic<bool>& stop, long tick_ms = 200);
    // Handles one received message (all its frames).
    void handle(const Routed& message);
    // Asks for the stored scan of `command`'s scan_id to be sent to every
    // output; `command_frame` is the command as received, whose target values
    // are written into the first record byte for byte. A command without its
    // keys is refused here; the scan is read when its replay is due.
    void replay(const Value& command, const Buffer& command_frame);

    const std::string ip;
    const std::int64_t port;
    const std::string name;
    std::unique_ptr<Worker> worker;
    std::vector<std::unique_ptr<Worker>> outputs;

private:
    // At the loop's end: stores what has reached the input, within the exit's bound.
    void store_what_arrived();
    // Stores a scan message (its frame as received) unless it is of a scan a
    // newer start replaced.
    void store(const NodeMessage& message);
    // Reads the next asked-for scan and hands it to the replayer, once that
    // is idle.
    void start_due_replay();
    // Reads the first window of the scan of `command` from Redis with its
    // targets written into its first record; none (with the line that says
    // why) when nothing is to be sent.
    std::optional<PreparedReplay> prepare(const Value& command, const Buffer& command_frame);
    // Adds the counts of records not stored to Redis; a failure is logged and the counts kept.
    void write_unstored();
    // Tells when the scan is read a record at a time: it has no record sizes
    // beside it (INFO), or not one for each record (WARNING).
    void tell_reading(const ScanWindows& windows, const Value& scan_id);
    // Logs a WARNING when the scan lacks records that were not stored.
    void warn_of_gap(const Value& scan_id, std::size_t stored);

    StoreFailures failures_;
    UnstoredCounts unstored_;
    struct Asked {
        Value command;
        Buffer frame;
    };
    std::deque<Asked> asked_;              // replays asked for, not yet handed over
    std::unique_ptr<Replayer> replayer_;  // while start() runs
    ReplacedScans replaced_;              // the scans newer starts replaced, and their late records
    std::optional<std::string> cut_marked_;  // the key of the stream's scan, once marked cut in Redis
    bool stopping_ = false;                  // the loop has ended: no further replay is made
};

}  // namespace kel::buffer
