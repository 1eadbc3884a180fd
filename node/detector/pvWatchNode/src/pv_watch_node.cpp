/*
 * Runs the monitor node. run polls the ROUTER socket for records, and a detector_scan_start opens
 * a fresh Channel Access monitor and resets the scan's counters under lock_. The library's
 * callbacks only hand updates and connection changes to an UpdateQueue. The dispatcher thread
 * takes them, and on_update turns each update into a collect record with the next index, adding a
 * stop record after the last one. send_all hands every record to each PvOutput with lock_ held,
 * the same mutex the outputs lock as their producer mutex when giving a scan up.
 */
#include "kel/pvwatch/pv_watch_node.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "kel/codec.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/peer_wait.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "pv_output.hpp"
#include "update_queue.hpp"

namespace kel::pvwatch {

namespace {

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

// A count of the start: a non-negative integer.
std::int64_t count_of(const Value& start, const char* key) {
    // frame_count 3 passes, while -1 or a non-integer refuses the start with the key and its value
    // in the message.
    const Value& v = start.at(key);
    if (!v.is_int()) throw std::invalid_argument(std::string("`") + key + "` " + repr(v) + " is not an integer");
    if (v.as_int() < 0) throw std::invalid_argument(std::string("`") + key + "` " + repr(v) + " is negative");
    return v.as_int();
}

}  // namespace

void pv_update_callback(const PvUpdate& update) {
    std::cout << "PV: " << update.pvname << ", Value: " << text_of(update.value) << std::endl;
}

// Runs on the library's callback thread and only hands the update to the queue that dispatch
// empties.
void PVCallback::operator()(const PvUpdate& update) const { pvWatchNode.updates_->push_update(update); }

PvWatchNode::PvWatchNode(std::string name_, std::string pvName_, std::string ip_, std::int64_t port_,
                         const std::optional<std::vector<InputAddress>>& outputs_)
    : name(std::move(name_)), ip(std::move(ip_)), port(port_) {
    worker = std::make_unique<Worker>(ROUTER, ip, Value(port), false);
    setproctitle(name);
    pvName = std::move(pvName_);
    if (outputs_) {
        for (const InputAddress& pair : *outputs_) {
            // Each output shares lock_ as its producer mutex and asks to_come, with lock_ held,
            // how much of a scan is still due.
            outputs.push_back(std::make_unique<PvOutput>(pair, name, lock_,
                                                         [this](std::uint64_t scan) { return to_come(scan); }));
        }
    }
    updates_ = std::make_unique<UpdateQueue>(pv_queue());
    // Started last, once updates_ and the outputs exist.
    dispatcher_ = thread_without_stop_signals([this] { dispatch(); });
}

PvWatchNode::~PvWatchNode() {
    // The monitor goes first: no update may reach a node being taken apart.
    // Its callbacks never wait, so the close is prompt.
    if (pv) pv->close();
    held.reset();
    // What the library handed over is handled before the outputs end.
    updates_->end();
    if (dispatcher_.joinable()) dispatcher_.join();
    // Every output stops waiting at once, and all share one exit flush.
    for (auto& output : outputs) output->end_waits();
    // One deadline for all outputs: their finish calls run in sequence within a single exit flush
    // rather than one flush each.
    const auto flush_until = end_deadline();
    for (auto& output : outputs) output->finish(flush_until);
}

void PvWatchNode::debug(const Value& record) const {
    auto& log = logging::getLogger();
    if (log.is_enabled_for(logging::DEBUG)) log.debug(name + ": " + repr(record));
}

void PvWatchNode::send_all(const Value& record, bool update, bool last) {
    if (outputs.empty()) return;
    PvMessage message;
    message.scan = scan_;
    message.label = scan_label_;
    message.frame = encode(record).share();  // one encoding for every output
    message.update = update;
    message.last = last;
    for (auto& output : outputs) output->push(message);
}

std::uint64_t PvWatchNode::to_come(std::uint64_t scan) const {
    // A scan without real frames never gets its stop.
    if (scan != scan_ || stop_sent_ || frame_count == 0) return 0;
    // The real frames still due, and the stop.
    return static_cast<std::uint64_t>(index_stop - index) + 1;
}

void PvWatchNode::run(const std::atomic<bool>* stop) {
    auto& log = logging::getLogger();
    // Each pass checks the connection warning and then waits at most 100 ms for a message, so a
    // stop or an overdue connection is noticed within about that time.
    while (!(stop && stop->load())) {
        watch_connection();
        if (!worker->poll_in(100)) continue;  // a signal ends the wait
        const std::vector<Bytes> frames = worker->recv_multipart();
        // A ROUTER receive gives the sender's identity, then the payload; exactly one record is
        // accepted.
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
            // A refused command is logged and the loop goes on to the next message.
            log.error(name + ": " + text_of(command.get("type")) + " refused: " + e.what());
        }
    }
}

void PvWatchNode::watch_connection() {
    std::lock_guard lock(lock_);
    // Warns at most once per opened monitor: a start resets not_connected_warned_, and connecting
    // clears opened_.
    if (!opened_ || connected_ || not_connected_warned_) return;
    const auto wait = peer_wait();
    if (std::chrono::steady_clock::now() - *opened_ < wait) return;
    not_connected_warned_ = true;
    logging::getLogger().warning(name + ": process variable " + pvName + " has not connected within " +
                                 std::to_string(wait.count()) + " ms; it is taken when it appears");
}

