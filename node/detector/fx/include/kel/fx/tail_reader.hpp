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
// always sent, and swmr_scan_stop always goes out, carrying `error` (the
// reason) when the scan failed or the stop was not answered in time.
//
// Settings read besides the gui and detector snapshots:
//   detector.scan.stop_reply_timeout_ms  wait for the stop's reply (default 300000)
//   detector.scan.poll_interval_ms       how often the files are looked at (default 2, at least 1)
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kel/callback/start_collect_stop.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/process/child_process.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/swmr/swmr_count_multi.hpp"
#include "kel/value.hpp"

namespace kel::fx {

inline constexpr const char* kStopOk = "detector_scan_stop_ok";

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

    // The child's body: reads and sends the scan, then finish().
    void run() override;
    // Closes the reader, sends the stop and awaits its reply, calls
    // collect_stop, sends swmr_scan_stop, closes the endpoints.
    void finish();
    // Closes both endpoints, each guarded on its own, with the exit flush
    // time (KEL_EXIT_FLUSH_MS) as linger.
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

    std::unique_ptr<swmr::SWMRCountMulti> c;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Worker> worker2;

private:
    void read_and_send();
    void fail(const std::string& reason);

    bool start_sent_ = false;
    std::string failure_;
};

}  // namespace kel::fx
