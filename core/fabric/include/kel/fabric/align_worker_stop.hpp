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
// `poll_once` until it is stopped.
//
// Bounded memory (MergerSettings): the merger counts the bytes of the
// messages it queues for open scans and of the frames its outputs hold for
// slow peers (HeldOutput). Below the budget (`queue_bytes`) every input is
// read at full speed. Past it, only the inputs that can make the queues
// drain are read (an input that has not started a scan others have messages
// waiting in, or whose queue in its last started scan is empty and not
// stopped, or one without connection for the peer wait), and none while an
// output holds
// frames: the senders of the others wait (their ROUTER queues fill) however
// long it takes, and each is read again as soon as the bytes are below the
// budget. A held input is read one message ahead: a stop_force acts at once,
// anything else waits in that one place. When no input can be told to drain
// (inputs that run several scans at once and went on to other scans in
// different orders), every input is read, unless a scan waits behind one
// whose connection has nothing waiting (ScanConnections): then none is. The
// budget never ends a scan.
//
// The merger ends a scan by itself only when it can never complete, or only
// mixed (ScanEndings holds these rules): an input it waits for started
// another scan over a new connection of another socket and the scan's own
// connection closed and was read out, or its records from an input crossed
// a cut connection, or its connection closed without its stop while the
// input goes on over another, or a newer start waits behind it and its
// connection has sent nothing for the peer wait, or an input it waits for
// has had no connection for the peer wait, or every input stopped it after
// different numbers of messages. It is ended as a stop_force ends it (what
// can still align is sent, one detector_scan_stop goes downstream unless a
// merged one went already or its start never did, the rest is dropped),
// with one WARNING naming the scan, why, and each input's counts; what its
// inputs still send of it is dropped and counted (ReplacedScans: one WARNING
// per scan and input). Scans that one input started over different
// connections (a sender's new socket, or its kept socket reconnected) go
// downstream one after the other, each stop before the next start
// (ScanConnections holds these rules). A merger never sends a stop for a
// scan whose start it did not send.
//
// A message that is no scan message (does not decode, not a record, no
// `type` or one no step handles) is dropped with a counted WARNING naming
// the input and the sender (DroppedMessages), beside the merger's own record.
// A step made of exactly one received message, with no user function, goes
// out as the frame it came in.
//
// Inputs that sent different numbers of messages in a scan: the step that
// pairs one input's stop with another input's collect goes out as the merge
// rules make it, with one WARNING naming the scan and how many messages each
// input sent; no step of the scan can form after it, so what the others
// still send of it up to their stops is dropped as it comes (counted in the
// scan's ending), never held. A detector_scan_start of an input that already has a queue in
// that open scan (a scan identifier used again while open) replaces the
// queue with one WARNING naming the scan, the input and the messages
// dropped; when it came over another connection than the replaced queue's
// start (a sender that gave the merger up and runs the scan again), what
// still arrives of the earlier run over the old connection is dropped and
// counted, never queued with the new run. An input may run several scans at
// once over one connection. A connection is the one a message came over
// (PeerConnection): a socket made anew is a new sender, ZeroMQ's reconnect of
// a kept socket the same sender over a new connection.
//
// Mergers that derive from this one (the dynamic merger) replace `run` and
// the construction, and reuse `output`, `check_send`, `force_stop` and the
// per-message handling through `held_back`, `input_events`, `begin_cycle`,
// `serve_input` and `end_cycle`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/dropped_messages.hpp"
#include "kel/fabric/held_output.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/queued_at_exit.hpp"
#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/scan_connections.hpp"
#include "kel/fabric/scan_endings.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class WatchedInput;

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

    // The receive loop: one poll cycle after the other, for ever, or until
    // `stop` (when given) is set: then the steps still waiting go out,
    // what the outputs hold and ZeroMQ queues for them gets until the
    // exit's one deadline (end_deadline) to leave the process, what is left
    // is given up in one ERROR, which also counts what the inputs still
    // queued (hand_over_at_exit), and run returns. Errors of the messaging
    // library end it.
    void run(const std::atomic<bool>* stop = nullptr);
    // One poll cycle: waits up to `timeout` (negative: without limit) until an
    // input is readable, handles one message of every readable input, makes
    // one aligned step of every complete scan and drops the scans that ended.
    // False when no input became readable (nothing was read; news of the
    // inputs' connections may still have made the cycle look at the scans).
    virtual bool poll_once(std::chrono::milliseconds timeout);

    // At most one aligned step for every complete scan (a scan's first step
    // after the stop of a scan it waits behind, ScanConnections).
    void check_send();
    // Flushes what can still be aligned of one scan, without the user
    // function, and sends exactly one detector_scan_stop for it: a merged one
    // or the synthetic stop. Sends nothing, and returns false, for a scan
    // whose start never went out and cannot go out now.
    bool force_stop(const Value& scan_id, const Value& scan_type);
    // Sends `data` to every output, each applying its own filter. Nothing
    // escapes: an output that cannot test the record (no `scan_type`) or whose
    // send fails, and a record that cannot be encoded, are logged at ERROR and
    // the merger goes on.
    void output(const Value& data);

    std::string name;
    std::vector<std::unique_ptr<Worker>> inputs;
    std::vector<std::unique_ptr<HeldOutput>> outputs;
    StreamMap stream_map;
    UserFunction fun;
    logging::Logger* logger;

    std::size_t stream_number = 0;
    Value last_scan_id;
    Value last_scan_type;
    std::vector<Value> to_remove;

    // The bytes of the messages queued for open scans, and those together
    // with what the outputs hold (what the budget counts).
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t budget_bytes() const;

