/*
 * Aligns scan messages from several inputs: each input's detector_scan_start, collect and stop
 * records for a scan_id are queued per input in stream_map, and each step takes the front of every
 * input's queue, merges them, runs the user function and sends the result. poll_once polls the
 * inputs, the outputs' room and the watched inputs' connection-change items, and when something is
 * due runs a cycle: begin_cycle, serve_input for each input in order, then end_cycle, which makes
 * the steps (check_send) and ends scans that cannot align, were cut off, lost their sender or
 * stalled. queued_bytes_ plus the outputs' held bytes form the budget against
 * settings_.queue_bytes; past it held_back holds inputs, each read one message ahead into parked_.
 * to_remove and stopped_ live for one cycle: scans named in to_remove go at its end, while
 * end_scan removes its scan at once.
 */
#include "kel/fabric/align_worker_stop.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "kel/codec.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/proctitle.hpp"
#include "kel/fabric/watched_input.hpp"
#include "merger_io.hpp"

namespace kel {

namespace {

// The values of a record's "type" that this merger tells apart.
const Value kStart("detector_scan_start");
const Value kCollect("detector_scan_collect");
const Value kStop("detector_scan_stop");
const Value kStopForce("stop_force");

// How soon a cycle looks again at a scan whose connection was cut, closed or
// is waited for, for the news of the input's connections.
constexpr std::chrono::milliseconds kCutLook(100);

// Compares with same_scan_id, not ==, the same test stream_map lookups are judged by here.
bool contains(const std::vector<Value>& ids, const Value& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const Value& held) { return same_scan_id(held, id); });
}

}  // namespace

using detail::text_of;

// Binds no inputs or outputs; stream_number is set again from inputs.size() in run.
AlignWorkerStop::AlignWorkerStop(std::string name_, UserFunction f, const MergerSettings& settings)
    : name(std::move(name_)), fun(std::move(f)), logger(&logging::getLogger(kFabricLoggerName)), settings_(settings),
      connections_(name, settings) {
    setproctitle(name);
}

AlignWorkerStop::AlignWorkerStop(std::string name_, const std::vector<InputAddress>& inputs_,
                                 const std::vector<OutputTriple>& outputs_, UserFunction f,
                                 const MergerSettings& settings)
    : AlignWorkerStop(std::move(name_), std::move(f), settings) {
    inputs = detail::bind_inputs(inputs_, settings_);
    outputs = detail::connect_held_outputs(outputs_, settings_, name, *logger);
    stream_number = inputs.size();
}

AlignWorkerStop::~AlignWorkerStop() = default;

// Each poll lasts at most kStopSlice while a stop flag is given; on stop, hand_over_at_exit passes
// on what is still held.
void AlignWorkerStop::run(const std::atomic<bool>* stop) {
    stream_number = inputs.size();
    if (!stop) {
        while (true) poll_once(std::chrono::milliseconds(-1));
    }
    while (!*stop) poll_once(kStopSlice);
    hand_over_at_exit();
}

// Returns true when an input was readable, steps waited or a scan's look was due; false on a
// signal, on a quiet time-out, and when only connection news came (its cycle still runs).
bool AlignWorkerStop::poll_once(std::chrono::milliseconds timeout) {
    detail::flush_outputs(outputs);
    const Hold hold = held_back();
    poll_items_.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i)
        poll_items_.push_back({inputs[i]->sock.handle(), 0, input_events(hold, i), 0});
    detail::poll_room(poll_items_, outputs);
    poll_connections(poll_items_);
    std::optional<HeldOutput::Clock::time_point> deadline = detail::output_deadline(outputs);
    if (hold.deadline && (!deadline || *hold.deadline < *deadline)) deadline = hold.deadline;
    // Steps already waiting are made without delay: the poll takes no time; otherwise it ends by
    // `timeout` or the nearest deadline.
    if (poll_sockets(poll_items_, hold.at_once() ? std::chrono::milliseconds(0) : detail::until(timeout, deadline)) < 0)
        return false;  // a signal: the caller looks at its stop flag
    detail::flush_outputs(outputs);
    bool readable_any = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) readable_any = readable_any || (poll_items_[i].revents & ZMQ_POLLIN);
    const bool look_due = hold.deadline && HeldOutput::Clock::now() >= *hold.deadline;
    // news of the inputs' connections: a cycle looks at the scans, though no input was read
    const bool changed = connections_changed(poll_items_);
    // Nothing read, nothing waiting and no look due: no cycle.
    if (!readable_any && !hold.at_once() && !look_due && !changed) return false;
    begin_cycle(hold);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        bool readable = (poll_items_[i].revents & ZMQ_POLLIN) != 0;
        note_input(i, readable);
        serve_input(i, readable);
    }
    end_cycle();
    // Connection news alone runs a cycle but returns false.
    return readable_any || hold.at_once() || look_due;
}

