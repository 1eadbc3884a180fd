// The node object: its endpoints, the receive loop, the dispatch by message
// kind and the storing of scan messages. The replay is in replay.cpp.
#include "kel/buffer/spool_node.hpp"

#include <cerrno>

#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_message.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/spool.hpp"

namespace kel::buffer {

namespace {

logging::Logger& node_log() { return logging::getLogger(); }

bool is_scan_message(const std::string& kind) {
    return kind == "detector_scan_start" || kind == "detector_scan_collect" || kind == "detector_scan_stop";
}

}  // namespace

SpoolNode::SpoolNode(std::string ip_, std::int64_t port_, std::string name_,
                     const std::optional<std::vector<OutputTriple>>& triples)
    : ip(std::move(ip_)), port(port_), name(std::move(name_)), failures_(name, node_log()) {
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
    paced_.reserve(outputs.size());
    for (auto& output : outputs) {
        paced_.emplace_back(*output, [this] { return stop_ && stop_->load(); });
        paced_.back().report_as(name, node_log(), [this] { return replaying_ + "; the node's loop waits"; });
    }
    node_log().info(name + ": input " + Worker::address(ip, Value(port)) + ", " + std::to_string(outputs.size()) +
                    " outputs, Redis " + kel_spool_context()->server());
}

void SpoolNode::start(const std::atomic<bool>& stop, long tick_ms) {
    stop_ = &stop;
    while (!stop) {
        try {
            if (!worker->poll_in(tick_ms)) continue;
            handle(worker->recv_multipart());
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;  // a signal: look at the stop flag again
        }
    }
}

void SpoolNode::handle(const std::vector<Bytes>& frames) {
    std::optional<NodeMessage> message = read_node_message(frames, name, node_log());
    if (!message) return;
    const std::string& kind = message->kind;
    try {
        if (is_scan_message(kind)) store(kind, message->record, message->frame);
        else if (kind == "kel_spool_to_file") replay(message->record, message->frame);
    } catch (const std::exception& e) {
        node_log().error(name + ": " + kind + " failed: " + e.what());
    }
}

void SpoolNode::store(const std::string& kind, const Value& record, const Buffer& frame) {
    const Value& scan_id = record.get("scan_id");
    std::string key;
    try {
        if (scan_id.is_null()) throw std::invalid_argument("no 'scan_id'");
        key = spool_key(scan_id);
    } catch (const std::exception& e) {
        node_log().error(name + ": " + kind + " ignored, nothing stored: " + e.what());
        return;
    }
    try {
        if (kind == "detector_scan_start") kel_spool_context()->command({"RPUSH", kSpoolIdList, key}, kSpoolIdList);
        kel_spool_write_encoded(scan_id, frame);  // the bytes as received
        failures_.succeeded();
    } catch (const SpoolError& e) {
        unstored_.lost(key);
        failures_.failed(kind, scan_id, e, true);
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
