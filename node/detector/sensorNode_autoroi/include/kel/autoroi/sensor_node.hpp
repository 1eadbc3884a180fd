#pragma once
// SensorNode: the auto-ROI detector node. It takes fly-scan commands on one
// bound ROUTER endpoint and, for every detector_sweep_start, starts a reader
// thread (TailReader) that follows the detector's SWMR files and sends the
// scan to the node's outputs.
//
// Commands (one encoded record per message, the last frame after the sender's
// identity) and replies:
//   detector_sweep_start  stops the running readers and starts a new one,
//                         which waits (on its own thread) for the held
//                         reader's end before it sends, and takes no file
//                         last changed before the sweep was received; no reply
//   gui_scan_start        a non-null `batch` (a whole number of 1 or more)
//                         becomes the next readers' batch;
//                         "gui_scan_start_ok", or "gui_scan_start_error:
//                         <reason>" for another batch
//   gui_scan_stop         stops every running reader; "gui_scan_stop_ok"
//   swmr_scan_stop        to the sender of the latest detector_sweep_start
//                         (none before one: WARNING): "kel_forward_stop_ok",
//                         or "kel_forward_stop_error: <reason>" when its
//                         reader could not be made or failed, or an output
//                         was given up
// A command that cannot be read or handled is logged at ERROR and the node
// goes on. No command waits for a reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/autoroi/tail_reader.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/swmr/file_clock.hpp"

namespace kel::autoroi {

class SensorNode {
public:
    // Binds the ROUTER endpoint at ip:port (a failing bind throws) and sets
    // the process title to `name`.
    SensorNode(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
               std::vector<OutputAddress> outputs);

    // The command loop; returns once `stop` is true (looked at least every
    // quarter second), after ending every running reader (end_readers).
    bool run(const std::atomic<bool>& stop);
    // Handles one message: the sender's identity and the record, received at
    // `received` (on the clock files are stamped with).
    void handle(const Bytes& sender, const Value& record, swmr::FileTime received = swmr::file_clock_now());
    // Abandons every running reader for the exit: each sends what its
    // outputs take until the exit's one bound (end_deadline), gives the
    // rest up with one ERROR line and ends. True when all ended by the
    // bound (and one slice).
    bool end_readers();

    std::string ip;
    std::int64_t port;
    std::string name;
    Worker worker;
    // The reader started last, under "swmr".
    std::map<std::string, std::shared_ptr<TailReader>> process_m;
    std::optional<Bytes> id;
    std::int64_t batch;
    std::vector<OutputAddress> outputs;

private:
    void receive_one();
    void sweep_start(const Bytes& sender, const Value& record, swmr::FileTime received);
    void scan_start(const Bytes& sender, const Value& record);
    void forward_stop();
    void forget_ended_readers();

    // Why the latest detector_sweep_start made no reader.
    std::optional<std::string> sweep_error_;
    // Every reader that may still run, the held one included.
    std::vector<std::shared_ptr<TailReader>> readers_;
};

}  // namespace kel::autoroi