// Both parts count: bytes queued in stream_map and bytes the outputs still hold.
std::size_t AlignWorkerStop::budget_bytes() const {
    return queued_bytes_ + detail::held_bytes(outputs);
}

// The hold of one poll: which inputs are held, the nearest deadline to look again (an ending look,
// a connection's silence or kCutLook), and whether a cycle is due at once.
AlignWorkerStop::Hold AlignWorkerStop::held_back() {
    Hold hold{std::vector<bool>(inputs.size(), false), next_ending_look(), false};
    if (const auto silence = connections_.next_silence(stream_map); silence && (!hold.deadline || *silence < *hold.deadline))
        hold.deadline = silence;
    // Kept one slot per input, since inputs may be added after construction.
    parked_.resize(inputs.size());
    // a scan whose connection was cut, closed or is waited for waits for the
    // rules of its connection, and a reply for its sender's new connection:
    // looked at again soon
    if (connections_.pending(stream_map) || look_soon()) {
        const auto soon = HeldOutput::Clock::now() + kCutLook;
        if (!hold.deadline || soon < *hold.deadline) hold.deadline = soon;
    }
    // A cycle makes one step per scan, and may take two messages of an input
    // (the one read ahead and the next): the steps still waiting are made
    // at once, also when no input has more to read.
    hold.drain = steps_waiting();
    // Past the budget: every input held while an output holds frames; else only those that can
    // drain stay unheld; and when none can, all are held only while a scan stalls on a wait,
    // otherwise none.
    if (budget_bytes() >= settings_.queue_bytes) {
        // Past the budget only the inputs that can make the queues drain are
        // read, and none while an output holds frames: the others' senders
        // wait, however long that takes. When no input can be told to drain
        // (see catch_up_inputs), every input is read.
        if (outputs_hold()) {
            hold.held.assign(inputs.size(), true);
        } else {
            const std::vector<bool> catch_up = catch_up_inputs();
            if (std::find(catch_up.begin(), catch_up.end(), true) != catch_up.end()) {
                for (std::size_t i = 0; i < inputs.size(); ++i) hold.held[i] = !catch_up[i];
            } else if (connections_.stalled_on_a_wait(stream_map)) {
                // reading would only add to what waits: the scan waited for
                // goes on once its connection receives something, or ends
                hold.held.assign(inputs.size(), true);
            }
        }
    }
    // A parked message of an unheld input is handled in the next cycle, so that cycle is run at
    // once.
    for (std::size_t i = 0; i < inputs.size(); ++i) hold.drain = hold.drain || (!hold.held[i] && parked_[i]);
    return hold;
}

// A held input still gets POLLIN until one message is parked; only then is it left unpolled.
short AlignWorkerStop::input_events(const Hold& hold, std::size_t index) const {
    // a held input is read one message ahead: a stop_force acts at once
    const bool parked = index < parked_.size() && parked_[index];
    return static_cast<short>(hold.held[index] && parked ? 0 : ZMQ_POLLIN);
}

WatchedInput* AlignWorkerStop::watched(std::size_t index) const {
    return index < inputs.size() ? dynamic_cast<WatchedInput*>(inputs[index].get()) : nullptr;
}

// The time input `index` lost its connections, or nullopt when it is not watched or connected;
// with unread_counts, an input that has a parked or unread message counts as not gone yet.
std::optional<HeldOutput::Clock::time_point> AlignWorkerStop::unconnected_since(std::size_t index,
                                                                                bool unread_counts) const {
    WatchedInput* input = watched(index);
    if (!input) return std::nullopt;
    const auto since = input->unconnected_since();
    const bool parked = index < parked_.size() && parked_[index];
    if (!since || (unread_counts && (parked || input->has_unread()))) return std::nullopt;
    return since;
}

// The next time a scan waiting on an input without connection should be looked at, skipping scans
// whose first step waits behind a scan downstream.
std::optional<HeldOutput::Clock::time_point> AlignWorkerStop::next_ending_look() const {
    const auto ahead = ScanConnections::downstream(stream_map);
    return ScanEndings::next_look(
        stream_map, stream_number, [&](std::size_t i) { return unconnected_since(i, true); }, settings_.peer_wait,
        [&](const Value& scan_id, const ScanQueues& queues) { return !connections_.waits(ahead, scan_id, queues); });
}

