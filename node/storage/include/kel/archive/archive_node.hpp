#pragma once
// ArchiveNode: the storage node process. One ROUTER endpoint at the
// configured storage address receives every message as [identity, one
// encoded record]; the record's `type` picks the handler:
//
//   gui_scan_start         kept for the next scan start; answered with the record itself
//   detector_scan_start    builds the scan's file set, runs collect_start, opens the files
//   detector_scan_collect  appends the routed values to every open file and flushes it
//   detector_scan_stop     writes the stop values, closes every file, runs collect_stop,
//                          sends the scan metadata record; answered with the text
//                          "detector_scan_stop_ok", or "detector_scan_stop_error: <reason>",
//                          once the record's delivery is known: the loop serves the
//                          next messages meanwhile. Each sender gets its answers in
//                          the order it sent its stops (a stop answered at once
//                          waits behind an earlier one of the same sender whose
//                          record is on its way), so a sender that passes on many
//                          scans' stops over one connection (a merger) knows which
//                          stop each answer is for. A stop with no scan open is
//                          answered ok only as the repeat of a stop answered ok
//                          (UnstoredStops): the stop of a scan this node did not
//                          store gets "detector_scan_stop_error: scan <id> was not
//                          stored: ..."; so does a stop that names another
//                          scan than the open one, which stays open (its
//                          later records are stored, its own stop closes it)
//   get_current_filelist   answered with {filelist_dir_name: the current scan's pairs}
//
// A message that cannot be handled (does not decode, is no record, has no
// text `type`, names another kind, or makes its handler fail, whatever a hook
// throws) is logged at ERROR with the node's name and the message kind, and
// the loop goes on with the open scan as it was.
//
// A collect or stop of a scan that a newer detector_scan_start has replaced
// (what a sender that gave the node up still had on its way) is dropped and
// counted, one WARNING per scan (ReplacedScans), and never written into the
// newer scan's files; such a stop is answered "detector_scan_stop_error: ...".
// A kept gui_scan_start applied to the start of another scan, before its
// own scan's start came (a command that overtook the earlier scan on its way
// through a merger), is told in one WARNING naming both scan ids.
//
// A file that stops taking writes (its disk is full; it was removed, moved,
// replaced or cut under the node) takes nothing more of the scan: each
// collect it misses is logged at ERROR with the reason (counted: the 1st,
// 10th, 100th, then every 1000th), and the stop's error reply names the file,
// what happened and whether the rows before read back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/archive/computer_center.hpp"
#include "kel/archive/scan_file.hpp"
#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/unstored_stops.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::archive {

// The node's name in its log lines.
inline constexpr const char* kNodeName = "archiveNode";
// Replies to detector_scan_stop.
inline constexpr const char* kStopOk = "detector_scan_stop_ok";
inline constexpr const char* kStopErrorPrefix = "detector_scan_stop_error: ";

// The endpoint that holds a port for the life of the node (nothing is sent or
// received on it): settings storage.holdIp and storage.holdPort.
inline constexpr const char* kDefaultHoldIp = "0.0.0.0";
inline constexpr int kDefaultHoldPort = 7777;
// Messages the storage endpoint holds per sender while the node is busy
// (setting storage.receiveQueue); a sender that gets further ahead waits.
inline constexpr int kDefaultReceiveQueue = 16;

// The text of a failure: what() of a std::exception, a fixed text for anything else thrown.
std::string failure_text(const std::exception_ptr& failure);

// A failure to bind one of the node's endpoints at start-up.
struct BindError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ArchiveNode {
public:
    // Reads storage.ip and storage.port (the storageParser snapshot),
    // storage.holdIp, storage.holdPort and storage.receiveQueue, binds the
    // ROUTER endpoint, then the PUSH endpoint that holds the hold port.
    // Throws BindError when either cannot be bound, SettingsError or
    // TypeError when the settings are unusable.
    ArchiveNode();
    ArchiveNode(const ArchiveNode&) = delete;
    ArchiveNode& operator=(const ArchiveNode&) = delete;
    // Closes the files of a scan that is still open.
    ~ArchiveNode();

    // Builds the scan's file set from its start record (storage.files).
    void panel_ctl_start_process(const Value& task);
    void gui_scan_start(const Bytes& identity, Value& record);
    void detector_scan_start(const Bytes& identity, Value& record);
    void detector_scan_collect(const Bytes& identity, Value& record);
    // Runs collect_stop once per scan file; throws when the hook fails for
    // any file (after every file has had its call).
    void process_collect_stop(ComputerCenter& center, const Value& stop_message, std::vector<File>& files);
    void detector_scan_stop(const Bytes& identity, Value& record);
    void get_current_filelist(const Bytes& identity, Value& record);
    // The receive loop: handles one message after the other until `stop`
    // becomes true (checked at least every `tick_ms` milliseconds), and
    // answers each stop whose scan metadata record's delivery became known.
    // At its end, within the node's end deadline (end_deadline:
    // KEL_EXIT_FLUSH_MS from the SIGTERM), it first handles what has reached
    // it, until nothing more comes or storing must end for the open scan's
    // files to close in time (their close is reckoned as they grow, and the
    // next message as the last one took); a stop handled then reads its
    // files back only until storing must end. A scan still open then is
    // closed without a read back (it gets no answer, and its close writes
    // nothing more to the disk), and what reached the node meanwhile and
    // keeps coming is counted while there is time (and for a moment also
    // when a write the kernel held took the node past its bound), also while
    // the stops are settled, in one ERROR, not stored: what was still on its
    // way to the node when it closed is lost and cannot be counted. The
    // records still on their way get until the deadline less the answers'
    // reserve to be delivered, and their stops are answered as they are;
    // what is left then is given up (one ERROR counts them) and answered
    // with the failure.
    void start(const std::atomic<bool>& stop, long tick_ms = 200);
    // Handles one received message (all its frames).
    void handle(const Routed& message);