protected:
    // For derived mergers that make their endpoints themselves: sets the
    // name, the process title, the user function, the settings and the logger only.
    AlignWorkerStop(std::string name, UserFunction f, const MergerSettings& settings = {});

    struct Hold;
    // Start of a poll cycle: nothing scheduled for removal yet; `hold` is
    // what held_back decided for it.
    void begin_cycle(const Hold& hold);
    // The inputs not to read in this poll cycle (see the header's note on
    // bounded memory), when a cycle must look whether an input is gone
    // (`deadline`, ScanEndings::next_look), and whether complete scans have
    // steps waiting or an input read again has a message waiting, which a
    // cycle should handle at once (`drain`).
    struct Hold {
        std::vector<bool> held;
        std::optional<HeldOutput::Clock::time_point> deadline;
        bool drain = false;
        // Whether a cycle is to run without waiting for an input.
        bool at_once() const { return drain; }
    };
    Hold held_back();
    // The events to poll input `index` for in a cycle held as `hold`.
    short input_events(const Hold& hold, std::size_t index) const;
    // Drops every held scan and what it queued, and forgets which scans the
    // inputs started.
    void drop_all_scans();
    // Handles the message input `index` had waiting when it is read again,
    // then, when `readable`, reads one message (identity frame, payload
    // frame) and handles it; for a held input, a message that is no
    // stop_force waits instead.
    void serve_input(std::size_t index, bool readable);
    // Adds a poll item per watched input that is readable when one of its
    // connections is made or lost; after the poll, true when one was, its
    // news taken (a cycle then looks whether a scan's connection closed).
    void poll_connections(std::vector<zmq::pollitem_t>& items);
    bool connections_changed(const std::vector<zmq::pollitem_t>& items);
    // Handles one received message of input `index`, which came over
    // `from`. Nothing a sender can put in a message makes it throw.
    void handle_message(std::size_t index, const PeerConnection& from, const Buffer& payload);
    // End of a poll cycle: one aligned step per complete scan, then the
    // scans that ended are dropped.
    void end_cycle();

    // A message read from an input, as it waits to be handled.
    struct Parked {
        PeerConnection from;
        Bytes payload;
    };

    // What the acknowledging merger does differently. The defaults are this
    // merger's behaviour.
    virtual void note_input(std::size_t index, bool readable);
    virtual void report_unreadable(const Value& message, const std::string& error);
    virtual void note_start(const Value& type, const Value& message);
    virtual void handle_stop_force(const Value& type, const Value& message, const Value& scan_id);
    virtual void on_stop_queued(std::size_t index, const PeerConnection& from);
    virtual void report_unmatched(const Value& message);
    virtual void note_check(bool after);
    // The last thing of every cycle; and whether the merger wants a cycle
    // soon even when nothing comes (replies waiting for a route).
    virtual void after_cycle() {}
    virtual bool look_soon() const { return false; }
    enum class StepPoint { Incomplete, Empty, BeforeOutput, AfterOutput, BeforeStopTest, AfterStopTest };
    virtual void note_step(StepPoint point, const ScanQueues& queues, std::size_t min_len, const Value& merged);

    // At the merger's end: the steps its complete scans still have go out,
    // then what the outputs hold gets the exit's one bound, and one ERROR
    // counts what was left of it and what the inputs still queue (queued_at_exit).
    void hand_over_at_exit();
    // What the inputs still queue: the messages of open scans no step took,
    // one read ahead while its input was held, those behind a newer start.
    QueuedAtExit queued_at_exit() const;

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
    // The drops of messages that are no scan message (DroppedMessages), per input.
    DroppedMessages dropped_;

