/*
 * Gathers records from several ROUTER inputs in cycles and, at each cycle's end, merges what each
 * scan brought into one record that goes to the outputs. A cycle lets each input in index order
 * wait its turn (`wait_turn`) and take at most one message (`take_one`), then merges and sends
 * every buffered scan (`end_cycle`), then waits while the outputs hold too many bytes
 * (`hold_back`). Records are buffered per `scan_id` in `stream_map`. A scan opens with a start and
 * closes after the cycle that carried its stop; closed ids are remembered in `closed_` for the
 * log. A record for no open scan makes its input be read alone until the next start. The two
 * worker classes differ only in how `wait_turn` waits and in what the `mark_*` hooks print.
 */
#include "kel/fabric/align_worker_stop_error.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>

#include "kel/codec.hpp"
#include "kel/errors.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/proctitle.hpp"
#include "merger_io.hpp"

namespace kel {

namespace {

// Matched against a record's "type" field to tell a scan's opening and closing records.
const Value kStart("detector_scan_start");
const Value kStop("detector_scan_stop");

// One message of a ROUTER input: the connection it came over and the
// payload decoded into a record with a `type`. Nothing when the message
// cannot be used; what was wrong is printed ("task:...", ", error:...").
std::optional<std::pair<PeerConnection, Value>> receive_routed(Worker& input) {
    // A routed message must be exactly an identity frame and one payload frame; anything else is
    // printed and dropped.
    Routed routed = input.recv_routed();
    std::vector<Bytes>& frames = routed.frames;
    if (frames.size() != 2) {
        std::cout << "task:<message of " << frames.size() << " frames>, error:one identity and one payload frame expected"
                  << std::endl;
        return std::nullopt;
    }
    Value record;
    try {
        record = decode(frames[1].buf);
    } catch (const std::exception& e) {
        std::cout << "task:<" << frames[1].size() << " bytes>, error:" << e.what() << std::endl;
        return std::nullopt;
    }
    // The payload must decode to a map with a "type" key, because every caller dispatches on that
    // field.
    if (!record.is_map() || !record.as_map().contains("type")) {
        std::cout << "task:" << repr(record) << ", error:"
                  << (record.is_map() ? std::string("missing key 'type'")
                                      : std::string("expected a record, got ") + record.kind_name())
                  << std::endl;
        return std::nullopt;
    }
    return std::make_pair(std::move(routed.from), std::move(record));
}

// Same as `receive_routed`, but the connection the message came over is dropped.
std::optional<Value> receive_record(Worker& input) {
    auto routed = receive_routed(input);
    if (!routed) return std::nullopt;
    return std::move(routed->second);
}

// A null flag means nothing can stop the caller.
bool stopped(const std::atomic<bool>* stop) { return stop && *stop; }

// Waits until `input` is readable, in stop slices when `stop` is given;
// false once the flag is set.
bool wait_readable(Worker& input, const std::atomic<bool>* stop) {
    std::vector<zmq::pollitem_t> item{{input.sock.handle(), 0, ZMQ_POLLIN, 0}};
    while (!stopped(stop)) {
        // Without a flag the poll blocks (-1 ms); with one it returns after each `kStopSlice` so
        // the flag is checked again.
        poll_sockets(item, stop ? kStopSlice : std::chrono::milliseconds(-1));
        if (item[0].revents & ZMQ_POLLIN) return true;
    }
    return false;
}

// Renders the map for the debug log, e.g. {"s1": {"buffer": [...]}}.
std::string stream_map_text(const CycleStreamMap& map) {
    std::string s = "{";
    bool first = true;
    for (const auto& [id, entry] : map) {
        s += (first ? "" : ", ") + repr(id) + ": {\"buffer\": " + repr(Value(entry.buffer)) + "}";
        first = false;
    }
    return s + "}";
}

}  // namespace

// Records that are not maps are skipped; one stop anywhere in the buffer is enough.
bool contains_stop_task(const List& buffer) {
    for (const Value& record : buffer)
        if (record.is_map() && record.get("type") == kStop) return true;
    return false;
}

StartWait read_until_start(CycleStreamMap& stream_map, Worker& input, const std::atomic<bool>* stop) {
    return read_until_start(stream_map, input, [&] { return wait_readable(input, stop); });
}

// Reads each message while `readable()` holds. Unusable messages and non-start records are counted
// into `wait`. The first start is buffered under its scan_id and ends the loop. If `readable()`
// turns false first (stop set), `wait` comes back with no start buffered.
StartWait read_until_start(CycleStreamMap& stream_map, Worker& input, const std::function<bool()>& readable,
                           StartWait wait) {
    while (readable()) {
        std::optional<Value> record = receive_record(input);
        if (!record) {
            wait.unreadable();
            continue;
        }
        if (!(record->get("type") == kStart)) {
            wait.discard(*record);
            continue;
        }
        wait.ended_by(*record);
        Value scan_id = record->get("scan_id");
        // `operator[]` creates the scan's entry when missing, which opens the scan.
        stream_map[scan_id].buffer.push_back(std::move(*record));
        break;
    }
    return wait;
}

CycleMerger::CycleMerger(std::string name_, const std::vector<InputAddress>& inputs_,
                         const std::vector<OutputTriple>& outputs_, const MergerSettings& settings)
    : name(std::move(name_)), settings_(settings) {
    setproctitle(name);
    inputs = detail::bind_inputs(inputs_, settings_);
    outputs = detail::connect_held_outputs(outputs_, settings_, name, logging::getLogger(kFabricLoggerName));
}

void CycleMerger::output(const Value& data) {
    detail::send_to_outputs(outputs, data, debug_logger(), name, nullptr, detail::WithoutScanType::unfiltered_only);
}

// With no flag the loop never ends. With one, cycles run until it is set, then the outputs get
// their held data via `hand_over_held`.
void CycleMerger::run(const std::atomic<bool>* stop) {
    if (!stop) {
        while (true) cycle();
    }
    while (!*stop) cycle(stop);
    detail::hand_over_held(outputs, debug_logger(), name);
}

// An input whose turn ends without readable data is skipped for this cycle, so a cycle merges at
// most one message per input.
void CycleMerger::cycle(const std::atomic<bool>* stop) {
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (wait_turn(i, stop)) take_one(i, stop);
    end_cycle();
    hold_back(stop);
}

// The output items are appended after `wanted`, so `wanted[i]` and `items[i]` stay aligned for
// copying revents back. The poll ends at the earlier of `end` and the outputs' own deadline: with
// `end` 50 ms away and an output deadline 20 ms away, it waits 20 ms.
void CycleMerger::poll_with_outputs(std::vector<zmq::pollitem_t>& wanted, std::optional<HeldOutput::Clock::time_point> end,
                                    const std::atomic<bool>* stop) {
    detail::flush_outputs(outputs);
    std::vector<zmq::pollitem_t> items = wanted;
    detail::poll_room(items, outputs);
    std::optional<HeldOutput::Clock::time_point> until = detail::output_deadline(outputs);
    if (end && (!until || *end < *until)) until = end;
    poll_sockets(items, detail::until(stop ? kStopSlice : std::chrono::milliseconds(-1), until));
    for (std::size_t i = 0; i < wanted.size(); ++i) wanted[i].revents = items[i].revents;
    detail::flush_outputs(outputs);
}

// A negative timeout means no deadline. The loop is needed because a poll can also return for
// output room or an output deadline; it returns true once any wanted input is readable, and false
// on timeout or stop.
bool CycleMerger::wait_inputs(std::vector<zmq::pollitem_t>& wanted, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* stop) {
    using Clock = HeldOutput::Clock;
    const std::optional<Clock::time_point> end =
        timeout.count() < 0 ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + timeout);
    while (!stopped(stop)) {
        poll_with_outputs(wanted, end, stop);
        for (const auto& item : wanted)
            if (item.revents & ZMQ_POLLIN) return true;
        if (end && Clock::now() >= *end) return false;
    }
    return false;
}

