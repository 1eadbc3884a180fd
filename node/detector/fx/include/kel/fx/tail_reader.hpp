#pragma once
// TailReader: the reader process of one fluorescence fly scan. Made in the
// node's process, it runs in a child process (start()): it follows the
// detector's two HDF5 files in SWMR mode through SWMRCountMulti and sends the
// scan to the GUI command node at gui.ip:gui.port: detector_scan_start, one
// detector_scan_collect per batch ({type, scan_id, index, name, doc}) and
// {type: detector_scan_stop}, whose one text reply it awaits. Last it sends
// {type: swmr_scan_stop} to its node at detector.ip:detector.port.
//
// Whatever fails in the child is logged; once the start is out the stop is
// always sent (unless the GUI command node is gone), and swmr_scan_stop
// always goes out, carrying `error` (the reason) when the scan failed, the
// GUI command node was given up or the stop was not answered in time.
//
// Slow is not dead: the output to the GUI command node is paced
// (PacedOutput): its queue is bounded (KEL_OUTPUT_QUEUE), so a slow consumer
// slows the reading instead of filling memory, and it gets every message and
// the stop however long that takes; while it takes nothing the reading
// pauses (a WARNING per wait names it, the scan and what is held; an INFO
// line says when it takes again). After the stop the reader waits while its
// queue drains, then for the reply. The GUI command node is given up only
// when it has had no connection for the peer wait (KEL_PEER_WAIT_MS), or
// when the reader was stopped (gui_scan_stop, a restart) and it then takes
// nothing for a second: one ERROR line names its address, the scan and how
// many messages it did not get, and its socket is made anew. A stop or a
// restart ends the wait for the stop's reply within a second.
//
// SIGTERM or SIGINT to the reader (its node ends and passes the signal on,
// or was killed: PR_SET_PDEATHSIG) sets its own stop flag and starts the
// process's exit: it stops reading and sends its stop, a GUI command node
// that takes, however slowly, gets what it was sent until the exit's one
// bound (KEL_EXIT_FLUSH_MS, counted from the signal; less kReportReserve,
// which its report and its node's answer to the requester keep), and what it
// has not taken then is named in one ERROR line; the stop's reply is awaited
// until then too, and swmr_scan_stop gets what is left of the bound.
//
// A reader started while earlier ones may still run (a restart) waits for
// their end (`predecessors`) before it sends its start, so the earlier
// scans' stops go out first; its own stop flag ends that wait.
//
// Files last changed before the sweep started (`sweep_start`) are not this
// scan's: the reader waits for them to be written anew.
//
// Settings read besides the gui and detector snapshots:
//   detector.scan.stop_reply_timeout_ms  wait for the stop's reply once the peer
//                                        has taken the stop (default 300000); a
//                                        set stop flag ends it within a second
//   detector.scan.poll_interval_ms       how often the files are looked at (default 2, at least 1)
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/callback/start_collect_stop.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/process/child_process.hpp"
#include "kel/process/end_watch.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/swmr/file_clock.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/swmr/swmr_count_multi.hpp"
#include "kel/value.hpp"

namespace kel::fx {

inline constexpr const char* kStopOk = "detector_scan_stop_ok";
// The longest a stopped reader waits on a peer that takes nothing, and for
// the reply to its stop (a stop or a restart; the process's end waits for
// the exit's one bound instead).
inline constexpr std::chrono::milliseconds kStoppedPeerWait{1000};

// The part of the exit's one bound that an ending reader keeps for its
// swmr_scan_stop and its node's answer to the requester (at most a quarter
// of the bound): its GUI command node is given up that much earlier.
inline constexpr std::chrono::milliseconds kReportReserve{1000};

class TailReader : public process::ChildProcess {
public:
    // Reads the gui and detector sections and builds `filelist`, one entry
    // [path i, datasetname, dimensions, shape with `count` first, dtype] per
    // entry of detector.scan.files. Opens nothing. Throws
    // std::invalid_argument for a count that is no integer, a batch below 1,
    // no stop flag, more than two file entries, an entry without
    // datasetname, shape (a non-empty list) or dtype, or a path of a used
    // entry that is no text; SettingsError for unreadable settings.
    TailReader(const Value& filepath1, const Value& filepath2, const Value& count, std::int64_t batch,
               std::shared_ptr<swmr::StopFlag> stop_event, Value scan_id);

    // The child's body: reads and sends the scan, then finish(); SIGTERM and
    // SIGINT set the stop flag meanwhile.
    void run() override;
    // Closes the reader, sends the stop, waits while it drains and for its
    // reply, calls collect_stop, sends swmr_scan_stop, closes the endpoints.
    void finish();
    // The end of finish(): sends swmr_scan_stop (with the failure, if any) and closes the endpoints.
    void finish_reader();
    // Closes both endpoints, each guarded on its own: the node's with the
    // exit flush time (KEL_EXIT_FLUSH_MS) as linger, the paced output as it
    // is (its drain waited for what its peer takes).
    void closeWorker();

    List filepath;
    std::int64_t count = 0;
    std::shared_ptr<swmr::StopFlag> stop_event;
    Value scan_id;
    GUIParser gui;
    DetectorParser detector;
    std::int64_t batch;
    Value files;
    Value filelist;
    std::chrono::milliseconds stop_reply_timeout{300000};
    std::chrono::milliseconds poll_interval{2};
    callback::StartCollectStop callbacks;
    // When the sweep started: the construction unless the node sets the
    // moment it received the sweep.
    swmr::FileTime sweep_start;
    // The readers that may still run when this one starts, set before start().
    std::vector<process::EndWatch> predecessors;

    std::unique_ptr<swmr::SWMRCountMulti> c;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Worker> worker2;
    std::unique_ptr<PacedOutput> out;

private:
    void read_and_send();
    void fail(const std::string& reason);
    // False when the own stop flag was set before the predecessors ended.
    bool await_predecessors();
    // Sends one record on the paced output; false when its peer is gone
    // (`unsent_after`: the messages of the scan that would follow it).
    bool send(const Value& record, std::uint64_t unsent_after);
    // The stop predicate of the paced output: the stop flag is set and the
    // peer took nothing for kStoppedPeerWait since; once the process ends,
    // the exit's deadline has passed.
    bool abandoning();
    // Gives the peer up (`how`: gone or stopped) with the ERROR line naming
    // it and what it did not get: `unsent` not handed over, and what the
    // output held.
    void output_gone(Paced how, std::uint64_t unsent);
    // Waits for the stop's reply: up to stop_reply_timeout, and once the stop
    // flag is set (a stop, a restart) at most kStoppedPeerWait more, or at
    // the process's end until ending_deadline. True when a reply is there to
    // read.
    bool await_stop_reply();
    // Once the process ends: when its GUI command node is given up, the
    // exit's deadline less kReportReserve (or a quarter of the bound).
    std::chrono::steady_clock::time_point ending_deadline() const;
    // The collects still to come after the frames delivered so far, and the stop.
    std::uint64_t unsent_after_delivered() const;

    bool start_sent_ = false;
    std::optional<std::chrono::steady_clock::time_point> stop_seen_;  // when a wait first saw the stop flag
    std::chrono::steady_clock::time_point last_handed_;               // the last message handed over
    std::string failure_;
};

}  // namespace kel::fx
