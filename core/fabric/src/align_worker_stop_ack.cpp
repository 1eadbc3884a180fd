/*
 * AlignWorkerStop variant that answers every stream-end stop it queues with an acknowledgement
 * frame sent back to the sender, and otherwise only writes debug or console text from its hooks.
 * The constructor makes each output expect replies and prepares each input for PendingReplies.
 * on_stop_queued hands one shared, pre-encoded ack to PendingReplies. after_cycle retries the acks
 * it could not deliver yet, and look_soon reports them as pending so the loop can come back for
 * another pass.
 */
#include "kel/fabric/align_worker_stop_ack.hpp"

#include <iostream>

#include "kel/codec.hpp"
#include "merger_io.hpp"
#include "pending_replies.hpp"

namespace kel {

// The ack frame is encoded once and shared, so every acknowledgement reuses the same bytes rather
// than encoding kStreamEndAck again for each stop.
AlignWorkerStopAck::AlignWorkerStopAck(std::string name_, const std::vector<InputAddress>& inputs_,
                                       const std::vector<OutputTriple>& outputs_, UserFunction f,
                                       const MergerSettings& settings)
    : AlignWorkerStop(std::move(name_), inputs_, outputs_, std::move(f), settings),
      acks_(std::make_unique<detail::PendingReplies>()), ack_frame_(encode(Value(kStreamEndAck)).share()) {
    // The storage node answers each stop; a failure it reports is logged.
    for (auto& output : outputs) output->expect_replies();
    // Inputs are the sockets the acks travel back through, so PendingReplies prepares each one
    // before any stop can arrive.
    for (auto& input : inputs) detail::PendingReplies::tell_unroutable(*input);
}

AlignWorkerStopAck::~AlignWorkerStopAck() = default;

// A readable channel gets a second debug line in addition to the first one.
void AlignWorkerStopAck::note_input(std::size_t index, bool readable) {
    debug([&] { return "del for index " + name + ": channel " + std::to_string(index) + " "; });
    if (readable) debug([&] { return "del befor recv " + name + ": channel " + std::to_string(index) + " "; });
}

void AlignWorkerStopAck::report_unreadable(const Value& message, const std::string& error) {
    std::cout << "task:" << repr(message) << ", error:" << error << std::endl;
}

void AlignWorkerStopAck::note_start(const Value&, const Value&) {}

// A failure of the forced stop is logged and swallowed, so the worker keeps running after a bad
// stop_force.
void AlignWorkerStopAck::handle_stop_force(const Value&, const Value&, const Value& scan_id) {
    try {
        forced_stop(scan_id);
    } catch (const std::exception& e) {
        logger->error(name + ": stop_force failed: " + e.what());
    }
}

// The ack goes out on input index, addressed by from.reply_to(), and settings_.peer_wait bounds
// the wait for the peer.
void AlignWorkerStopAck::on_stop_queued(std::size_t index, const PeerConnection& from) {
    // to the sender's live connection, also for a stop its old one delivered
    acks_->send(inputs, index, from.reply_to(), ack_frame_, kStreamEndAck, *logger, name, settings_.peer_wait);
}

// Retries only while acks are pending, so an idle cycle costs nothing here.
void AlignWorkerStopAck::after_cycle() {
    if (!acks_->empty()) acks_->retry(inputs, *logger, name, settings_.peer_wait);
}

// True while any ack is undelivered, so the caller can return soon and retry it.
bool AlignWorkerStopAck::look_soon() const { return !acks_->empty(); }

void AlignWorkerStopAck::report_unmatched(const Value& message) {
    debug([&] { return "!!!AlignWorkerStop: no matched task: " + repr(message); });
}

void AlignWorkerStopAck::note_check(bool after) {
    debug([&] {
        // With no inputs, last is 0 rather than the wrapped value of size() - 1.
        std::size_t last = inputs.empty() ? 0 : inputs.size() - 1;
        return std::string(after ? "del after check" : "del befor check") + name + ": channel " +
               std::to_string(last) + " task:" + repr(last_message_);
    });
}

void AlignWorkerStopAck::note_step(StepPoint point, const ScanQueues& queues, std::size_t min_len,
                                   const Value& merged) {
    debug([&]() -> std::string {
        switch (point) {
        case StepPoint::Incomplete:
            return "del stream_number is not equal. check" + std::to_string(stream_number) + ": streams " +
                   std::to_string(queues.size()) + " ";
        case StepPoint::Empty: return "del min_length <= 0 check: " + std::to_string(min_len);
        case StepPoint::BeforeOutput: return "del before output. " + repr(merged);
        case StepPoint::AfterOutput: return "del after output. " + repr(merged);
        case StepPoint::BeforeStopTest: return "del before are_all_tasks_stop_type. ";
        case StepPoint::AfterStopTest: return "del after are_all_tasks_stop_type. ";
        }
        // Only reached for a StepPoint value outside the listed cases; it yields an empty debug
        // text.
        return {};
    });
}

}  // namespace kel