void CycleMerger::hold_back(const std::atomic<bool>* stop) {
    // Slow is not dead: past the budget the inputs wait, however long the
    // outputs take, and the senders are held back by their full queues.
    std::vector<zmq::pollitem_t> none;
    // Only outputs are served here; inputs are not read until the held bytes drop below
    // `queue_bytes`.
    while (!stopped(stop) && detail::held_bytes(outputs) >= settings_.queue_bytes)
        poll_with_outputs(none, std::nullopt, stop);
}

void CycleMerger::take_one(std::size_t index, const std::atomic<bool>* stop) {
    auto routed = receive_routed(*inputs[index]);
    if (!routed) return;
    const PeerConnection& connection = routed->first;
    std::optional<Value> record = std::move(routed->second);
    while (runs_.size() <= index) runs_.emplace_back(name + ": channel " + std::to_string(runs_.size()), debug_logger());
    ReplacedScans& runs = runs_[index];
    // A start binds its scan to the connection it came over. Any other record from a run before
    // that start is dropped.
    if (record->get("type") == kStart) runs.started(*record, connection);
    else if (runs.drops_old_run(*record, connection)) return;  // of an earlier run of a scan that started again
    Value scan_id = record->get("scan_id");
    ScanBuffer* open = stream_map.find(scan_id);
    if (open && runs.crosses_cut(*record, connection)) {
        // Rows that crossed a cut are never merged: the scan goes out as
        // stopped at this cycle's end, and this record is dropped.
        if (!contains_stop_task(open->buffer)) {
            logging::getLogger(kFabricLoggerName)
                .warning(name + ": channel " + std::to_string(index) + ": scan " + repr(scan_id) +
                         " crossed a cut connection: a " + detail::text_of(record->get("type")) +
                         " of it came over another connection than its start (" + ReplacedScans::cut_text() +
                         "); it is ended: one detector_scan_stop goes out for it at this cycle's end, and what "
                         "still comes of it is dropped");
            // The stop is appended only if the buffer has none yet, so a scan crossing a cut
            // several times gets one stop.
            open->buffer.push_back(synthetic_stop(scan_id, record->get("scan_type")));
        }
        return;
    }
    // Records of an open scan are appended; a start of an unknown scan opens it.
    if (ScanBuffer* entry = open) {
        entry->buffer.push_back(std::move(*record));
    } else if (record->get("type") == kStart) {
        stream_map[scan_id].buffer.push_back(std::move(*record));
    } else {
        // the outputs are handed what they hold meanwhile: a stop held for a
        // consumer that was not ready must not wait for the input's next start
        std::vector<zmq::pollitem_t> item{{inputs[index]->sock.handle(), 0, ZMQ_POLLIN, 0}};
        StartWait wait;
        // The triggering record is counted as discarded before reading on, so the log covers it
        // too.
        wait.discard(*record);  // the message that sends the input there
        wait = read_until_start(stream_map, *inputs[index],
                                [&] { return wait_inputs(item, std::chrono::milliseconds(-1), stop); }, std::move(wait));
        wait.tell(logging::getLogger(kFabricLoggerName), name + ": channel " + std::to_string(index),
                  why_read_alone(*record));
    }
}

