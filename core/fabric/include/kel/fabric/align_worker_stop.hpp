#pragma once
// AlignWorkerStop: the merger that knows about scans.
//
// One bound ROUTER input per upstream node and a list of connected DEALER
// outputs. Scan messages are queued per scan and per input; whenever every
// input of a scan has a message waiting, one message of each is taken,
// merged (inputs in the order in which their detector_scan_start arrived, the
// later one winning on equal keys), passed through the user function and sent
// to every output whose filter accepts it. A step made only of
// detector_scan_stop ends the scan; a `stop_force` naming the scan of the
// message handled just before it flushes that scan, sends exactly one stop
// for it and drops every scan held.
//
// The merger never answers a sender. One thread drives it: `run` loops over
// `poll_once` for ever.
//
// Bounded memory (MergerSettings): each input and output holds at most
// `queue` messages, so a slow output holds up the senders rather than filling
// the merger. An input that has `queue` or more messages waiting in a held
// scan while another input of that scan has none waiting and can still send
// to it (it has not started the scan, or the scan is the last one it started)
// is held back: it is not read until that input catches up, so its sender
// waits. Never every input at once; and when the inputs that are read stay
// silent for kAheadWait, each held input is read again, one message per wait,
// so a stop_force it carries still arrives. A step made of exactly one
// received message, with no user function, goes out as the frame it came in.
//
// Mergers that derive from this one (the dynamic merger) replace `run` and
// the construction, and reuse `output`, `check_send`, `force_stop` and the
// per-message handling through `begin_cycle`, `receive_and_handle` and
// `end_cycle`.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

// The logger every merger writes to, configured by the merger entries.
inline constexpr const char* kFabricLoggerName = "kel.core.kel_fabric";

class AlignWorkerStop {
public:
    // Sets the process title to `name`, binds one ROUTER per input and
    // connects one DEALER per output. Binding or connecting errors reach the
    // caller.
    AlignWorkerStop(std::string name, const std::vector<InputAddress>& inputs,
                    const std::vector<OutputTriple>& outputs, UserFunction f, const MergerSettings& settings = {});
    virtual ~AlignWorkerStop();
    AlignWorkerStop(const AlignWorkerStop&) = delete;
    AlignWorkerStop& operator=(const AlignWorkerStop&) = delete;

    // The receive loop: one poll cycle after the other, for ever. Errors of
    // the messaging library end it.
    [[noreturn]] void run();
    // One poll cycle: waits up to `timeout` (negative: without limit) until an
    // input is readable, handles one message of every readable input, makes
    // one aligned step of every complete scan and drops the scans that ended.
    // False when no input became readable (nothing was done).
    virtual bool poll_once(std::chrono::milliseconds timeout);

    // At most one aligned step for every complete scan.
    void check_send();
    // Flushes what can still be aligned of one scan, without the user
    // function, and sends exactly one detector_scan_stop for it: a merged one
    // or the synthetic stop.
    void force_stop(const Value& scan_id, const Value& scan_type);
    // Sends `data` to every output, each applying its own filter. Nothing
    // escapes: an output that cannot test the record (no `scan_type`) or whose
    // send fails, and a record that cannot be encoded, are logged at ERROR and
    // the merger goes on.
    void output(const Value& data);

    std::string name;
    std::vector<std::unique_ptr<Worker>> inputs;
    std::vector<std::unique_ptr<Worker>> outputs;
    StreamMap stream_map;
    UserFunction fun;
    logging::Logger* logger;

    std::size_t stream_number = 0;
    Value last_scan_id;
    Value last_scan_type;
    std::vector<Value> to_remove;

protected:
    // For derived mergers that make their endpoints themselves: sets the
    // name, the process title, the user function, the settings and the logger only.
    AlignWorkerStop(std::string name, UserFunction f, const MergerSettings& settings = {});

    // Start of a poll cycle: nothing scheduled for removal yet.
    void begin_cycle();
    // The inputs not to read in this poll cycle (see the header's note on
    // bounded memory); none when every input would be.
    std::vector<bool> held_back() const;
    // Reads one message (identity frame, payload frame) from input `index`
    // and handles it.
    void receive_and_handle(std::size_t index);
    // Handles one received message of input `index`. Nothing a sender can
    // put in a message makes it throw.
    void handle_message(std::size_t index, const Bytes& identity, const Buffer& payload);
    // End of a poll cycle: one aligned step per complete scan, then the
    // scans that ended are dropped.
    void end_cycle();

    // What the acknowledging merger does differently. The defaults are this
    // merger's behaviour.
    virtual void note_input(std::size_t index, bool readable);
    virtual void report_unreadable(const Value& message, const std::string& error);
    virtual void note_start(const Value& type, const Value& message);
    virtual void handle_stop_force(const Value& type, const Value& message, const Value& scan_id);
    virtual void on_stop_queued(std::size_t index, const Bytes& identity);
    virtual void report_unmatched(const Value& message);
    virtual void note_check(bool after);
    enum class StepPoint { Incomplete, Empty, BeforeOutput, AfterOutput, BeforeStopTest, AfterStopTest };
    virtual void note_step(StepPoint point, const ScanQueues& queues, std::size_t min_len, const Value& merged);

    // The forced stop: one aligned step of every complete scan, one stop of
    // the last handled scan (unless its stop already went out in this cycle),
    // and every held scan scheduled for removal.
    void forced_stop(const Value& scan_id);
    // Debug record, formatted only when the logger writes debug records.
    template <typename Fn> void debug(Fn&& text) {
        if (logger->is_enabled_for(logging::DEBUG)) logger->debug(text());
    }
    bool debug_enabled() const { return logger->is_enabled_for(logging::DEBUG); }

    // The last message decoded in this cycle (kept only while debug records are written).
    Value last_message_;

private:
    void bind_inputs(const std::vector<InputAddress>& inputs);
    void connect_outputs(const std::vector<OutputTriple>& outputs);
    // Runs the user function on `merged` in place and returns the record as
    // it was before (null without a function, or when the function failed and
    // `merged` is back as it was).
    Value apply_user_function(Value& merged);
    // Waits up to `timeout` for a readable input among those not held back;
    // when `timeout` allows, after kAheadWait of silence among all of them.
    bool wait_readable(std::chrono::milliseconds timeout, bool holding);
    // Sends one aligned step: `frame` as it is when the step is that one
    // received message unchanged, a new encoding of `merged` otherwise. False
    // when `merged` cannot be encoded (nothing was sent).
    bool send_step(const Value& merged, std::size_t parts, const Buffer& frame, bool function_applied);

    MergerSettings settings_;
    // Per input, the scan of its last detector_scan_start.
    std::vector<Value> last_started_;
    std::vector<zmq::pollitem_t> poll_items_;
    // Scans whose detector_scan_stop went downstream in this cycle.
    std::vector<Value> stopped_;
};

}  // namespace kel
