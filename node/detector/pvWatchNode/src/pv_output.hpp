#pragma once
// PvOutput: one output of the EPICS monitor node. Updates arrive on the
// Channel Access library's thread, which must never wait on a socket: the
// node hands each message to every output's queue and returns at once, and
// each output sends from a thread of its own through a PacedOutput, so one
// output that takes nothing never holds up another.
//
// Slow is not dead: a consumer with a live connection is waited for however
// long it takes nothing (the paced output's WARNING and INFO lines). Its queue
// holds at most KEL_PV_QUEUE updates; an update past that is not sent to it
// but counted: one WARNING when the first one is dropped, and one ERROR line
// with the count once it has caught up with the queue (or the scan changes,
// or the node ends). Starts, placeholders and stops are always queued, so a consumer
// that catches up gets every scan's start and stop.
//
// A consumer without a connection for the peer wait is given up for the rest
// of the scan: the socket is made anew (nothing more of the scan reaches its
// address) and one ERROR line names the output, the scan and how many of its
// messages the consumer does not get (those handed over, those queued and
// those still to come); the next scan is sent afresh. The node's end sends
// what the output takes without waiting, gives the rest the exit flush
// (KEL_EXIT_FLUSH_MS) and names what the consumer did not get in one ERROR
// line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::pvwatch {

// KEL_PV_QUEUE (environment, updates, default 10000): the updates one output
// holds for its consumer before it drops and counts them.
std::size_t pv_queue();

// One message for the outputs, of the scan numbered `scan` (the node counts
// its starts) and named `label` in log lines.
struct PvMessage {
    std::uint64_t scan = 0;
    std::string label;
    Buffer frame;          // the encoded record (unless a run of placeholders)
    Value run_record;      // a run of placeholders: this record with `index` 0..run-1
    std::int64_t run = 0;
    bool update = false;   // a real frame: dropped past the bound
    bool last = false;     // the scan's stop
    std::uint64_t count() const { return run > 0 ? static_cast<std::uint64_t>(run) : 1; }
};

class PvOutput {
public:
    // How many messages of scan `scan` the node has still to hand over
    // (0 when it is not the scan at hand); called with `producer` held.
    using ToCome = std::function<std::uint64_t(std::uint64_t scan)>;

    // Connects a DEALER to `address`; `owner` heads the log lines. The node
    // pushes only while holding `producer`.
    PvOutput(const InputAddress& address, std::string owner, std::mutex& producer, ToCome to_come);
    ~PvOutput();
    PvOutput(const PvOutput&) = delete;
    PvOutput& operator=(const PvOutput&) = delete;

    // Queues a message without waiting (call with `producer` held): an update
    // past the bound, or a message of a scan given up on, is counted instead.
    void push(const PvMessage& message);
    // Ends every wait for the consumer from now on (the node ends): what the
    // queue holds goes out as far as the consumer takes it without waiting.
    void end_waits();
    // end_waits, then ends the thread, gives what was sent until `flush_until`
    // (by default the node's end deadline, end_deadline) and names what
    // the consumer did not get.
    void finish(std::optional<std::chrono::steady_clock::time_point> flush_until = std::nullopt);

    const std::string& address() const { return paced_.address(); }

private:
    void loop();
    void send(const PvMessage& message);
    // Gives the consumer up for `scan`; `here` messages of it were on hand.
    void give_up(std::uint64_t scan, const std::string& label, std::uint64_t here);
    // The ERROR line of updates dropped past the bound (mutex_ held).
    void report_dropped();
    bool stopping() const;

    std::string owner_;
    std::mutex& producer_;
    ToCome to_come_;
    std::size_t bound_;
    std::unique_ptr<Worker> worker_;
    PacedOutput paced_;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;
    std::atomic<bool> ending_{false};

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PvMessage> queue_;
    std::size_t updates_ = 0;  // updates in the queue
    bool done_ = false;
    std::optional<std::uint64_t> given_up_;  // the scan given up on
    std::uint64_t dropped_ = 0;              // updates dropped past the bound, of dropped_label_
    std::string dropped_label_;
    std::uint64_t dropped_scan_ = 0;
    std::string label_;                      // the scan being sent
    std::uint64_t stopped_ = 0;              // messages not sent for the node's end
    std::thread thread_;                     // started last
};

}  // namespace kel::pvwatch