// Input j can make scan queues drain when it has no queue for a scan that has messages, or an
// empty queue it has not stopped while it is the scan it started last or the scan's connection may
// still deliver.
std::vector<bool> AlignWorkerStop::catch_up_inputs() const {
    std::vector<bool> can(inputs.size(), false);
    const auto ahead = ScanConnections::downstream(stream_map);
    for (const auto& [scan_id, queues] : stream_map) {
        // a scan whose first step waits drains nothing
        if (connections_.waits(ahead, scan_id, queues)) continue;
        if (std::all_of(queues.begin(), queues.end(), [](const auto& q) { return q.second.empty(); })) continue;
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            const MessageQueue* queue = queues.find(j);
            const bool last_started = j < input_scans_.size() && input_scans_[j].any_started() &&
                                      same_scan_id(input_scans_[j].current(), scan_id);
            // an input that stopped the scan can make nothing of it drain; one
            // that went on over another connection, only while the scan's
            // connection brings something (ScanConnections)
            if (!queue || (queue->empty() && !queue->stopped &&
                           (last_started || (queue->waited_since && connections_.may_deliver(*queue)))))
                can[j] = true;
        }
    }
    // an input without connection for the wait is read out, so the scans that wait for it can end
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        // Without unread_counts: an input gone long enough for some scan is read even with
        // messages waiting, so those scans can end.
        const auto since = unconnected_since(j, false);
        if (since && ScanEndings::gone_for_a_scan(stream_map, j, *since, settings_.peer_wait)) can[j] = true;
    }
    return can;
}

bool AlignWorkerStop::outputs_hold() const {
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o->holding(); });
}

// A step needs a queue from every input (stream_number of them) and a message in each; a scan two
// of three inputs started is not ready.
bool AlignWorkerStop::ready(const ScanQueues& queues) const {
    return queues.size() == stream_number && queue_calculate_min_len(queues) > 0;
}

bool AlignWorkerStop::steps_waiting() const {
    const auto ahead = ScanConnections::downstream(stream_map);
    for (const auto& [scan_id, queues] : stream_map)
        if (ready(queues) && !connections_.waits(ahead, scan_id, queues)) return true;
    return false;
}

// The subtraction stops at zero, so queued_bytes_ never wraps below it.
QueuedMessage AlignWorkerStop::take_front(MessageQueue& queue) {
    QueuedMessage front = std::move(queue.front());
    queue.pop_front();
    queued_bytes_ -= std::min(queued_bytes_, front.bytes);
    return front;
}

void AlignWorkerStop::drop_all_scans() {
    stream_map.clear();
    queued_bytes_ = 0;
    input_scans_.clear();
    parked_.clear();
}

// Grows the list lazily up to `index`; each entry's name carries its channel number.
ReplacedScans& AlignWorkerStop::input_scans(std::size_t index) {
    while (input_scans_.size() <= index)
        input_scans_.emplace_back(name + ": channel " + std::to_string(input_scans_.size()), *logger);
    return input_scans_[index];
}

// held_ is copied so serve_input applies the same hold that this cycle's poll used.
void AlignWorkerStop::begin_cycle(const Hold& hold) {
    to_remove.clear();
    stopped_.clear();
    last_message_ = Value();
    held_ = hold.held;
}

// A parked message is handled before the one just read, keeping the input's order.
void AlignWorkerStop::serve_input(std::size_t index, bool readable) {
    parked_.resize(inputs.size());
    const bool held = index < held_.size() && held_[index];
    if (!held && parked_[index]) {
        auto parked = std::move(*parked_[index]);
        parked_[index].reset();
        handle_message(index, parked.from, parked.payload.buf);
    }
    if (!readable) return;
    auto message = detail::recv_routed(*inputs[index], index, *logger, name);
    if (!message) return;
    connections_.read(stream_map, index, message->from);
    // A held input parks one message; a stop_force is never parked, so it acts at once, and with
    // one already parked the next is handled directly.
    if (held && !parked_[index] && !is_stop_force(message->payload.buf)) {
        parked_[index] = Parked{std::move(message->from), std::move(message->payload)};  // waits until read again
        return;
    }
    handle_message(index, message->from, message->payload.buf);
}

// Decodes only to test the type; a payload that does not decode counts as no stop_force and is
// parked or reported by handle_message.
bool AlignWorkerStop::is_stop_force(const Buffer& payload) {
    try {
        const Value message = decode(payload);
        return message.is_map() && message.get("type") == kStopForce;
    } catch (const std::exception&) {
        return false;  // told when it is handled
    }
}

