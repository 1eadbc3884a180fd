#include "kel/fabric/align_worker_stop_error.hpp"

#include <iostream>
#include <optional>

#include "kel/codec.hpp"
#include "kel/errors.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/proctitle.hpp"
#include "merger_io.hpp"

namespace kel {

namespace {

const Value kStart("detector_scan_start");
const Value kStop("detector_scan_stop");

// One message of a ROUTER input: the identity frame (the connection it came
// over) and the payload decoded into a record with a `type`. Nothing when the
// message cannot be used; what was wrong is printed ("task:...", ", error:...").
std::optional<std::pair<Bytes, Value>> receive_routed(Worker& input) {
    std::vector<Bytes> frames = input.recv_multipart();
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
    if (!record.is_map() || !record.as_map().contains("type")) {
        std::cout << "task:" << repr(record) << ", error:"
                  << (record.is_map() ? std::string("missing key 'type'")
                                      : std::string("expected a record, got ") + record.kind_name())
                  << std::endl;
        return std::nullopt;
    }
    return std::make_pair(std::move(frames[0]), std::move(record));
}

std::optional<Value> receive_record(Worker& input) {
    auto routed = receive_routed(input);
    if (!routed) return std::nullopt;
    return std::move(routed->second);
}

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

bool contains_stop_task(const List& buffer) {
    for (const Value& record : buffer)
        if (record.is_map() && record.get("type") == kStop) return true;
    return false;
}

void read_until_start(CycleStreamMap& stream_map, Worker& input) {
    while (true) {
        std::optional<Value> record = receive_record(input);
        if (!record || !(record->get("type") == kStart)) continue;
        Value scan_id = record->get("scan_id");
        stream_map[scan_id].buffer.push_back(std::move(*record));
        return;
    }
}

CycleMerger::CycleMerger(std::string name_, const std::vector<InputAddress>& inputs_,
                         const std::vector<OutputTriple>& outputs_)
    : name(std::move(name_)) {
    setproctitle(name);
    inputs = detail::bind_inputs(inputs_, MergerSettings{});
    outputs = detail::connect_outputs(outputs_, MergerSettings{});
}

void CycleMerger::output(const Value& data) {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        try {
            if (!outputs[k]->passes(data)) continue;
        } catch (const KeyError&) {
            continue;  // a union without scan_type (an empty one) is for the unfiltered outputs only
        }
        try {
            outputs[k]->send_dumps_nofilter(data);
        } catch (const std::exception& e) {
            debug_logger().error(name + ": output " + std::to_string(k) + ": send failed: " + e.what());
        }
    }
}

void CycleMerger::run() {
    while (true) cycle();
}

void CycleMerger::cycle() {
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (wait_turn(i)) take_one(i);
    end_cycle();
}

void CycleMerger::take_one(std::size_t index) {
    auto routed = receive_routed(*inputs[index]);
    if (!routed) return;
    const Bytes& connection = routed->first;
    std::optional<Value> record = std::move(routed->second);
    while (runs_.size() <= index) runs_.emplace_back(name + ": channel " + std::to_string(runs_.size()), debug_logger());
    ReplacedScans& runs = runs_[index];
    if (record->get("type") == kStart) runs.started(*record, connection);
    else if (runs.drops_old_run(*record, connection)) return;  // of an earlier run of a scan that started again
    Value scan_id = record->get("scan_id");
    if (ScanBuffer* entry = stream_map.find(scan_id)) {
        entry->buffer.push_back(std::move(*record));
    } else if (record->get("type") == kStart) {
        stream_map[scan_id].buffer.push_back(std::move(*record));
    } else {
        read_until_start(stream_map, *inputs[index]);
    }
}

void CycleMerger::end_cycle() {
    logging::Logger& log = debug_logger();
    if (log.is_enabled_for(logging::DEBUG)) log.debug("AlignWorkerStop:stream_map:" + stream_map_text(stream_map));
    mark_cycle_end();
    std::vector<Value> ended;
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
    for (const Value& id : ended) stream_map.erase(id);
}

AlignWorkerStop_error2::AlignWorkerStop_error2(std::string name_, const std::vector<InputAddress>& inputs_,
                                               const std::vector<OutputTriple>& outputs_)
    : CycleMerger(std::move(name_), inputs_, outputs_), logger(&logging::getLogger(kFabricLoggerName)) {}

bool AlignWorkerStop_error2::wait_turn(std::size_t index) { return inputs[index]->poll_in(-1); }

void AlignWorkerStop_error2::mark_stop() { logger->debug("AlignWorkerStop: scan stop, sent and closed"); }

AlignWorkerStop_error::AlignWorkerStop_error(std::string name_, const std::vector<InputAddress>& inputs_,
                                             const std::vector<OutputTriple>& outputs_,
                                             std::chrono::milliseconds timeout)
    : CycleMerger(std::move(name_), inputs_, outputs_), timeout_(timeout) {
    for (const auto& in : inputs) items_.push_back({in->sock.handle(), 0, ZMQ_POLLIN, 0});
}

bool AlignWorkerStop_error::wait_turn(std::size_t index) {
    zmq::poll(items_, timeout_);
    if (items_[index].revents & ZMQ_POLLIN) return true;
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