void PvWatchNode::on_connection(bool up) {
    std::lock_guard lock(lock_);
    auto& log = logging::getLogger();
    if (!up) {
        if (!connected_) return;
        connected_ = false;
        log.warning(name + ": process variable " + pvName + " disconnected");
        return;
    }
    // A repeated up or down changes nothing. An up after a down sets reconnected_, so that
    // on_update can spot the value resent for the renewed subscription.
    if (connected_) return;
    connected_ = true;
    opened_.reset();
    if (ever_connected_) {
        reconnected_ = true;
        log.info(name + ": process variable " + pvName + " reconnected");
    } else {
        ever_connected_ = true;
        log.info(name + ": process variable " + pvName + " connected");
    }
}

void PvWatchNode::handle(const Value& command) {
    if (!command.is_map()) throw std::invalid_argument("the message is " + std::string(command.kind_name()) + ", not a record");
    const Value& type = command.at("type");
    // Other command types are ignored without a log line.
    if (type == Value("detector_scan_start")) start(command);
}

void PvWatchNode::start(Value record) {
    // Everything that can refuse the start is checked before the running
    // monitor is touched or anything is sent.
    std::int64_t placeholders = count_of(record, "frame_count_start");
    std::int64_t frames = count_of(record, "frame_count");
    std::int64_t stop_at = 0;
    // A frame_count_start near the int64 maximum plus any frame_count that passes it refuses the
    // start instead of wrapping index_stop.
    if (__builtin_add_overflow(placeholders, frames, &stop_at))
        throw std::invalid_argument("`frame_count_start` + `frame_count` is too large");
    if (pvName.empty()) throw std::invalid_argument("no process variable to monitor (the node has no -pv)");
    ensure_channel_access();
    // Made on the first start and kept across scans until the destructor resets it.
    if (!held) held = std::make_unique<Connection>(pvName);

    // Closed before the lock is taken, and what it handed over handled: the
    // updates of the old monitor belong to the scan at hand.
    if (pv) {
        pv->close();
        pv.reset();
    }
    updates_->drain();

    std::lock_guard lock(lock_);
    // scan_ numbers the starts; outputs use it to tell scans apart and to discard a scan they gave
    // up.
    ++scan_;
    const Value& scan_id = record.get("scan_id");
    scan_label_ = scan_id.is_null() ? std::string("the scan at hand") : "scan " + repr(scan_id);
    stop_sent_ = false;
    opened_ = std::chrono::steady_clock::now();
    connected_ = ever_connected_ = not_connected_warned_ = reconnected_ = false;
    last_value_.reset();
    pvCallback = std::make_unique<PVCallback>(*this);
    PVCallback* callback = pvCallback.get();
    pv = std::make_unique<Monitor>(
        pvName, [callback](const PvUpdate& update) { (*callback)(update); },
        [this](bool up) { updates_->push_connection(up); });

    debug(record);
    send_all(record);
    element_keep = Map{{"scan_type", record.get("scan_type")}, {"scan_id", record.get("scan_id")}};
    frame_count_start = placeholders;
    frame_count = frames;
    index_stop = stop_at;
    // Real frames are numbered after the placeholders: frame_count_start 3 and frame_count 2 give
    // placeholders 0..2 and frames 3 and 4, and the stop follows once index reaches 5.
    index = placeholders;
    if (placeholders > 0) {
        // The placeholder run reuses the start record with type, value and index changed. It goes
        // out as one message that each output expands and counts as `placeholders` messages.
        record["type"] = "detector_scan_collect";
        record["camonitorValue"] = 0.0;
        record["index"] = 0;
        debug(record);
        PvMessage run;
        run.scan = scan_;
        run.label = scan_label_;
        run.run_record = record;
        run.run = placeholders;
        for (auto& output : outputs) output->push(run);
    }
}

void PvWatchNode::dispatch() {
    auto& log = logging::getLogger();
    const auto report_dropped = [&] {
        if (const std::uint64_t dropped = updates_->take_dropped()) {
            log.error(name + ": " + std::to_string(dropped) + " updates of " + pvName +
                      " were not taken: the node's queue of " + std::to_string(pv_queue()) + " updates was full");
        }
    };
    while (auto event = updates_->take()) {
        try {
            if (event->connection) {
                on_connection(*event->connection);
            } else {
                on_update(event->update);
            }
        } catch (const std::exception& e) {
            log.error(name + ": update of " + pvName + " not handled: " + e.what());
        }
        // UpdateQueue drops are reported after each event and once more after the loop ends.
        report_dropped();
    }
    report_dropped();
}

void PvWatchNode::on_update(const PvUpdate& update) {
    std::lock_guard lock(lock_);
    // The exchange clears the flag on the first update after a reconnect, whatever it holds, so
    // only that one update is compared with the last value.
    if (std::exchange(reconnected_, false) && last_value_ && *last_value_ == update.value) {
        // The server's value sent again for the renewed subscription.
        logging::getLogger().info(name + ": process variable " + pvName + " sent its last value (" +
                                  update.char_value + ") again after the reconnect: not a new point");
        return;
    }
    last_value_ = update.value;
    pv_update_callback(update);
    // With frame_count 0, index starts at index_stop, so every update ends here and no stop is
    // sent, in line with to_come returning 0.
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
        send_all(frame, true);
        ++index;
        // The stop record is the last frame with only its type changed, so it carries the last
        // real index, e.g. 4 when index_stop is 5.
        if (index >= index_stop) {
            frame["type"] = "detector_scan_stop";
            debug(frame);
            send_all(frame, false, true);
            stop_sent_ = true;
        }
    } catch (const std::exception& e) {
        logging::getLogger().error(name + ": frame " + std::to_string(index) + " not sent: " + e.what());
    }
}

// Watches the process variable on its own, printing each update, until the long sleep ends.
void PvWatchNode::test() {
    Monitor monitor(pvName, pv_update_callback);
    std::this_thread::sleep_for(std::chrono::seconds(10000));
}

}  // namespace kel::pvwatch