    Value ip;
    Value port;
    std::unique_ptr<Worker> worker;
    std::vector<File> filelist;
    ComputerCenter computerCenter;
    Value panel_ctl_start;
    Value filelist_dir_name;
    std::unique_ptr<Worker> worker_test;
    Value scan_id;

    // True from a scan start whose files all opened to its stop.
    bool scan_open() const { return scan_open_; }

private:
    // Closes every file of the list; returns the failures, one text each.
    // The files of a `stopped` scan get the stop values of `stop_message`
    // and are read back after their close (until read_back_by_); the others
    // (a scan given up, which gets no answer) are closed unread.
    std::vector<std::string> close_files(bool stopped, const Value& stop_message);
    void abandon_open_scan(const std::string& why);
    // Logs at ERROR the values the writer refused in this collect, with the
    // scan, the message key of `filter` and the frame.
    void log_refusals(const std::vector<depotline::Refusal>& refused, const Filter& filter);
    // Tells when the kept GUI command is applied to the start `message` of
    // another scan than its own, before its own scan started.
    void check_kept_command(const Value& message);
    // Logs at ERROR a collect that file `f` did not take (it stopped taking
    // writes: `why`), counted per file: the 1st, 10th and 100th of a scan,
    // then every 1000th.
    void log_unwritten(const File& f, const std::string& why);

    // A stop not answered yet: its scan metadata record is on its way, or an
    // earlier stop of the same sender is not answered yet.
    struct PendingStop {
        Bytes identity;
        Value scan_id;
        std::uint64_t ticket;  // of the stop it answers (UnstoredStops), or repeats; 0 for none
        std::unique_ptr<kafka::Delivery> delivery;  // none: `reply` is ready, unless `repeat`
        std::string reply;
        bool repeat = false;  // a repeat of the stop of `ticket`, answered as that stop once it is
    };
    // Logs at ERROR the collects that came with no scan open since the last
    // start or stop, if any; `when` ends the line.
    void log_dropped_collects(const std::string& when);
    // Answers a stop that finds no scan open (UnstoredStops).
    void stop_with_no_scan_open(const Bytes& identity, const Value& stop_id);
    // Answers the stop of `ticket`: "detector_scan_stop_ok", or the failures joined.
    void answer_stop(const Bytes& identity, const Value& stopped_scan, std::uint64_t ticket,
                     const std::vector<std::string>& failures);
    // The answer to the stop of `ticket` (logged), from its failures.
    std::string stop_reply(const Value& stopped_scan, std::uint64_t ticket, const std::vector<std::string>& failures);
    // Sends `reply` to a stop of `identity`, after the answers to its earlier stops.
    void reply_to_stop(const Bytes& identity, std::string reply);
    // Answers, each sender in order, every pending stop whose answer is known.
    void answer_delivered_stops();
    // At the node's end: waits for the records on their way until the end
    // deadline, answering their stops, then gives up the rest.
    void settle_pending_stops(std::chrono::steady_clock::time_point deadline);
    // The part of the exit's bound kept for the stops' answers to leave; as
    // much again is kept for counting what is not stored.
    static std::chrono::milliseconds answer_reserve();
    // What closing the open scan's files without a read back is expected to take now.
    std::chrono::steady_clock::duration close_cost() const;
    // Receives and handles one message if one comes within `wait_ms`; false
    // when none came. Notes how long the handling took.
    bool receive_one(long wait_ms);
    // At the node's end, before its stops are settled: handles what has
    // reached the node until nothing more comes (true) or storing must end
    // for the open scan's files to close by `deadline` less the reserves
    // (false).
    bool store_what_arrived(std::chrono::steady_clock::time_point deadline);
    // After storing ended: receives and counts, without storing, what has
    // reached the node since (while the open scan's files closed) and what
    // keeps coming until `until`, or for the counting's reserve when a held
    // write took the node past it; when storing ended on an input gone quiet
    // (`drained`), until it is quiet again, and not at all when nothing came.
    void count_what_is_left(std::chrono::steady_clock::time_point until, bool drained);
    // Receives and counts what has reached the node, without waiting.
    void count_arrived();
    // Tells in one ERROR what the exit counted and did not store; `drained`
    // says why storing ended, `open_scan` names the scan open then, if any.
    void log_left(bool drained, const std::optional<Value>& open_scan);
    // At an exit, the input counts as quiet once nothing has come for this long.
    static std::chrono::milliseconds exit_quiet();

    std::vector<PendingStop> pending_stops_;
    // Until when a stop's files are read back after their close: the end of
    // storing, once the node is ending; no limit before.
    std::chrono::steady_clock::time_point read_back_by_ = std::chrono::steady_clock::time_point::max();
    bool scan_open_ = false;
    std::chrono::steady_clock::duration last_handling_{};  // of the last message handled
    std::uint64_t left_ = 0;              // messages the exit received and did not store
    std::string start_failure_;           // why the last scan start failed; empty when it did not
    UnstoredStops unstored_;              // the last stop handled, and collects with no scan open since
    std::uint64_t frame_ = 0;             // collects of the open scan so far
    bool kept_command_started_ = false;   // a start of the kept GUI command's own scan came
    ReplacedScans replaced_;              // the scans newer starts replaced, and their late records
    std::map<std::string, std::uint64_t> unwritten_;  // collects a file of the open scan did not take, by path
};

}  // namespace kel::archive