// Queues one record of input `index` or acts on it; records dropped before the end leave
// last_scan_id unchanged.
void AlignWorkerStop::handle_message(std::size_t index, const PeerConnection& from, const Buffer& payload) {
    const Bytes& identity = from.identity();
    Value message;
    try {
        message = decode(payload);
    } catch (const std::exception& e) {
        logger->error(name + ": channel " + std::to_string(index) + ": payload does not decode: " + e.what());
        note_dropped(index, identity, std::string("does not decode: ") + e.what());
        return;
    }
    if (debug_enabled()) last_message_ = message;
    debug([&] { return name + ": channel " + std::to_string(index) + " task:" + repr(message); });

    Value scan_id, scan_type, type;
    if (!message.is_map()) {
        report_unreadable(message, std::string("expected a record, got ") + message.kind_name());
        note_dropped(index, identity, "not a record: " + repr(message));
        return;
    }
    scan_id = message.get("scan_id");
    scan_type = message.get("scan_type");
    if (const Value* t = message.as_map().find("type")) {
        type = *t;
    } else {
        report_unreadable(message, "missing key 'type'");
        note_dropped(index, identity, "a record without 'type'");
        return;
    }
    // An unknown type is counted as dropped yet goes on: it reaches the last branch, and its
    // scan_id becomes last_scan_id.
    if (type != kStart && type != kCollect && type != kStop && type != kStopForce)
        note_dropped(index, identity, "unknown type " + repr(type));

    if (type == kStart && scan_id.is_real() && std::isnan(scan_id.as_real())) {
        // NaN equals no identifier, itself included: such a scan could never be found or ended
        logger->error(name + ": channel " + std::to_string(index) + ": start with scan_id NaN refused: " +
                      repr(message));
        return;
    }
    // drops_start decides whether this input's start belongs to a scan already ended before it
    // started.
    if (type == kStart && input_scans(index).drops_start(message)) {
        return;  // the late start of a scan the merger ended before this input started it: counted
    }
    if (type == kStart) {
        note_start(type, message);
        input_scans(index).started(message, from);
        connections_.started(stream_map, index, scan_id, from);
        // Read before `message` is moved into the queue below.
        const bool typed = message.as_map().contains("scan_type");
        // those a cut left without their stop end before its new start is
        // queued: their stops go out first
        std::vector<ScanEnding> cut = cut_off(index);
        // The scan started again is not ended by its own cut.
        std::erase_if(cut, [&](const ScanEnding& e) { return same_scan_id(e.scan_id, scan_id); });  // a re-run
        end_scans(cut);
        ScanQueues& queues = stream_map[scan_id];
        if (const MessageQueue* before = queues.find(index)) {
            logger->warning(name + ": scan " + repr(scan_id) + " started again by input " + std::to_string(index) +
                            " while it is open: the input's queue is replaced, " + std::to_string(before->size()) +
                            " queued messages of it dropped");
        }
        MessageQueue fresh;
        fresh.emplace_back(std::move(message), payload);
        fresh.received = 1;
        fresh.connection = from;
        MessageQueue& queue = queues[index];
        // The input's old queue bytes leave the budget before the fresh queue's one start record
        // is added.
        queued_bytes_ -= std::min(queued_bytes_, kel::queued_bytes(queue));  // a start again drops the input's queue
        queue = std::move(fresh);
        queued_bytes_ += payload.size();
        // Set only from a start that carries scan_type: a later start without the key keeps the
        // type already held.
        if (typed) queues.scan_type = scan_type;
    } else if (type == kStopForce) {
        // a stop_force naming a scan that a newer start waits behind ends that scan alone
        if (auto waited = connections_.forced(stream_map, scan_id)) end_scans({*waited}, EndAt::Once);
        else handle_stop_force(type, message, scan_id);
    } else if (type == kCollect || type == kStop) {
        ScanQueues* queues = stream_map.find(scan_id);
        MessageQueue* queue = queues ? queues->find(index) : nullptr;
        if (input_scans(index).drops_old_run(message, from)) {
            return;  // of an earlier run of a scan that started again over another connection: counted
        } else if (queue && !queue->stopped && queue->connection.known() && from.known() &&
                   !queue->connection.same_connection(from)) {
            // it crossed a cut: the scan is ended, and this record counted with its later ones
            end_scans({ScanEndings::crossed(scan_id, index, type)}, EndAt::Once);
            input_scans(index).drops(message, from);
            return;
        } else if (queue) {
            ++queue->received;
            // A scan that can make no step more still counts the record in `received`, and
            // `unaligned` tallies it for the ending's report.
            if (cannot_step(*queues)) {
                ++queue->unaligned;  // no step can take it: dropped, counted in the scan's ending
            } else {
                queue->emplace_back(std::move(message), payload);
                queued_bytes_ += payload.size();
            }
            if (type == kStop) {
                queue->stopped = true;
                on_stop_queued(index, from);
                ReplacedScans& seen = input_scans(index);
                // Reports once this input's current scan is stopped.
                if (same_scan_id(seen.current(), scan_id)) seen.report();
            }
        } else if (input_scans(index).drops(message, from)) {
            return;  // of a scan this input left for a newer start: counted, the last fields stay
        } else if (queues) {
            logger->error(name + ": channel " + std::to_string(index) + " has not started scan " + repr(scan_id) +
                          ", message dropped: " + repr(message));
        } else {
            report_unmatched(message);
        }
    } else if (!stream_map.contains(scan_id)) {
        report_unmatched(message);
    }
    // Recorded for handle_stop_force, which acts only on a stop_force naming this scan.
    last_scan_id = std::move(scan_id);
    last_scan_type = std::move(scan_type);
}

