// The node object: its endpoints, the receive loop, the dispatch by message
// kind and the storing of scan messages. The replay is in replay.cpp.
#include "kel/buffer/spool_node.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/exit_flush.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_message.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/spool.hpp"

namespace kel::buffer {

namespace {

logging::Logger& node_log() { return logging::getLogger(); }

std::string id_text(const Value& scan_id) { return scan_id.is_text() ? scan_id.as_text() : repr(scan_id); }

bool is_scan_message(const std::string& kind) {
    return kind == "detector_scan_start" || kind == "detector_scan_collect" || kind == "detector_scan_stop";
}

}  // namespace

SpoolNode::SpoolNode(std::string ip_, std::int64_t port_, std::string name_,
                     const std::optional<std::vector<OutputTriple>>& triples)
    : ip(std::move(ip_)), port(port_), name(std::move(name_)), failures_(name, node_log()), replaced_(name, node_log()) {
    kel_spool_context();  // unusable store settings fail the start, not the first message
    try {
        worker = std::make_unique<Worker>(ROUTER, ip, Value(port), false);
    } catch (const zmq::error_t& e) {
        throw BindError(std::string("cannot bind the input (") + kBoundBy + ") at " + Worker::address(ip, Value(port)) +
                        ": " + e.what());
    }
    if (triples) {
        for (const OutputTriple& t : *triples) {
            outputs.push_back(std::make_unique<Worker>(DEALER, t.ip, Value(t.port), true, nullptr, t.filter,
                                                       paced_output_options()));
        }
    }
    node_log().info(name + ": input " + Worker::address(ip, Value(port)) + ", " + std::to_string(outputs.size()) +
                    " outputs, Redis " + kel_spool_context()->server());
}

void SpoolNode::start(const std::atomic<bool>& stop, long tick_ms) {
    replayer_ = std::make_unique<Replayer>(outputs, stop, name);
    // While replays wait for their turn, the loop looks for it often.
    constexpr long kReplayTick = 20;
    while (!stop) {
        start_due_replay();
        // A burst is read message after message without a poll in between;
        // the poll waits only once the input has nothing queued. A signal
        // ends the wait: the loop looks at the stop flag.
        std::optional<Routed> received = worker->try_recv_routed();
        if (!received) {
            if (!worker->poll_in(asked_.empty() ? tick_ms : std::min(tick_ms, kReplayTick))) continue;
            received = worker->recv_routed();
        }
        handle(*received);
    }
    store_what_arrived();
    for (const Asked& asked : asked_) {
        node_log().error(name + ": replay of scan " + id_text(asked.command.at("scan_id")) +
                         " not made: the node was stopped");
    }
    asked_.clear();
    replayer_.reset();  // ends the replay at hand, naming what its outputs did not get
}

void SpoolNode::store_what_arrived() {
    stopping_ = true;  // replays asked for from now on are not made
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = end_deadline();
    // Read until nothing more comes for a moment, within the bound: every
    // Redis command ends at the same deadline.
    constexpr std::chrono::milliseconds kQuiet{100};
    while (Clock::now() < deadline) {
        const auto wait = std::min(kQuiet, left_until(deadline));
        if (!worker->poll_in(wait.count())) break;
        handle(worker->recv_routed());
    }
    // Past the bound: what the input still holds is read and counted, not stored.
    std::size_t unread = 0;
    const Clock::time_point counted_by = Clock::now() + kQuiet;
    while (Clock::now() < counted_by && worker->poll_in(0)) {
        worker->recv_routed();
        ++unread;
    }
    if (unread > 0) {
        node_log().error(name + ": the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(exit_flush_ms()) +
                         ") ran out: " + std::to_string(unread) + (unread == 1 ? " message" : " messages") +
                         " that had reached the node were not stored");
    }
    failures_.finish();
}

void SpoolNode::handle(const Routed& received) {
    std::optional<NodeMessage> message = read_node_message(received, name, node_log());
    if (!message) return;
    const std::string& kind = message->kind;
    try {
        if (is_scan_message(kind)) store(*message);
        else if (kind == "kel_spool_to_file") replay(message->record, message->frame);
    } catch (const std::exception& e) {
        node_log().error(name + ": " + kind + " failed: " + e.what());
    }
}

void SpoolNode::store(const NodeMessage& message) {
    const std::string& kind = message.kind;
    const Value& record = message.record;
    const Value& scan_id = record.get("scan_id");
    std::string key;
    try {
        if (scan_id.is_null()) throw std::invalid_argument("no 'scan_id'");
        key = spool_key(scan_id);
    } catch (const std::exception& e) {
        node_log().error(name + ": " + kind + " ignored, nothing stored: " + e.what());
        return;
    }
    const bool is_start = kind == "detector_scan_start";
    if (!is_start && !replaced_.admit(record, message.from)) return;  // of a scan a newer start replaced: counted
    try {
        if (is_start) {
            kel_spool_mark_origin(scan_id);
            kel_spool_context()->command({"RPUSH", kSpoolIdList, key}, kSpoolIdList);
        } else if (replaced_.crosses_cut(record, message.from) && cut_marked_ != key) {
            // marked before the record is stored: a replay never finds it without its mark
            kel_spool_mark_cut(scan_id, "a " + kind + " came over another connection than its start: " +
                                            ReplacedScans::cut_text());
            cut_marked_ = key;
        }
    } catch (const SpoolError& e) {
        unstored_.lost(key);  // the record itself was not sent
        failures_.failed(kind, scan_id, e, true);
        return;
    }
    try {
        unstored_.stored(key, kel_spool_write_encoded(scan_id, message.frame));  // the bytes as received
        if (is_start) {
            replaced_.started(record, message.from);
            cut_marked_.reset();
        }
        failures_.succeeded();
    } catch (const SpoolError& e) {
        // Sent but not answered, it may be stored: the list tells once Redis answers again.
        if (e.maybe_applied) unstored_.unanswered(key);
        else unstored_.lost(key);
        failures_.failed(kind, scan_id, e, !e.maybe_applied);
        return;
    }
    write_unstored();
}

void SpoolNode::write_unstored() {
    if (!unstored_.pending()) return;
    try {
        unstored_.flush();
    } catch (const SpoolError& e) {
        node_log().error(name + ": the number of records not stored could not be written, kept for the next attempt: " +
                         e.what());
    }
}

}  // namespace kel::buffer
