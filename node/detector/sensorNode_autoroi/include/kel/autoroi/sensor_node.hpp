#pragma once
// SensorNode: the auto-ROI detector node. It takes fly-scan commands on one
// bound ROUTER endpoint and, for every detector_sweep_start, starts a reader
// thread (TailReader) that follows the detector's SWMR files and sends the
// scan to the node's outputs.
//
// Commands (one encoded record per message, the last frame after the sender's
// identity) and replies:
//   detector_sweep_start  stops the running readers (each through its own
//                         flag, waiting a bounded time for them), starts a
//                         new one; no reply
//   gui_scan_start        a non-null `batch` becomes the next readers' batch;
//                         "gui_scan_start_ok"
//   gui_scan_stop         stops every running reader; "gui_scan_stop_ok"
//   swmr_scan_stop        "kel_forward_stop_ok" to the sender of the latest
//                         detector_sweep_start (none before one: WARNING)
// A command that cannot be read or handled is logged at ERROR and the node
// goes on.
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

namespace kel::autoroi {

class SensorNode {
public:
    // Binds the ROUTER endpoint at ip:port (a failing bind throws) and sets
    // the process title to `name`. `stop_wait` bounds each wait for a reader
    // to end after its flag was set.
    SensorNode(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
               std::vector<OutputAddress> outputs,
               std::chrono::milliseconds stop_wait = std::chrono::milliseconds(10000));

    // The command loop; returns once `stop` is true (looked at least every
    // quarter second), after stopping every running reader. True when they
    // all ended within the bound.
    bool run(const std::atomic<bool>& stop);
    // Handles one message: the sender's identity and the record.
    void handle(const Bytes& sender, const Value& record);
    // Sets the flag of every running reader and waits (bounded) for their end;
    // true when all ended.
    bool stop_readers();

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
    void sweep_start(const Bytes& sender, const Value& record);
    void forget_ended_readers();

    std::chrono::milliseconds stop_wait_;
    // Every reader that may still run, the held one included.
    std::vector<std::shared_ptr<TailReader>> readers_;
};

}  // namespace kel::autoroi