// Builds the reason for the log: a null scan_id, a scan already closed (matched by `same_scan_id`
// against `closed_`), or one never started.
std::string CycleMerger::why_read_alone(const Value& record) const {
    const Value& scan_id = record.get("scan_id");
    const std::string what = "a " + detail::text_of(record.get("type")) + " of " + StartWait::scan_text(scan_id);
    if (scan_id.is_null()) return what + ", which no open scan takes";
    const bool closed = std::any_of(closed_.begin(), closed_.end(), [&](const Value& id) { return same_scan_id(id, scan_id); });
    return what + (closed ? ", which a detector_scan_stop had closed already" : ", which is not open (no start of it came)");
}

void CycleMerger::end_cycle() {
    logging::Logger& log = debug_logger();
    // The map is rendered only when debug logging is on, because the text can be large.
    if (log.is_enabled_for(logging::DEBUG)) log.debug("AlignWorkerStop:stream_map:" + stream_map_text(stream_map));
    mark_cycle_end();
    std::vector<Value> ended;
    // Every open scan is sent each cycle. Its buffer is moved out and cleared, and a buffer with a
    // stop sends the merged record with type "detector_scan_stop".
    for (auto& [scan_id, entry] : stream_map) {
        mark_scan();
        const bool stop = contains_stop_task(entry.buffer);
        std::vector<Value> records(std::make_move_iterator(entry.buffer.begin()),
                                   std::make_move_iterator(entry.buffer.end()));
        entry.buffer.clear();
        Value merged = merge_tasks(std::move(records));
        if (stop) {
            merged["type"] = "detector_scan_stop";
            mark_stop();
            ended.push_back(scan_id);
        }
        output(merged);
    }
    // Erasing is deferred until after the loop so the iteration over `stream_map` stays valid.
    // `closed_` keeps at most `kKeptClosed` ids, dropping the oldest.
    for (const Value& id : ended) {
        stream_map.erase(id);
        closed_.push_back(id);
        if (closed_.size() > kKeptClosed) closed_.pop_front();
    }
}

