/*
 * Receives commands on a ROUTER socket, decodes the last frame of each message as a record and
 * dispatches on its "type". A sweep start builds a TailReader for the listed files and starts its
 * thread. A GUI scan start changes the batch size for readers built later. A GUI scan stop sets
 * every reader's stop flag, and a forward stop answers the sender of the last sweep start with ok
 * or the sweep's error. process_m["swmr"] holds the newest reader, which each new reader waits for
 * before it sends, so scans go out one after another; readers_ is pruned of ended readers before
 * each command and drained at exit by end_readers.
 */
#include "kel/autoroi/sensor_node.hpp"

#include <cerrno>
#include <cmath>
#include <iostream>

#include "kel/codec.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"

namespace kel::autoroi {

namespace {

logging::Logger& root() { return logging::getLogger(); }

// A text value is shown as its text, any other value through repr, so a type of the wrong kind
// still prints in the log lines.
std::string text_form(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace

SensorNode::SensorNode(std::string ip_, std::int64_t port_, std::string name_, std::int64_t batch_,
                       std::vector<OutputAddress> outputs_)
    : ip(std::move(ip_)),
      port(port_),
      name(std::move(name_)),
      worker(ROUTER, ip, port, false),
      batch(batch_),
      outputs(std::move(outputs_)) {
    // The process title becomes the node name, so several nodes can be told apart in a process
    // list.
    setproctitle(name);
}

bool SensorNode::run(const std::atomic<bool>& stop) {
    // The stop is looked at only between commands, so a command in progress is always handled to
    // its end, and a wait lasts at most 250 ms.
    while (!stop) {
        if (!worker.poll_in(250)) continue;  // a signal ends the wait: look at `stop`
        receive_one();
    }
    // True only when every reader ended within the exit's bound.
    return end_readers();
}

void SensorNode::receive_one() {
    const Routed routed = worker.recv_routed();
    const std::vector<Bytes>& frames = routed.frames;
    // First of all: a file changed before this moment is not the sweep's.
    const swmr::FileTime received = swmr::file_clock_now();
    // A routed message whose only frame is the sender's identity is logged and dropped; no reply
    // is sent.
    if (frames.size() < 2) {
        root().error(name + ": a message of " + std::to_string(frames.size()) +
                     " frame(s) has no payload after the sender's identity");
        return;
    }
    // The last frame is the payload; replies go to the sender's live connection.
    const Bytes sender = routed.from.reply_to();
    Value record;
    try {
        // An undecodable payload gets no reply either; the sender sees only silence.
        record = decode(frames.back().buf);
    } catch (const std::exception& e) {
        root().error(name + ": undecodable command: " + e.what());
        return;
    }
    handle(sender, record, received);
}

void SensorNode::handle(const Bytes& sender, const Value& record, swmr::FileTime received) {
    // Records that are not maps or have no "type" are logged and dropped without a reply.
    if (!record.is_map() || !record.contains("type")) {
        root().error(name + ": a command without a type: " + repr(record));
        return;
    }
    const Value& type = record.get("type");
    std::cout << name << " receive: " << text_form(type) << std::endl;
    try {
        // Ended readers leave the list first, so the stop loops and supersede below reach only
        // live ones.
        forget_ended_readers();
        if (type == Value("detector_sweep_start")) {
            sweep_start(sender, record, received);
        } else if (type == Value("gui_scan_start")) {
            scan_start(sender, record);
        } else if (type == Value("gui_scan_stop")) {
            // A live held reader only prints a notice: the stop is set on every reader and ok is
            // answered at once, without waiting for any of them to end.
            auto held = process_m.find("swmr");
            if (held != process_m.end() && held->second->is_alive()) {
                std::cout << "!!!! h5 file read process alive" << std::endl;
            }
            for (auto& r : readers_) r->stop_event->set();
            worker.send_string_back(sender, "gui_scan_stop_ok");
        } else if (type == Value("swmr_scan_stop")) {
            forward_stop();
        }
    } catch (const std::exception& e) {
        // An exception from any handler is logged with the type and the loop goes on; the sender
        // gets no reply from this path.
        root().error(name + " " + text_form(type) + ": " + e.what());
    }
}

void SensorNode::sweep_start(const Bytes& sender, const Value& record, swmr::FileTime received) {
    // The sweep's sender is kept so that a later swmr_scan_stop is answered to it, whoever sends
    // that stop.
    id = sender;
    // Cleared so that an error of an earlier sweep is never reported for this one.
    sweep_error_.reset();
    std::shared_ptr<TailReader> reader;
    try {
        reader = std::make_shared<TailReader>(name, record.at("file_path_list"), record.at("frame_count"),
                                              record.get("frame_count_start"), record.get("frame_count_end"), batch,
                                              std::make_shared<swmr::ThreadStopFlag>(), record.get("scan_id"),
                                              record, outputs);
        // The receive time marks the sweep's start for the reader.
        reader->sweep_start = received;
    } catch (const std::exception& e) {
        // A bad command stops every running reader and leaves its reason for forward_stop; the
        // rethrow reaches handle, which logs it.
        sweep_error_ = e.what();
        for (auto& r : readers_) r->stop_event->set();
        throw;
    }
    // The running readers end their scans; the new reader, not this loop,
    // waits for the held one, so that its stop goes out first.
    for (auto& r : readers_) r->supersede();
    auto held = process_m.find("swmr");
    if (held != process_m.end()) reader->wait_for(held->second);
    // The new reader is held and listed before start, so a failing start still leaves it for
    // forward_stop's failure check.
    process_m["swmr"] = reader;
    readers_.push_back(reader);
    try {
        reader->start();
    } catch (const std::exception& e) {
        // start marks the reader ended when its thread cannot be made, so the next command forgets
        // it.
        sweep_error_ = e.what();
        throw;
    }
}

void SensorNode::scan_start(const Bytes& sender, const Value& record) {
    // A null batch keeps the current one and answers ok. Otherwise 4 and 4.0 become 4, while 4.5,
    // 0 and "4" are refused with an error reply. The 9.0e15 bound stays below 2**53, where every
    // integer is exact in a double.
    const Value& b = record.get("batch");
    std::optional<std::int64_t> whole;
    if (b.is_int()) {
        whole = b.as_int();
    } else if (b.is_real() && std::isfinite(b.as_real()) && b.as_real() == std::trunc(b.as_real()) &&
               std::abs(b.as_real()) < 9.0e15) {
        whole = static_cast<std::int64_t>(b.as_real());
    }
    if (!b.is_null() && !(whole && *whole >= 1)) {
        const std::string why = "batch " + repr(b) + " is not a whole number of 1 or more; batch stays " +
                                std::to_string(batch);
        root().error(name + " gui_scan_start: " + why);
        worker.send_string_back(sender, "gui_scan_start_error: " + why);
        return;
    }
    if (whole) batch = *whole;
    worker.send_string_back(sender, "gui_scan_start_ok");
}

void SensorNode::forward_stop() {
    if (!id) {
        root().warning(name + " swmr_scan_stop: no detector_sweep_start came yet, nobody to answer");
        return;
    }
    // A sweep error takes precedence; only without it is the held reader's first failure reported.
    std::optional<std::string> error = sweep_error_;
    auto held = process_m.find("swmr");
    if (!error && held != process_m.end()) error = held->second->failure();
    worker.send_string_back(*id, error ? "kel_forward_stop_error: " + *error : std::string("kel_forward_stop_ok"));
}

bool SensorNode::end_readers() {
    // The exit's one bound, fixed at the signal: a live output gets what
    // it was sent until then, however slowly it takes it.
    const auto deadline = end_deadline();
    for (auto& r : readers_) r->abandon(deadline);
    // Each wait of a reader gives up at the deadline, within one slice.
    const auto bound = deadline + kStopSlice;
    bool all = true;
    for (auto& r : readers_) {
        // Each wait gets only what is left until the shared bound, so waits do not add up; a
        // reader still running after the bound is waited for 0 ms and makes the result false.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (!r->wait_end(std::max(left, std::chrono::milliseconds(0)))) all = false;
    }
    forget_ended_readers();
    return all;
}

void SensorNode::forget_ended_readers() {
    // Only readers that were never started, or whose thread ended, are removed.
    std::erase_if(readers_, [](const std::shared_ptr<TailReader>& r) { return !r->is_alive(); });
}

}  // namespace kel::autoroi