// Steps go out first, so aligned data leaves before any scan ends; removals wait until every
// ending of the cycle is known.
void AlignWorkerStop::end_cycle() {
    note_check(false);
    check_send();
    note_check(true);
    drop_unaligned();
    end_scans(ScanEndings::unalignable(stream_map, stream_number));
    connections_.look(stream_map, [&](std::size_t i) { return drained(i); });
    for (std::size_t i = 0; i < inputs.size(); ++i) end_scans(cut_off(i));
    // EndAt::ItsTurn skips a scan whose first step waits behind a scan downstream.
    end_scans(ScanEndings::without_sender(
                  stream_map, stream_number, [&](std::size_t i) { return unconnected_since(i, true); },
                  settings_.peer_wait),
              EndAt::ItsTurn);
    // stalled is told whether the budget is spent.
    end_scans(connections_.stalled(stream_map, budget_bytes() >= settings_.queue_bytes));
    remove_ended();
    after_cycle();
}

// Ends the scans of input `index` whose connection was cut, once the input is drained, unless the
// input has a connection besides the queue's.
std::vector<ScanEnding> AlignWorkerStop::cut_off(std::size_t index) {
    WatchedInput* input = watched(index);
    return connections_.cut_off(
        stream_map, index, [&] { return drained(index); },
        [&](const MessageQueue& q) { return input && input->connected_besides(q.connection); });
}

// Appends one change item per watched input; change_inputs_ maps item k after changes_at_ back to
// its input.
void AlignWorkerStop::poll_connections(std::vector<zmq::pollitem_t>& items) {
    changes_at_ = items.size();
    change_inputs_.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (WatchedInput* input = watched(i)) {
            items.push_back(input->change_item());
            change_inputs_.push_back(i);
        }
    }
}

bool AlignWorkerStop::connections_changed(const std::vector<zmq::pollitem_t>& items) {
    bool changed = false;
    // The bound on items.size() stops at any item missing after the poll.
    for (std::size_t k = 0; k < change_inputs_.size() && changes_at_ + k < items.size(); ++k) {
        if (!(items[changes_at_ + k].revents & ZMQ_POLLIN)) continue;
        changed = true;
        if (WatchedInput* input = watched(change_inputs_[k])) input->look();
    }
    if (changed) connections_.news(stream_map);  // connections made or lost: each queue's is looked at anew
    return changed;
}

// A parked message means not drained; otherwise the socket's ZMQ_EVENTS tells whether more waits.
bool AlignWorkerStop::drained(std::size_t index) const {
    if (index < parked_.size() && parked_[index]) return false;
    return (socket_events(inputs[index]->sock) & ZMQ_POLLIN) == 0;
}

// A scan that can make no more steps has every queue cleared into `unaligned`, its bytes released;
// the scan stays until ended.
void AlignWorkerStop::drop_unaligned() {
    for (auto& [id, queues] : stream_map) {
        if (contains(to_remove, id) || !cannot_step(queues)) continue;
        for (auto& [index, queue] : queues) {
            queue.unaligned += queue.size();
            queued_bytes_ -= std::min(queued_bytes_, kel::queued_bytes(queue));
            queue.clear();
        }
    }
}

void AlignWorkerStop::remove_scan(const Value& id) {
    if (const ScanQueues* queues = stream_map.find(id))
        for (const auto& [index, queue] : *queues) queued_bytes_ -= std::min(queued_bytes_, kel::queued_bytes(queue));
    stream_map.erase(id);
    // An empty map sets the count to zero, clearing any drift the clamped subtractions left.
    if (stream_map.empty()) queued_bytes_ = 0;
}

void AlignWorkerStop::remove_ended() {
    for (const Value& id : to_remove) remove_scan(id);
}

// Sends the stop of last_scan_id once per cycle, then marks scan_id and every held scan for
// removal: a stop_force drops them all.
void AlignWorkerStop::forced_stop(const Value& scan_id) {
    check_send();
    if (contains(stopped_, last_scan_id)) {
        debug([&] { return name + ": stop of scan " + repr(last_scan_id) + " already sent in this cycle"; });
    } else if (force_stop(last_scan_id, last_scan_type)) {
        stopped_.push_back(last_scan_id);
    } else {
        const bool held = std::any_of(stream_map.begin(), stream_map.end(), [&](const auto& scan) {
            return !same_scan_id(scan.first, last_scan_id) || !scan.second.empty();
        });
        logger->warning(name + ": stop_force of scan " + repr(scan_id) + ": no detector_scan_stop sent for scan " +
                        repr(last_scan_id) + ", whose detector_scan_start never went out" +
                        (held ? "; the scans held are dropped" : "; it ends nothing"));
    }
    to_remove.push_back(scan_id);
    for (const auto& [id, queues] : stream_map) to_remove.push_back(id);
}