AlignWorkerStop_error2::AlignWorkerStop_error2(std::string name_, const std::vector<InputAddress>& inputs_,
                                               const std::vector<OutputTriple>& outputs_,
                                               const MergerSettings& settings)
    : CycleMerger(std::move(name_), inputs_, outputs_, settings), logger(&logging::getLogger(kFabricLoggerName)) {}

// Waits only on its own input, with no timeout, so one silent input holds the whole cycle.
bool AlignWorkerStop_error2::wait_turn(std::size_t index, const std::atomic<bool>* stop) {
    std::vector<zmq::pollitem_t> item{{inputs[index]->sock.handle(), 0, ZMQ_POLLIN, 0}};
    return wait_inputs(item, std::chrono::milliseconds(-1), stop);
}

void AlignWorkerStop_error2::mark_stop() { logger->debug("AlignWorkerStop: scan stop, sent and closed"); }

AlignWorkerStop_error::AlignWorkerStop_error(std::string name_, const std::vector<InputAddress>& inputs_,
                                             const std::vector<OutputTriple>& outputs_,
                                             std::chrono::milliseconds timeout, const MergerSettings& settings)
    : CycleMerger(std::move(name_), inputs_, outputs_, settings), timeout_(timeout) {}

// Polls all inputs with `timeout_` but returns true only if this input is readable. Otherwise,
// unless stopped, it prints a line and the input is skipped for this cycle.
bool AlignWorkerStop_error::wait_turn(std::size_t index, const std::atomic<bool>* stop) {
    // The poll returns as soon as any input is readable.
    std::vector<zmq::pollitem_t> items;
    for (const auto& in : inputs) items.push_back({in->sock.handle(), 0, ZMQ_POLLIN, 0});
    wait_inputs(items, timeout_, stop);
    if (items[index].revents & ZMQ_POLLIN) return true;
    if (stopped(stop)) return false;
    std::cout << "!!!!! AlignWorkerStop: timeout read exit " << Worker::address(inputs[index]->ip, inputs[index]->port)
              << std::endl;
    return false;
}

void AlignWorkerStop_error::mark_cycle_end() { logging::getLogger().debug("AlignWorkerStop: cycle end"); }

void AlignWorkerStop_error::mark_scan() {
    std::cout << "AlignWorkerStop: scan" << std::endl;
    logging::getLogger().debug("AlignWorkerStop: scan");
}

void AlignWorkerStop_error::mark_stop() {
    std::cout << "AlignWorkerStop: scan stop" << std::endl;
    logging::getLogger().debug("AlignWorkerStop: scan stop");
}

}  // namespace kel
