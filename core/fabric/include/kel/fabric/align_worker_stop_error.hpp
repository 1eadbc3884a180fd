#pragma once
// The cycle mergers: instead of aligning step by step, each cycle takes at
// most one message from every input in turn, files it under its scan, and at
// the cycle's end sends for every open scan the union of what that scan got
// in the cycle (later records winning equal keys). A scan whose cycle brought
// a detector_scan_stop goes out as one stop record and is closed. They apply
// no user function, send no acknowledgement and give stop_force no meaning.
//
//   AlignWorkerStop_error2  waits on each input in turn; debug records on the
//                           merger logger
//   AlignWorkerStop_error   polls the inputs for up to a time-out per turn and
//                           passes over an input with nothing to read; debug
//                           records on the root logger
//
// A message of a scan without an entry that is not itself a start makes its
// input read alone (read_until_start) until a start arrives; what that
// discards, the message that sent it there included, is told in one WARNING
// per scan (StartWait: the input, the scan, how many messages of each type,
// why and what ended the wait). When a start of
// a scan comes over another connection than the input's start of it before
// (a sender that gave the merger up runs it again), what the earlier run's
// connection still delivers of it is dropped and counted (ReplacedScans),
// never filed with the new run. A record of an open scan that comes over
// another connection than its input's start of it crossed a cut (the
// sender's connection was cut and made anew: what was in flight may be lost,
// the rest read out of turn): it is dropped, the scan goes out as stopped at
// the cycle's end with one WARNING, and what still comes of it is read as
// that of a closed scan. A payload that
// does not decode, a record without `type` and a message of another frame
// count are reported and skipped. A union without `scan_type` (an empty one
// in particular) goes only to the outputs without a filter.
//
// Outputs never drop what they are given: a record an output's consumer
// cannot take at once is held (HeldOutput), and past the byte budget the
// merger takes no more from its inputs until its outputs drain, so a slow or
// paused consumer holds the senders back. Every wait (a turn, reading an
// input alone, the budget) looks at the stop flag that `run` is given at
// least once a slice, and a signal that interrupts a wait or a send only
// makes it look again; once the flag is set the current cycle ends with what
// it took, and what the outputs hold gets until the exit's one deadline to
// leave (as for the other mergers); what is left is given up in one ERROR
// with its count.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/held_output.hpp"
#include "kel/fabric/insertion_map.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/fabric/start_wait.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

// What one open scan got in the current cycle, in arrival order.
struct ScanBuffer {
    List buffer;
};
using CycleStreamMap = InsertionMap<Value, ScanBuffer, SameScanId>;

// True when a record of `buffer` has `type` "detector_scan_stop"; stops at
// the first one.
bool contains_stop_task(const List& buffer);

// Reads `input` alone, message after message, until a detector_scan_start
// arrives, and files that start under its scan (opening the scan when it has
// no entry). Everything else is dropped; what cannot be read is logged.
// Returns early, filing nothing, once `stop` (when given) is set. Returns
// what it dropped, counted per scan and type, and the start that ended it.
StartWait read_until_start(CycleStreamMap& stream_map, Worker& input, const std::atomic<bool>* stop = nullptr);
// The same, waiting for the input with `readable` (false: give up, filing
// nothing); a merger waits so that its outputs are handed what they hold.
// What it drops is counted on top of `wait`.
StartWait read_until_start(CycleStreamMap& stream_map, Worker& input, const std::function<bool()>& readable,
                           StartWait wait = {});

class CycleMerger {
public:
    CycleMerger(std::string name, const std::vector<InputAddress>& inputs, const std::vector<OutputTriple>& outputs,
                const MergerSettings& settings = {});
    virtual ~CycleMerger() = default;
    CycleMerger(const CycleMerger&) = delete;
    CycleMerger& operator=(const CycleMerger&) = delete;

    // Hands `data` to every output; a filtered output passes over a record
    // without `scan_type`. A failing send is logged and the next output still
    // gets the record.
    void output(const Value& data);
    // One cycle: every input's turn, then the cycle end, then, past the byte
    // budget, the wait until the outputs drain below it. With `stop`, a turn
    // that comes after the flag is set takes nothing, and the cycle end still
    // sends what the cycle took.
    void cycle(const std::atomic<bool>* stop = nullptr);
    // Cycles for good, or until `stop` (when given) is set; then what the
    // outputs hold, and what ZeroMQ queues for them, gets until the exit's one
    // deadline to leave the process, and what is left is given up in one
    // ERROR with its count.
    void run(const std::atomic<bool>* stop = nullptr);

    std::string name;
    std::vector<std::unique_ptr<Worker>> inputs;
    std::vector<std::unique_ptr<HeldOutput>> outputs;
    CycleStreamMap stream_map;

protected:
    // Waits for input `index` in its turn; false when its turn passes without
    // a message (also once `stop` is set).
    virtual bool wait_turn(std::size_t index, const std::atomic<bool>* stop) = 0;
    // Waits at most `timeout` (negative: without limit, but never past a
    // stop slice when `stop` is given) for one of `inputs_wanted` to become
    // readable, handing on what the outputs hold meanwhile. True when one
    // is: their poll items' revents tell which. A signal ends the wait early.
    bool wait_inputs(std::vector<zmq::pollitem_t>& inputs_wanted, std::chrono::milliseconds timeout,
                     const std::atomic<bool>* stop);
    // One poll of `wanted` (their revents set) beside the outputs' room and
    // connection changes, ending by `end` when given, within a stop slice when
    // `stop` is given; what the outputs hold is handed on before and after.
    void poll_with_outputs(std::vector<zmq::pollitem_t>& wanted, std::optional<HeldOutput::Clock::time_point> end,
                           const std::atomic<bool>* stop);
    // Where the cycle's debug records go.
    virtual logging::Logger& debug_logger() = 0;
    // Fixed marker lines at the cycle end, per scan and per stopped scan.
    virtual void mark_cycle_end() {}
    virtual void mark_scan() {}
    virtual void mark_stop() {}

private:
    void take_one(std::size_t index, const std::atomic<bool>* stop);
    void end_cycle();
    // Past the byte budget, waits until the outputs hold less than it (or the stop).
    void hold_back(const std::atomic<bool>* stop);

    // Why a message sent its input to read alone until a start: its scan has no open entry.
    std::string why_read_alone(const Value& record) const;

    MergerSettings settings_;

    // Per input, the runs of its scans that a run again over another connection replaced.
    std::deque<ReplacedScans> runs_;
    // The scans a stop closed last, to tell a late record of one from one of a scan never opened.
    static constexpr std::size_t kKeptClosed = 64;
    std::deque<Value> closed_;
};

class AlignWorkerStop_error2 : public CycleMerger {
public:
    AlignWorkerStop_error2(std::string name, const std::vector<InputAddress>& inputs,
                           const std::vector<OutputTriple>& outputs, const MergerSettings& settings = {});
    logging::Logger* logger;

protected:
    bool wait_turn(std::size_t index, const std::atomic<bool>* stop) override;
    logging::Logger& debug_logger() override { return *logger; }
    void mark_stop() override;
};

class AlignWorkerStop_error : public CycleMerger {
public:
    AlignWorkerStop_error(std::string name, const std::vector<InputAddress>& inputs,
                          const std::vector<OutputTriple>& outputs,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
                          const MergerSettings& settings = {});

protected:
    bool wait_turn(std::size_t index, const std::atomic<bool>* stop) override;
    logging::Logger& debug_logger() override { return logging::getLogger(); }
    void mark_cycle_end() override;
    void mark_scan() override;
    void mark_stop() override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace kel