// Returns the merged record as it was before `fun`, or null when there is no function or it threw;
// on a throw `merged` is restored.
Value AlignWorkerStop::apply_user_function(Value& merged) {
    if (!fun) return Value();
    Value unchanged = merged;
    try {
        fun(merged);
        return unchanged;
    } catch (const std::exception& e) {
        logger->error(name + ": user function failed, merged message sent without it: " + e.what());
    } catch (...) {
        logger->error(name + ": user function failed, merged message sent without it");
    }
    merged = std::move(unchanged);
    return Value();
}

// Makes one step per scan; a scan whose ready first step waits behind one downstream is retried
// below.
void AlignWorkerStop::check_send() {
    auto ahead = ScanConnections::downstream(stream_map);
    // one step of a scan, unless its first step waits behind a scan downstream
    auto step_or_wait = [&](const Value& scan_id, ScanQueues& queues) {
        if (ready(queues) && connections_.holds(stream_map, ahead, scan_id, queues, *logger)) return false;
        const bool was_ahead = queues.start_sent && !queues.stop_sent;
        step(scan_id, queues);
        // The scans ahead are recomputed only when this step changed whether the scan lies between
        // its start and its stop.
        if (was_ahead != (queues.start_sent && !queues.stop_sent)) ahead = ScanConnections::downstream(stream_map);
        return true;
    };
    std::vector<const Value*> waiting;
    for (auto& [scan_id, queues] : stream_map)
        if (!step_or_wait(scan_id, queues)) waiting.push_back(&scan_id);
    // a stop that went out in this pass lets the scans that waited behind it go, after it
    for (std::size_t before = 0; !waiting.empty() && waiting.size() != before;) {
        before = waiting.size();
        std::erase_if(waiting, [&](const Value* scan_id) { return step_or_wait(*scan_id, *stream_map.find(*scan_id)); });
    }
}

// One step of the scan: the front message of each input's queue merged; nothing happens unless
// every input has started and each queue has one.
void AlignWorkerStop::step(const Value& scan_id, ScanQueues& queues) {
    if (queues.size() != stream_number) {
        note_step(StepPoint::Incomplete, queues, 0, Value());
        return;
    }
    std::size_t min_len = queue_calculate_min_len(queues);
    if (min_len == 0) {
        note_step(StepPoint::Empty, queues, min_len, Value());
        return;
    }
    std::vector<Value> tasks;
    tasks.reserve(queues.size());
    Buffer frame;  // the frame of the step's message when it has one message
    for (auto& [index, queue] : queues) {
        QueuedMessage front = take_front(queue);
        tasks.push_back(std::move(front.message));
        // Each queue overwrites it, so with one input it is that message's frame; send_step uses
        // it only then.
        frame = std::move(front.frame);
    }
    const std::size_t parts = tasks.size();
    bool all_stop = are_all_tasks_stop_type(tasks);
    // a stop paired with other messages: the inputs sent different numbers of messages
    std::vector<std::size_t> order;
    std::vector<Value> types;
    // A stop mixed with other types is gathered for a warning, once per scan.
    if (!all_stop && !queues.uneven_told &&
        std::any_of(tasks.begin(), tasks.end(), [](const Value& t) { return t.get("type") == kStop; })) {
        for (const auto& [index, queue] : queues) order.push_back(index);
        for (const Value& t : tasks) types.push_back(t.get("type"));
    }
    Value merged = merge_tasks(std::move(tasks));
    Value unchanged = apply_user_function(merged);
    note_step(StepPoint::BeforeOutput, queues, min_len, merged);
    const bool function_applied = !unchanged.is_null();
    // Retried without the function only when the function's result failed to send.
    if (!send_step(merged, parts, frame, function_applied) && function_applied) {
        // what the user function made cannot travel: the step goes out as merged
        logger->error(name + ": merged message of scan " + repr(scan_id) + " sent without the user function");
        merged = std::move(unchanged);
        send_step(merged, parts, frame, false);
    }
    note_step(StepPoint::AfterOutput, queues, min_len, merged);
    queues.start_sent = true;
    if (merged.get("type") == kStop) queues.stop_sent = true;
    if (!types.empty()) tell_uneven(scan_id, queues, order, types, merged.get("type"));
    note_step(StepPoint::BeforeStopTest, queues, min_len, merged);
    note_step(StepPoint::AfterStopTest, queues, min_len, merged);
    // Every input sent its stop: the scan is marked removed and its stop as sent in this cycle.
    if (all_stop) {
        debug([&] { return name + " merged:" + repr(merged) + " all stop"; });
        to_remove.push_back(scan_id);
        stopped_.push_back(scan_id);
    } else {
        debug([&] { return name + " merged:" + repr(merged); });
    }
}