private:
    void bind_inputs(const std::vector<InputAddress>& inputs);
    void connect_outputs(const std::vector<OutputTriple>& outputs);
    // Runs the user function on `merged` in place and returns the record as
    // it was before (null without a function, or when the function failed and
    // `merged` is back as it was).
    Value apply_user_function(Value& merged);
    // The inputs that can make the queued messages drain: an input without
    // a queue in a scan whose queues hold messages, or with an empty one in
    // the scan it started last, or in a scan it went on from over another
    // connection while that scan's connection still brings something.
    std::vector<bool> catch_up_inputs() const;
    // Whether a scan is complete with a message of each input queued.
    bool ready(const ScanQueues& queues) const;
    // Whether a complete scan has a step waiting (and may make it).
    bool steps_waiting() const;
    // One aligned step of a scan, when it is complete and has one.
    void step(const Value& scan_id, ScanQueues& queues);
    // Whether an output holds frames for its consumer.
    bool outputs_hold() const;
    // Counts and reports a message of input `index` that is no scan message.
    void note_dropped(std::size_t index, const Bytes& identity, const std::string& why);
    // Takes the oldest message of a queue of a held scan.
    QueuedMessage take_front(MessageQueue& queue);
    // Which scans input `index` started, and the records of scans it left.
    ReplacedScans& input_scans(std::size_t index);
    // The WARNING of a step that pairs a stop with other messages.
    void tell_uneven(const Value& scan_id, ScanQueues& queues, const std::vector<std::size_t>& order,
                     const std::vector<Value>& types, const Value& sent_type);
    // Input `index` as a WatchedInput (none for an endpoint made otherwise).
    WatchedInput* watched(std::size_t index) const;
    // Since when input `index` has had no connection (none for an endpoint
    // that is no WatchedInput, and, with `unread_counts`, for one with a
    // message left to read or read ahead).
    std::optional<HeldOutput::Clock::time_point> unconnected_since(std::size_t index, bool unread_counts) const;
    // When a cycle must look whether an input that a scan waits for is gone.
    std::optional<HeldOutput::Clock::time_point> next_ending_look() const;
    static bool is_stop_force(const Buffer& payload);
    // When an ending found acts: at once (a cut crossed, a stop_force), once
    // the scan's aligned steps can go out (not while its first step waits
    // behind another scan), or besides once every input has started it (a
    // scan is held until then, as the inputs' starts come): what it can
    // still align goes out before its stop.
    enum class EndAt { Once, ItsTurn, AllStarted };
    // Ends the held scans that ScanEndings found (end_scan), passing over
    // those already ended or scheduled for removal, and those not due `at`.
    void end_scans(const std::vector<ScanEnding>& endings, EndAt at = EndAt::AllStarted);
    // Ends one held scan as a stop_force ends it, with one WARNING: the scan,
    // why, each input's count (with whether it stopped, unless `plain`)
    // and what was dropped; the scan and what it queued are dropped at
    // once. Its later records are dropped and counted.
    void end_scan(const ScanEnding& ending);
    // Whether nothing input `index`'s senders sent is left to read (none read
    // ahead either).
    bool drained(std::size_t index) const;
    // The scans of input `index` that the cut rule ends now (ScanConnections::cut_off).
    std::vector<ScanEnding> cut_off(std::size_t index);
    // Drops the queued messages of the scans in which no step can form any
    // more (cannot_step), counting them: what their inputs still send of
    // them up to their stops is dropped as it comes.
    void drop_unaligned();
    // Drops one scan and what it queued.
    void remove_scan(const Value& scan_id);
    // Drops the scans of `to_remove` and what they queued.
    void remove_ended();
    // Sends one aligned step: `frame` as it is when the step is that one
    // received message unchanged, a new encoding of `merged` otherwise. False
    // when `merged` cannot be encoded (nothing was sent).
    bool send_step(const Value& merged, std::size_t parts, const Buffer& frame, bool function_applied);

protected:
    MergerSettings settings_;

private:
    std::size_t queued_bytes_ = 0;
    // Per input, the scan of its last detector_scan_start and the scans it left.
    std::deque<ReplacedScans> input_scans_;
    std::vector<zmq::pollitem_t> poll_items_;
    // Scans whose detector_scan_stop went downstream in this cycle.
    std::vector<Value> stopped_;
    // Which inputs this cycle holds back, and per input the message read
    // ahead while it was held.
    std::vector<bool> held_;
    std::vector<std::optional<Parked>> parked_;
    // Which connection each open scan takes, what waits and what ends.
    ScanConnections connections_;
    // Where poll_connections put its items, and the input of each.
    std::size_t changes_at_ = 0;
    std::vector<std::size_t> change_inputs_;
};

}  // namespace kel
