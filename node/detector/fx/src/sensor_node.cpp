#include "kel/fx/sensor_node.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "kel/codec.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "kel/fabric/port.hpp"

namespace kel::fx {

namespace {

logging::Logger& root() { return logging::getLogger(); }

std::string text_form(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

// How often the ending node looks whether its readers have ended.
constexpr std::chrono::milliseconds kEndingSlice{100};

}  // namespace

SensorNode::SensorNode() {
    die_with_parent(SIGTERM);
    take_stop_signals_in_run();
    if (detector.batch.is_int() && detector.batch.as_int() >= 1) {
        batch = detector.batch.as_int();
    } else if (!detector.batch.is_null()) {
        root().warning("detector.scan.batch is " + repr(detector.batch) + ", not a count of frames; using 1");
    }
    // The user callbacks are looked up once, here, so every reader forked
    // later has them (or the process printed that they are missing).
    callback::start_collect_stop();
}

void SensorNode::run() {
    // Before the endpoint: a SIGTERM that comes once the node listens ends it
    // in order. The signals were blocked since the fork: one passed on
    // meanwhile is taken now.
    const std::atomic<bool>& stop = stop_on_signals();
    stop_ = &stop;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    worker = std::make_unique<Worker>(ROUTER, detector.ip.is_text() ? detector.ip.as_text() : "",
                                      setting_port(detector.port, "detector.port"), false);
    setproctitle(kNodeTitle);
    while (!stop) serve(kStopSlice);
    end_readers();
    worker->close();  // what it still holds for the requesters gets the exit flush
}

void SensorNode::serve(std::chrono::milliseconds slice) {
    if (!worker->poll_in(slice.count())) {  // a signal ends the wait: the caller looks at its flag
        reap_readers();  // ended readers leave no zombie behind while the node is idle
        return;
    }
    const Routed routed = worker->recv_routed();
    const std::vector<Bytes>& frames = routed.frames;
    if (frames.size() < 2) {
        root().error(std::string(kNodeTitle) + ": a message of " + std::to_string(frames.size()) +
                     " frame(s) has no payload after the sender's identity");
        return;
    }
    Value record;
    try {
        record = decode(frames.back().buf);
    } catch (const std::exception& e) {
        root().error(std::string(kNodeTitle) + ": undecodable command: " + e.what());
        return;
    }
    received_ = swmr::file_clock_now();
    handle(routed.from.reply_to(), record);  // replies go to the requester's live connection
}

void SensorNode::end_readers() {
    ending_ = true;
    std::size_t running = 0;
    for (const std::shared_ptr<TailReader>& r : readers_) {
        if (!r->is_alive()) continue;
        r->stop_event->set();
        // The signal passed on starts the reader's exit: its outputs get the
        // one bound, as the node's own endpoint does.
        r->kill(SIGTERM);
        ++running;
    }
    root().info(std::string(kNodeTitle) + ": ending; " + std::to_string(running) + " reader(s) stopped");
    // An ending reader gives a GUI command node that takes nothing up at the
    // exit's bound (one that goes on taking gets what the reader still
    // holds). Meanwhile the node answers commands and forwards the readers'
    // swmr_scan_stop to their requesters.
    auto alive = [this] {
        return std::any_of(readers_.begin(), readers_.end(),
                           [](const std::shared_ptr<TailReader>& r) { return r->is_alive(); });
    };
    while (alive()) serve(kEndingSlice);
    // The last reader's swmr_scan_stop may still be on its way to this
    // endpoint: within the exit's bound.
    const auto until = std::min(std::chrono::steady_clock::now() + kStopSlice, end_deadline());
    while (!requester_of_.empty() && std::chrono::steady_clock::now() < until) serve(kEndingSlice);
    answer_silent_readers(true);
}

void SensorNode::handle(const Bytes& sender, const Value& record) {
    if (!record.is_map() || !record.contains("type")) {
        root().error(std::string(kNodeTitle) + ": a command without a type: " + repr(record));
        return;
    }
    const Value& type = record.get("type");
    std::cout << "SensorNode receive: " << text_form(type) << std::endl;
    // A command read once a stop signal came (it may have landed inside the
    // read) is answered as the ending node answers it: no new reader.
    if (stop_ && stop_->load()) ending_ = true;
    try {
        reap_readers();
        if (type == Value("detector_sweep_start") && ending_) {
            root().warning(std::string(kNodeTitle) + " detector_sweep_start: the node is ending; no new reader");
            worker->send_string_back(sender, "kel_forward_stop_error: the node is ending");
        } else if (type == Value("detector_sweep_start")) {
            sweep_start(sender, record);
        } else if (type == Value("gui_scan_start")) {
            const Value& b = record.get("batch");
            if (b.is_int() && b.as_int() >= 1) {
                batch = b.as_int();
            } else if (!b.is_null()) {
                root().error(std::string(kNodeTitle) + " gui_scan_start: batch " + repr(b) +
                             " is no count of frames; batch stays " + std::to_string(batch));
            }
            worker->send_string_back(sender, "gui_scan_start_ok");
        } else if (type == Value("gui_scan_stop")) {
            auto held = process_m.find("swmr");
            if (held != process_m.end() && held->second->is_alive()) {
                std::cout << "!!!! h5 file read process alive" << std::endl;
                held->second->stop_event->set();
            }
            worker->send_string_back(sender, "gui_scan_stop_ok");
        } else if (type == Value("swmr_scan_stop")) {
            forward_stop(record);
        }
    } catch (const std::exception& e) {
        root().error(std::string(kNodeTitle) + " " + text_form(type) + ": " + e.what());
    }
}

void SensorNode::sweep_start(const Bytes& sender, const Value& record) {
    id = sender;
    // The previous reader gets its own stop; the new reader, not this loop,
    // waits for the end of every reader that may still run before it sends
    // its start, so the earlier scans' stops reach the GUI node first.
    auto held = process_m.find("swmr");
    if (held != process_m.end()) {
        held->second->stop_event->set();
        process_m.erase(held);
    }
    std::vector<process::EndWatch> earlier;
    for (const std::shared_ptr<TailReader>& r : readers_) {
        if (r->is_alive()) earlier.emplace_back(r->pid());
    }
    std::shared_ptr<TailReader> reader;
    try {
        reader = std::make_shared<TailReader>(record.at("filepath1"), record.at("filepath2"),
                                              record.at("frame_count"), batch, stop_event.acquire(),
                                              record.get("scan_id"));
        reader->sweep_start = received_;
        reader->predecessors = std::move(earlier);
        reader->start();
        reader->predecessors.clear();  // the reader process holds its own
    } catch (const std::exception& e) {
        root().error(std::string(kNodeTitle) + " detector_sweep_start: no reader: " + e.what());
        worker->send_string_back(sender, std::string("kel_forward_stop_error: ") + e.what());
        return;
    }
    process_m["swmr"] = reader;
    readers_.push_back(reader);
    requester_of_[reader->pid()] = sender;
}

void SensorNode::forward_stop(const Value& record) {
    std::optional<Bytes> to = id;
    const Value& from = record.get("reader");
    if (from.is_int()) {
        auto it = requester_of_.find(from.as_int());
        if (it != requester_of_.end()) {
            to = it->second;
            requester_of_.erase(it);
        }
    }
    if (!to) {
        root().warning(std::string(kNodeTitle) + " swmr_scan_stop: no detector_sweep_start came yet, nobody to answer");
        return;
    }
    const Value& error = record.get("error");
    worker->send_string_back(*to, error.is_null() ? std::string("kel_forward_stop_ok")
                                                  : "kel_forward_stop_error: " + text_form(error));
}

void SensorNode::reap_readers() {
    answer_silent_readers(false);
    std::erase_if(readers_, [](const std::shared_ptr<TailReader>& r) { return !r->is_alive() && r.use_count() == 1; });
}

void SensorNode::answer_silent_readers(bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (const std::shared_ptr<TailReader>& r : readers_) {
        if (requester_of_.count(r->pid()) == 0 || ended_at_.count(r->pid()) != 0 || r->is_alive()) continue;
        const std::optional<int> status = r->exitcode();
        ended_at_[r->pid()] = {now, status ? "status " + std::to_string(*status) : std::string("status unknown")};
    }
    for (auto it = ended_at_.begin(); it != ended_at_.end();) {
        auto requester = requester_of_.find(it->first);
        if (requester == requester_of_.end()) {  // its swmr_scan_stop came
            it = ended_at_.erase(it);
            continue;
        }
        // Its swmr_scan_stop, sent last, may still be on its way for a moment.
        if (!all && now - it->second.first < kStopSlice) {
            ++it;
            continue;
        }
        const std::string why = "reader " + std::to_string(it->first) + " ended (" + it->second.second +
                                ") without reporting the end of its scan";
        root().error(std::string(kNodeTitle) + " detector_sweep_start: " + why);
        try {
            worker->send_string_back(requester->second, "kel_forward_stop_error: " + why);
        } catch (const std::exception& e) {
            root().error(std::string(kNodeTitle) + ": answering the requester of reader " +
                         std::to_string(it->first) + ": " + e.what());
        }
        requester_of_.erase(requester);
        it = ended_at_.erase(it);
    }
}

}  // namespace kel::fx