// Sends every step the queues can still make and a stop; returns false when the start never went
// out and cannot go now.
bool AlignWorkerStop::force_stop(const Value& scan_id, const Value& scan_type) {
    ScanQueues& queues = stream_map[scan_id];
    // no stop for a scan whose start never went out, nor may its start go
    // out now while its first step waits behind a scan downstream
    if (!queues.start_sent &&
        (!ready(queues) || connections_.waits(ScanConnections::downstream(stream_map), scan_id, queues)))
        return false;
    queues.stop_sent = true;
    // Not every input started: no step can form, so only a synthetic stop goes out.
    if (queues.size() != stream_number) {
        output(synthetic_stop(scan_id, scan_type));
        return true;
    }
    std::size_t steps = queue_calculate_min_len(queues);
    for (std::size_t n = 0; n < steps; ++n) {
        std::vector<Value> tasks;
        tasks.reserve(queues.size());
        Buffer frame;
        for (auto& [index, queue] : queues) {
            QueuedMessage front = take_front(queue);
            tasks.push_back(std::move(front.message));
            frame = std::move(front.frame);
        }
        const std::size_t parts = tasks.size();
        Value merged = merge_tasks(std::move(tasks));
        send_step(merged, parts, frame, false);
        queues.start_sent = true;
        // A merged stop ends it; otherwise a synthetic stop follows the last step.
        if (merged.get("type") == kStop) return true;
    }
    output(synthetic_stop(scan_id, scan_type));
    return true;
}

namespace {

// "input 0: <text of its queue>, input 1: ..." in input order.
template <typename Fn>
std::string per_input(const ScanQueues& queues, Fn&& text) {
    // Sorted by input index, so the text reads in input order.
    std::vector<std::pair<std::size_t, const MessageQueue*>> sorted;
    for (const auto& [index, queue] : queues) sorted.emplace_back(index, &queue);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [index, queue] : sorted)
        out += (out.empty() ? "" : ", ") + std::string("input ") + std::to_string(index) + ": " + text(*queue);
    return out;
}

std::string type_text(const Value& type) { return type.is_text() ? type.as_text() : repr(type); }

}  // namespace

// Logs, once per scan, which inputs' stops were merged with other inputs' records: order {0, 1}
// with types {stop, collect} names input 0's stop with the collect of input 1.
void AlignWorkerStop::tell_uneven(const Value& scan_id, ScanQueues& queues, const std::vector<std::size_t>& order,
                                  const std::vector<Value>& types, const Value& sent_type) {
    queues.uneven_told = true;
    std::vector<std::size_t> stopped_inputs;
    std::string others;
    for (std::size_t k = 0; k < order.size() && k < types.size(); ++k) {
        if (types[k] == kStop) {
            stopped_inputs.push_back(order[k]);
        } else {
            others += (others.empty() ? "the " : " and the ") + type_text(types[k]) + " of input " +
                      std::to_string(order[k]);
        }
    }
    std::sort(stopped_inputs.begin(), stopped_inputs.end());
    std::string stops;
    for (std::size_t i : stopped_inputs) stops += (stops.empty() ? "" : ", ") + std::to_string(i);
    logger->warning(name + ": scan " + repr(scan_id) + ": the inputs sent different numbers of messages (" +
                    per_input(queues, [](const MessageQueue& q) {
                        return std::to_string(q.received) + (q.stopped ? " with its stop" : " so far");
                    }) +
                    "); this step merges the detector_scan_stop of input" + (stopped_inputs.size() > 1 ? "s " : " ") +
                    stops + " with " + others + " and goes out as " + type_text(sent_type) +
                    ": the rows of this scan are not aligned");
}

// Once ends each scan at once; other modes skip a scan whose first step waits downstream, and
// AllStarted also one some input has not started. Scans already marked for removal or gone are
// skipped.
void AlignWorkerStop::end_scans(const std::vector<ScanEnding>& endings, EndAt at) {
    for (const ScanEnding& ending : endings) {
        const ScanQueues* queues = stream_map.find(ending.scan_id);
        if (!queues || contains(to_remove, ending.scan_id)) continue;
        // a scan whose first step waits behind another ends after its aligned steps went out
        if (at != EndAt::Once && connections_.waits(ScanConnections::downstream(stream_map), ending.scan_id, *queues))
            continue;
        // and one that an input has not started yet (it may run well behind)
        // ends once every input has, so what they can still align goes out
        if (at == EndAt::AllStarted && queues->size() < stream_number) continue;
        end_scan(ending);
    }
}

