/*
 * Merges one record from each input into one record per pass and sends it to every output. The
 * constructor binds the inputs and connects the outputs, and run repeats poll_once until the stop
 * flag is set. poll_once fills `buffer` in input order, so buffer index i always holds input i's
 * record, and the input waited on next is inputs[buffer.size()]. wait_for polls that one input
 * together with the outputs' room and deadlines. note_connection keeps, per input, the senders
 * last seen, to warn when one comes back over a new connection.
 */
#include "kel/fabric/align_worker.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/codec.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/proctitle.hpp"
#include "merger_io.hpp"

namespace kel {

AlignWorker::AlignWorker(std::string name_, const std::vector<InputAddress>& inputs_,
                         const std::vector<OutputTriple>& outputs_, const MergerSettings& settings)
    : name(std::move(name_)), logger_(&logging::getLogger(kFabricLoggerName)), settings_(settings) {
    setproctitle(name);
    inputs = detail::bind_inputs(inputs_, settings);
    outputs = detail::connect_held_outputs(outputs_, settings, name, *logger_);
}

// Without a stop flag the loop never ends and each poll waits without limit; with one, each poll
// lasts at most kStopSlice so the flag is looked at between slices.
void AlignWorker::run(const std::atomic<bool>* stop) {
    if (!stop) {
        while (true) poll_once(std::chrono::milliseconds(-1));
    }
    while (!*stop) poll_once(kStopSlice);
    // A pass cut short by the stop leaves its records in `buffer`: record i came from input i, so
    // each is handed over with its scan_id and that index.
    QueuedAtExit pending;  // the records of a pass that never completed
    for (std::size_t i = 0; i < buffer.size(); ++i) pending.add(buffer[i].get("scan_id"), i);
    detail::hand_over_held(outputs, *logger_, name, pending);
}

// Returns false when a signal came or `timeout` ran out before every input gave a record; `buffer`
// keeps what was read, so the next call resumes at the same input. A negative timeout sets no
// give_up.
bool AlignWorker::poll_once(std::chrono::milliseconds timeout) {
    using Clock = HeldOutput::Clock;
    const std::optional<Clock::time_point> give_up =
        timeout.count() < 0 ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + timeout);
    Buffer frame;  // with one input: the frame the merged record came in
    while (buffer.size() < inputs.size()) {
        std::size_t index = buffer.size();
        Worker& input = *inputs[index];
        if (!wait_for(input, give_up)) return false;
        // When recv_routed yields nothing, `index` is unchanged and the same input is waited on
        // again.
        auto message = detail::recv_routed(input, index, *logger_, name);
        if (!message) continue;
        try {
            note_connection(index, message->from);
            Value record = decode(message->payload.buf);
            if (!record.is_map()) throw TypeError(std::string("expected a record, got ") + record.kind_name());
            buffer.push_back(std::move(record));
            // Overwritten per input, but it is passed on only when there is one input, so it is
            // then that record's own frame.
            frame = message->payload.buf;
        } catch (const std::exception& e) {
            // The pass waits for this input's next record instead.
            logger_->error(name + ": channel " + std::to_string(index) + ": message refused: " + e.what());
            dropped_.note(*logger_, name, index, input, message->from.identity(), e.what());
        }
    }
    // With a single input the merged record came from one frame, which is handed to the outputs;
    // with more, nullptr is passed.
    const bool one_record = buffer.size() == 1;
    Value merged = merge_tasks(std::move(buffer));
    buffer.clear();
    detail::send_to_outputs(outputs, merged, *logger_, name, one_record ? &frame : nullptr);
    return true;
}

// True once `input` is readable; false on a signal or once give_up has passed. It loops because an
// output's room or deadline can end the poll first.
bool AlignWorker::wait_for(Worker& input, std::optional<HeldOutput::Clock::time_point> give_up) {
    using Clock = HeldOutput::Clock;
    while (true) {
        detail::flush_outputs(outputs);
        // past the budget the outputs drain first: the senders wait
        const bool over = detail::held_bytes(outputs) >= settings_.queue_bytes;
        items_.clear();
        items_.push_back({input.sock.handle(), 0, static_cast<short>(over ? 0 : ZMQ_POLLIN), 0});
        detail::poll_room(items_, outputs);
        std::optional<Clock::time_point> deadline = detail::output_deadline(outputs);
        // The poll ends at the earlier of give_up and the outputs' deadline: give_up in 50 ms
        // against an output deadline in 200 ms waits 50 ms.
        if (give_up && (!deadline || *give_up < *deadline)) deadline = give_up;
        if (poll_sockets(items_, detail::until(std::chrono::milliseconds(-1), deadline)) < 0)
            return false;  // a signal: the caller looks at its stop flag
        detail::flush_outputs(outputs);
        if (items_[0].revents & ZMQ_POLLIN) return true;
        if (give_up && Clock::now() >= *give_up) return false;
    }
}

// Per input, a deque of senders with their connections, oldest at the front; a sender seen again
// moves to the back.
void AlignWorker::note_connection(std::size_t index, const PeerConnection& from) {
    // a peer that set no id is a new sender with each connection: nothing to tell
    if (from.sender().empty() || !from.known()) return;
    constexpr std::size_t kKeptSenders = 64;
    if (senders_.size() <= index) senders_.resize(index + 1);
    std::deque<PeerConnection>& seen = senders_[index];
    auto it = std::find_if(seen.begin(), seen.end(), [&](const PeerConnection& c) { return c.same_sender(from); });
    PeerConnection last = from;
    // Same connection: the stored entry is kept, narrowed by hold_smaller; new connection: warned,
    // and `from` replaces it.
    if (it != seen.end()) {
        if (!it->same_connection(from)) {
            logger_->warning(name + ": channel " + std::to_string(index) + ": sender " +
                             sender_text(from.reply_to()) + " sends over a new connection: " +
                             ReplacedScans::cut_text() +
                             "; this input's messages may pair with the other inputs' out of turn from here");
        } else {
            last = std::move(*it);
            last.hold_smaller(from);  // its smallest message tells its connection
        }
        seen.erase(it);
    }
    seen.push_back(std::move(last));
    // what tells the senders apart holds a message of each: the oldest
    // senders are forgotten past the count or the byte budget
    std::size_t held = 0;
    for (const PeerConnection& c : seen) held += c.held_bytes();
    // At least one sender stays: with 65 held and room for 64, the oldest is popped once, and more
    // are popped while their held bytes exceed queue_bytes.
    while (seen.size() > 1 && (seen.size() > kKeptSenders || held > settings_.queue_bytes)) {
        held -= seen.front().held_bytes();
        seen.pop_front();
    }
}

void AlignWorker::output(const Value& data) { detail::send_to_outputs(outputs, data, *logger_, name); }

}  // namespace kel
