#pragma once
// SensorNode: the fluorescence detector node. Made in the launching process,
// it runs in a child process (start()): a ROUTER bound at
// detector.ip:detector.port under the title "kel_sensor_node", starting one
// reader process (TailReader) per fly scan.
//
// Commands (the sender's identity, then one encoded record) and replies:
//   detector_sweep_start  frame_count, filepath1, filepath2, scan_id: the
//                         sender becomes the requester; the running reader is
//                         stopped (its own flag) and a new one starts at once,
//                         which waits for the end of the readers still
//                         running before it sends its start (the loop
//                         never waits on a reader);
//                         files changed last before this command are not
//                         the new scan's; no reply, or
//                         "kel_forward_stop_error: <reason>" to the requester
//                         when the reader cannot be made
//   gui_scan_start        a non-null integer `batch` becomes the next
//                         readers' batch; "gui_scan_start_ok"
//   gui_scan_stop         stops the running reader; "gui_scan_stop_ok"
//   swmr_scan_stop        "kel_forward_stop_ok" (or
//                         "kel_forward_stop_error: <error>" when it carries
//                         `error`) to the requester of the reader that sent
//                         it (`reader`: its process id), else to the latest
//                         requester; nothing when there is none
// A command that cannot be read or handled is logged at ERROR and the node
// goes on. A reader that ends without its swmr_scan_stop (killed) gets its
// requester "kel_forward_stop_error: reader N ended (status S) without
// reporting the end of its scan" and one ERROR line, a second after its end.
//
// SIGTERM or SIGINT ends the node process in order: every running reader is
// stopped through its own flag and gets SIGTERM, so that its outputs get the
// exit's one bound (KEL_EXIT_FLUSH_MS) from then on, and the node answers
// commands until they have ended (a detector_sweep_start now gets
// "kel_forward_stop_error: the node is ending", also one read as the signal
// came, and a reader that started as it came takes it, once started, as
// its stop: see ChildProcess) and their swmr_scan_stop
// went to their requesters; then run() returns and what the endpoint holds
// gets the bounded exit flush.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/worker.hpp"
#include "kel/fx/tail_reader.hpp"
#include "kel/process/child_process.hpp"
#include "kel/process/shared_event.hpp"
#include "kel/settings/snapshots.hpp"

namespace kel::fx {

inline constexpr const char* kNodeTitle = "kel_sensor_node";

class SensorNode : public process::ChildProcess {
public:
    // Reads the detector section (SettingsError without an integer
    // detector.scan.count) and maps the shared event; binds nothing yet.
    SensorNode();

    // The node process: binds, sets the title, serves until SIGTERM or
    // SIGINT, then ends its readers.
    void run() override;
    // Handles one message: the sender's identity and the record.
    void handle(const Bytes& sender, const Value& record);

    DetectorParser detector;
    std::int64_t batch = 1;
    // The requester of the latest detector_sweep_start.
    std::optional<Bytes> id;
    // The reader started last, under "swmr".
    std::map<std::string, std::shared_ptr<TailReader>> process_m;
    // The shared event: one flag per reader, made before any fork.
    process::SharedEvents stop_event;
    std::unique_ptr<Worker> worker;

private:
    void sweep_start(const Bytes& sender, const Value& record);
    void forward_stop(const Value& record);
    void reap_readers();
    // Waits up to `slice` for one command and handles it.
    void serve(std::chrono::milliseconds slice);
    // Stops every running reader and serves until they have ended and their
    // swmr_scan_stop came (at most a second more once the last one ended).
    void end_readers();

    // Answers, with "kel_forward_stop_error: reader N ended (status S)
    // without reporting the end of its scan" and one ERROR line, the
    // requester of each reader that ended without its swmr_scan_stop: a
    // second after its end was seen, or at once when `all` (the node ends).
    void answer_silent_readers(bool all);

    // Every reader that may still run (its flag stays taken until it ended).
    std::vector<std::shared_ptr<TailReader>> readers_;
    // Requester by reader process id, until that reader's swmr_scan_stop.
    std::map<std::int64_t, Bytes> requester_of_;
    // Set once a signal ended the serving, or came before a command was
    // handled: no new reader starts.
    bool ending_ = false;
    // The stop flag of the node process's signals, once run() set them up.
    const std::atomic<bool>* stop_ = nullptr;
    // When each reader still owing its swmr_scan_stop was seen ended, and
    // its exit status.
    std::map<std::int64_t, std::pair<std::chrono::steady_clock::time_point, std::string>> ended_at_;
    // When the command being handled was received.
    swmr::FileTime received_ = swmr::file_clock_now();
};

}  // namespace kel::fx