// Logs per input what was received and what is dropped, sends a stop when none went out and the
// start did, then removes the scan.
void AlignWorkerStop::end_scan(const ScanEnding& ending) {
    const Value& scan_id = ending.scan_id;
    const bool plain = ending.plain;
    ScanQueues& queues = *stream_map.find(scan_id);
    std::string sent;
    for (std::size_t i = 0; i < stream_number; ++i) {
        const MessageQueue* q = queues.find(i);
        sent += (i == 0 ? "" : ", ") + std::string("input ") + std::to_string(i) + ": " +
                (!q ? std::string("no start")
                    : std::to_string(q->received) + (plain ? "" : q->stopped ? " with its stop" : " so far"));
    }
    const bool stop_sent = queues.stop_sent;
    const bool stopped_now = !stop_sent && force_stop(scan_id, queues.scan_type);
    logger->warning(name + ": scan " + repr(scan_id) + " " + ending.why + " (" + sent +
                    "); ended as a stop_force ends it (" +
                    (stop_sent ? "its detector_scan_stop had gone out already"
                     : stopped_now ? "one detector_scan_stop sent"
                                   : "no detector_scan_stop sent, as its detector_scan_start never went out") +
                    "); dropped: " + per_input(queues, [](const MessageQueue& q) {
                        const std::size_t n = q.size() + q.unaligned;
                        return std::to_string(n) + (n == 1 ? " message" : " messages");
                    }));
    // what its inputs may still send of it is dropped and counted
    for (std::size_t i = 0; i < stream_number; ++i) {
        const MessageQueue* q = queues.find(i);
        // An input that has not stopped the scan, or never started it, has its later records of it
        // dropped and counted.
        if (!q || !q->stopped) input_scans(i).ended(scan_id, ending.later, !q);
    }
    stopped_.push_back(scan_id);
    remove_scan(scan_id);  // at once: no step of it forms after its stop
}

void AlignWorkerStop::output(const Value& data) { detail::send_to_outputs(outputs, data, *logger, name); }

// A step of one message, unchanged by the user function, passes its received frame; any other goes
// as nullptr.
bool AlignWorkerStop::send_step(const Value& merged, std::size_t parts, const Buffer& frame, bool function_applied) {
    const bool as_received = parts == 1 && !function_applied && !frame.empty();
    return detail::send_to_outputs(outputs, merged, *logger, name, as_received ? &frame : nullptr);
}

// ---- this merger's own records and rules ----

void AlignWorkerStop::note_input(std::size_t, bool) {}

// Counted through dropped_ with the input and sender identity.
void AlignWorkerStop::note_dropped(std::size_t index, const Bytes& identity, const std::string& why) {
    dropped_.note(*logger, name, index, *inputs[index], identity, why);
}

void AlignWorkerStop::report_unreadable(const Value& message, const std::string& error) {
    logger->error("task:" + repr(message) + ", error:" + error);
}

void AlignWorkerStop::note_start(const Value& type, const Value& message) {
    debug([&] { return "start type:" + text_of(type) + ",task:" + repr(message); });
}

// Exceptions from forced_stop are logged, so the cycle goes on.
void AlignWorkerStop::handle_stop_force(const Value& type, const Value& message, const Value& scan_id) {
    debug([&] {
        return "stop_force type:" + text_of(type) + ",task:" + repr(message) + ",last_scan_id:" + repr(last_scan_id) +
               ",last_scan_type:" + repr(last_scan_type);
    });
    try {
        if (same_scan_id(scan_id, last_scan_id)) {
            forced_stop(scan_id);
        } else {
            logger->warning(name + ": stop_force of scan " + repr(scan_id) +
                            " ends nothing: it acts only when it names the scan of the message handled just before "
                            "it (" + (last_scan_id.is_null() && last_scan_type.is_null() ? std::string("none yet")
                                                                                          : "scan " + repr(last_scan_id)) +
                            "), or a scan that a newer start waits behind");
        }
    } catch (const std::exception& e) {
        logger->error(std::string("exception ") + e.what());
    }
}

// Hook with no action in this merger; the three below are the same.
void AlignWorkerStop::on_stop_queued(std::size_t, const PeerConnection&) {}

void AlignWorkerStop::report_unmatched(const Value& message) {
    logger->error("!!!AlignWorkerStop: no matched task: " + repr(message));
}

void AlignWorkerStop::note_check(bool) {}

void AlignWorkerStop::note_step(StepPoint, const ScanQueues&, std::size_t, const Value&) {}

}  // namespace kel
