#include "kel/pvwatch/pv_watch_node.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "kel/codec.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"

namespace kel::pvwatch {

namespace {

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

// A count of the start: a non-negative integer.
std::int64_t count_of(const Value& start, const char* key) {
    const Value& v = start.at(key);
    if (!v.is_int()) throw std::invalid_argument(std::string("`") + key + "` " + repr(v) + " is not an integer");
    if (v.as_int() < 0) throw std::invalid_argument(std::string("`") + key + "` " + repr(v) + " is negative");
    return v.as_int();
}

}  // namespace

void pv_update_callback(const PvUpdate& update) {
    std::cout << "PV: " << update.pvname << ", Value: " << text_of(update.value) << std::endl;
}

void PVCallback::operator()(const PvUpdate& update) const { pvWatchNode.on_update(update); }

PvWatchNode::PvWatchNode(std::string name_, std::string pvName_, std::string ip_, std::int64_t port_,
                         const std::optional<std::vector<InputAddress>>& outputs_)
    : name(std::move(name_)), ip(std::move(ip_)), port(port_) {
    worker = std::make_unique<Worker>(ROUTER, ip, Value(port), false);
    setproctitle(name);
    pvName = std::move(pvName_);
    if (outputs_)
        for (const InputAddress& pair : *outputs_) outputs.push_back(std::make_unique<Worker>(DEALER, pair.ip, Value(pair.port)));
}

PvWatchNode::~PvWatchNode() {
    // The monitor goes first: no update may reach a node being taken apart.
    if (pv) pv->close();
}

void PvWatchNode::debug(const Value& record) const {
    auto& log = logging::getLogger();
    if (log.is_enabled_for(logging::DEBUG)) log.debug(name + ": " + repr(record));
}

void PvWatchNode::send_all(const Value& record) {
    for (auto& output : outputs) output->send_dumps(record);
}

void PvWatchNode::run(const std::atomic<bool>* stop) {
    auto& log = logging::getLogger();
    while (!(stop && stop->load())) {
        std::vector<Bytes> frames;
        try {
            if (stop && !worker->poll_in(200)) continue;
            frames = worker->recv_multipart();
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (frames.size() != 2) {
            log.error(name + ": message of " + std::to_string(frames.size()) + " frames dropped (identity and one record expected)");
            continue;
        }
        Value command;
        try {
            command = decode(frames[1].buf);
        } catch (const std::exception& e) {
            log.error(name + ": message that does not decode dropped: " + e.what());
            continue;
        }
        debug(command);
        try {
            handle(command);
        } catch (const std::exception& e) {
            log.error(name + ": " + text_of(command.get("type")) + " refused: " + e.what());
        }
    }
}

void PvWatchNode::handle(const Value& command) {
    if (!command.is_map()) throw std::invalid_argument("the message is " + std::string(command.kind_name()) + ", not a record");
    const Value& type = command.at("type");
    if (type == Value("detector_scan_start")) start(command);
}

void PvWatchNode::start(Value record) {
    // Everything that can refuse the start is checked before the running
    // monitor is touched or anything is sent.
    std::int64_t placeholders = count_of(record, "frame_count_start");
    std::int64_t frames = count_of(record, "frame_count");
    std::int64_t stop_at = 0;
    if (__builtin_add_overflow(placeholders, frames, &stop_at))
        throw std::invalid_argument("`frame_count_start` + `frame_count` is too large");
    if (pvName.empty()) throw std::invalid_argument("no process variable to monitor (the node has no -pv)");
    ensure_channel_access();

    // Closed before the lock is taken: a callback of the old monitor that is
    // under way may need the lock to finish.
    if (pv) {
        pv->close();
        pv.reset();
    }

    std::lock_guard lock(lock_);
    pvCallback = std::make_unique<PVCallback>(*this);
    PVCallback* callback = pvCallback.get();
    pv = std::make_unique<Monitor>(pvName, [callback](const PvUpdate& update) { (*callback)(update); });

    debug(record);
    send_all(record);
    element_keep = Map{{"scan_type", record.get("scan_type")}, {"scan_id", record.get("scan_id")}};
    frame_count_start = placeholders;
    frame_count = frames;
    index_stop = stop_at;
    index = 0;
    for (std::int64_t i = 0; i < frame_count_start; ++i) {
        record["type"] = "detector_scan_collect";
        record["camonitorValue"] = 0.0;
        record["index"] = index;
        debug(record);
        send_all(record);
        ++index;
    }
}

void PvWatchNode::on_update(const PvUpdate& update) {
    pv_update_callback(update);
    std::lock_guard lock(lock_);
    if (index >= index_stop) {
        std::cout << "warning!!! " << name << " : camonitor after last frame" << std::endl;
        return;
    }
    Value frame = element_keep;
    frame["pvname"] = update.pvname;
    frame["camonitorValue"] = update.value;
    frame["type"] = "detector_scan_collect";
    frame["index"] = index;
    if (outputs.empty()) return;
    try {
        debug(frame);
        send_all(frame);
        ++index;
        if (index >= index_stop) {
            frame["type"] = "detector_scan_stop";
            debug(frame);
            send_all(frame);
        }
    } catch (const std::exception& e) {
        logging::getLogger().error(name + ": frame " + std::to_string(index) + " not sent: " + e.what());
    }
}

void PvWatchNode::test() {
    Monitor monitor(pvName, pv_update_callback);
    std::this_thread::sleep_for(std::chrono::seconds(10000));
}

}  // namespace kel::pvwatch
