/*
 * Validates the settings into `filelist` at construction, then in the child reads batches from the
 * two files and sends them to the GUI command node. run() opens the node's endpoint and calls
 * read_and_send(), which builds the SWMR reader, the paced GUI endpoint and its output, waits for
 * earlier readers, then sends the start and one collect per batch. finish() sends the stop, waits
 * for its drain and reply, and hands over to finish_reader(), which sends swmr_scan_stop and
 * closes both endpoints. Every failure goes through fail() into `failure_`, and `start_sent_`
 * decides whether a stop is owed.
 */
#include "kel/fx/tail_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "kel/codec.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/connection_watch.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/fabric/port.hpp"
#include "kel/process/signal_stop.hpp"

namespace kel::fx {

namespace {

logging::Logger& root() { return logging::getLogger(); }

// An absent key, or a scan section that is no map, gives the fallback; a present value must be an
// integer of at least `least`, so poll_interval_ms 0 throws while stop_reply_timeout_ms 0 is
// accepted.
std::chrono::milliseconds millis_setting(const Value& scan, const char* key, std::int64_t fallback,
                                         std::int64_t least) {
    const Value& v = scan.is_map() ? scan.get(key) : Value();
    if (v.is_null()) return std::chrono::milliseconds(fallback);
    if (!v.is_int() || v.as_int() < least) {
        throw std::invalid_argument(std::string("detector.scan.") + key + " is " + repr(v) +
                                    ", not a count of milliseconds of at least " + std::to_string(least));
    }
    return std::chrono::milliseconds(v.as_int());
}

// A null value counts as a missing key; the returned reference points into `entry`.
const Value& entry_key(const Value& entry, std::size_t i, const char* key) {
    const Value& v = entry.get(key);
    if (v.is_null()) {
        throw std::invalid_argument("detector.scan.files[" + std::to_string(i) + "] has no " + key);
    }
    return v;
}

}  // namespace

TailReader::TailReader(const Value& filepath1, const Value& filepath2, const Value& count_, std::int64_t batch_,
                       std::shared_ptr<swmr::StopFlag> stop_event_, Value scan_id_)
    : filepath{filepath1, filepath2},
      stop_event(std::move(stop_event_)),
      scan_id(std::move(scan_id_)),
      batch(batch_),
      callbacks(callback::start_collect_stop()) {
    die_with_parent(SIGTERM);  // a reader does not outlive its node: it ends as if stopped
    // Its SignalStop takes them, also one that comes while it starts.
    take_stop_signals_in_run();
    if (!count_.is_int()) throw std::invalid_argument("frame_count is " + repr(count_) + ", not an integer");
    count = count_.as_int();
    if (!stop_event) throw std::invalid_argument("a reader needs a stop flag");
    if (batch < 1) throw std::invalid_argument("batch " + std::to_string(batch) + " is below 1");
    files = detector.files;
    if (!files.is_list()) throw std::invalid_argument("detector.scan.files is " + repr(files) + ", not a list");
    // `filepath` always holds two paths, so a third entry is rejected; fewer entries are accepted,
    // and only the paths of the entries present are checked below.
    if (files.size() > filepath.size()) {
        throw std::invalid_argument("detector.scan.files holds " + std::to_string(files.size()) +
                                    " entries; a fly scan has two files");
    }
    filelist = List{};
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The entry is changed in place: its shape gets the frame count below, and `files` keeps
        // that changed shape.
        Value& entry = files.at(i);
        if (!entry.is_map()) throw std::invalid_argument("detector.scan.files[" + std::to_string(i) + "] is no map");
        const Value& datasetname = entry_key(entry, i, "datasetname");
        const Value& dtype = entry_key(entry, i, "dtype");
        Value& shape = entry["shape"];
        if (!shape.is_list() || shape.size() == 0) {
            throw std::invalid_argument("detector.scan.files[" + std::to_string(i) + "].shape is " + repr(shape) +
                                        ", not a non-empty list");
        }
        if (!filepath[i].is_text()) {
            throw std::invalid_argument("filepath" + std::to_string(i + 1) + " is " + repr(filepath[i]) +
                                        ", not a path");
        }
        // The first dimension becomes the frame count: shape [0, 4096] with frame_count 1000
        // becomes [1000, 4096], and dimensions is 2.
        shape.at(0) = count;
        filelist.push_back(List{filepath[i], datasetname, static_cast<std::int64_t>(shape.size()), shape, dtype});
    }
    stop_reply_timeout = millis_setting(detector.scan, "stop_reply_timeout_ms", 300000, 0);
    sweep_start = swmr::file_clock_now();
    poll_interval = millis_setting(detector.scan, "poll_interval_ms", 2, 1);
}

void TailReader::fail(const std::string& reason) {
    root().error("tailReader: " + reason);
    // Reasons accumulate in order, joined by "; ", so swmr_scan_stop's error carries every one of
    // them.
    failure_ += (failure_.empty() ? "" : "; ") + reason;
}

void TailReader::run() {
    // Before any thread: SIGTERM or SIGINT (PR_SET_PDEATHSIG when the node
    // was killed outright) stops the reader as its node would.
    const process::SignalStop on_signals(stop_event);
    // Without this endpoint the scan is still read and sent to the GUI; only swmr_scan_stop is
    // skipped, since finish_reader() needs `worker2`.
    try {
        worker2 = std::make_unique<Worker>(DEALER, detector.ip.is_text() ? detector.ip.as_text() : "",
                                           setting_port(detector.port, "detector.port"));
    } catch (const std::exception& e) {
        root().error(std::string("tailReader: no endpoint to its node, swmr_scan_stop cannot be sent: ") + e.what());
    }
    // Whatever read_and_send() throws is recorded, and finish() still runs, so a start that went
    // out is always followed by a stop attempt.
    try {
        read_and_send();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    finish();
}

bool TailReader::await_predecessors() {
    for (const process::EndWatch& earlier : predecessors) {
        // Each predecessor is awaited in kPacedSlice steps, and the stop flag is looked at between
        // steps; `predecessors` is cleared only when all have ended.
        while (!earlier.wait_for(kPacedSlice)) {
            if (stop_event->is_set()) return false;
        }
    }
    predecessors.clear();
    return true;
}

bool TailReader::abandoning() {
    // The process ends (SIGTERM, or its node's end): a GUI command node that
    // takes, however slowly, gets what it was sent until the exit's one
    // bound, and nothing is given up before it.
    if (exit_started()) return std::chrono::steady_clock::now() >= ending_deadline();
    if (!stop_event->is_set()) return false;
    // Stopped (gui_scan_stop, a restart): a GUI command node that goes on
    // taking still gets the scan; one that takes nothing for a second is
    // abandoned. Never a timer alone.
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen_) stop_seen_ = now;
    // The second counts from the latest of: when the stop was first seen, the last handover, the
    // peer's last take. Stop seen at 0 s and a take at 0.7 s means no abandonment before 1.7 s.
    return now - std::max({*stop_seen_, last_handed_, out->watch().last_taken()}) >= kStoppedPeerWait;
}

void TailReader::output_gone(Paced how, std::uint64_t unsent) {
    // A gone peer keeps the output's own cause; an abandonment is blamed on the node's end once
    // the exit started, else on the stop.
    const std::string cause = how == Paced::gone ? out->gone_cause()
                              : exit_started()   ? std::string("abandoned by the node's end")
                                                 : std::string("abandoned by the stop");
    // abandon() returns how many messages the output still held, added to those never handed over.
    const std::uint64_t lost = out->abandon();
    fail(given_up_text("", out->address(), cause, "scan " + repr(scan_id), unsent + lost));
}

std::chrono::steady_clock::time_point TailReader::ending_deadline() const {
    const auto bound = std::chrono::milliseconds(exit_flush_ms());
    // The reserve is the smaller of kReportReserve and a quarter of the bound: a 2000 ms bound
    // reserves 500 ms, a 10000 ms bound 1000 ms.
    return end_deadline() - std::min<std::chrono::milliseconds>(kReportReserve, bound / 4);
}

std::uint64_t TailReader::unsent_after_delivered() const {
    const std::int64_t left = count - (c ? c->delivered() : 0);
    // Rounds the remaining frames up to batches and adds the stop: count 1000, 250 delivered,
    // batch 100 gives 8 collects + 1 = 9. Before `c` exists nothing counts as delivered.
    return static_cast<std::uint64_t>(left > 0 ? (left + batch - 1) / batch : 0) + 1;
}

bool TailReader::send(const Value& record, std::uint64_t unsent_after) {
    const Buffer frame = encode(record).share();
    const Paced how = out->send(frame);
    if (how == Paced::done) {
        last_handed_ = std::chrono::steady_clock::now();
        return true;
    }
    // Once stopped, only the stop would still have followed this record.
    const bool is_stop = record.get("type") == Value("detector_scan_stop");
    // Abandoned: this record plus the stop if one is still owed, so a collect counts 2 and the
    // stop 1. Gone: this record plus everything after it.
    output_gone(how, how == Paced::stopped ? 1 + (start_sent_ && !is_stop ? 1 : 0) : unsent_after + 1);
    return false;
}

void TailReader::read_and_send() {
    c = std::make_unique<swmr::SWMRCountMulti>(filelist, count, poll_interval, swmr::kDefaultNoProgress,
                                               sweep_start);
    worker = std::make_unique<Worker>(DEALER, gui.ip.is_text() ? gui.ip.as_text() : "", setting_port(gui.port, "gui.port"), true, nullptr,
                                      std::nullopt, paced_output_options());
    out = std::make_unique<PacedOutput>(*worker, [this] { return abandoning(); });
    out->report_as("tailReader", root(), [this] {
        return "scan " + repr(scan_id) + ": " + std::to_string(unsent_after_delivered()) +
               " messages not yet sent, reading the files paused";
    });
    // A stop before the predecessors end returns with `start_sent_` false, so finish() sends no
    // stop, only swmr_scan_stop.
    if (!await_predecessors()) return;

    Value start = Map{{"type", "detector_scan_start"}, {"scan_id", scan_id}};
    if (!send(start, unsent_after_delivered())) return;
    start_sent_ = true;
    if (callbacks.present()) callbacks.collect_start(start);
    std::cout << "kel fly batch size " << batch << std::endl;

    c->waitFirstDataNotZero(*stop_event);
    for (std::int64_t index = 0; !stop_event->is_set(); ++index) {
        Value pair = c->recv_event(*stop_event, batch);
        // A null pair ends the reading as the stop flag does; finish() then sends the stop.
        if (pair.is_null()) break;
        std::cout << "kel is sending the " << index << "th batch to the gui" << std::endl;
        Value collect = Map{{"type", "detector_scan_collect"},
                            {"scan_id", scan_id},
                            {"index", index},
                            {"name", pair.at(0)},
                            {"doc", pair.at(1)}};
        if (!send(collect, unsent_after_delivered())) {
            // The peer was already named by output_gone(), and finish() skips the stop.
            start_sent_ = false;  // the peer is gone: no stop follows
            return;
        }
        if (callbacks.present()) callbacks.collect_collect(collect);
    }
}

void TailReader::finish() {
    if (c) {
        try {
            c->close();
        } catch (const std::exception& e) {
            std::cout << "tailReader c close:  " << e.what() << std::endl;
        }
    }
    if (start_sent_) {
        try {
            Value stop = Map{{"type", "detector_scan_stop"}};
            // A peer given up on is named once, by output_gone, and gets no more.
            if (!send(stop, 0)) return finish_reader();
            // The stop was handed over; drain() waits until the peer has taken what the output
            // holds, and any other outcome gives the peer up.
            if (const Paced drained = out->drain(); drained != Paced::done) {
                output_gone(drained, 0);
                return finish_reader();
            }
            if (!await_stop_reply()) {
                const std::string why = stop_event->is_set()
                                            ? std::string("no reply to detector_scan_stop before the reader was stopped")
                                            : "no reply to detector_scan_stop within " +
                                                  std::to_string(stop_reply_timeout.count()) + " ms";
                std::cout << "tailReader: " << why << std::endl;
                fail(why);
            } else if (worker->recv_string() == kStopOk) {
                std::cout << "kel_detector:  datector_scan_stop_ok" << std::endl;
            }
            // collect_stop runs whether or not the reply came.
            if (callbacks.present()) callbacks.collect_stop(stop);
        } catch (const std::exception& e) {
            fail(std::string("ending the scan: ") + e.what());
        }
    }
    finish_reader();
}

bool TailReader::await_stop_reply() {
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + stop_reply_timeout;
    bool stopped = false;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (!stopped && stop_event->is_set()) {
            // A stop or a restart: the reply gets one more second; the
            // process's end: what is left of the exit's one bound.
            stopped = true;
            // The deadline is only ever shortened: with the default 300000 ms and a stop at 5 s,
            // it becomes 6 s, or the ending deadline during the process's exit.
            deadline = std::min(deadline, exit_started() ? ending_deadline() : now + kStoppedPeerWait);
        }
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Polling in slices of at most kPacedSlice lets the stop flag be seen between waits.
        if (worker->poll_in(std::min(left, kPacedSlice).count())) return true;
    }
}

void TailReader::finish_reader() {
    if (worker2) {
        // The reader's pid lets its node find the requester of this scan.
        Value done = Map{{"type", "swmr_scan_stop"}, {"reader", static_cast<std::int64_t>(::getpid())}};
        if (!failure_.empty()) done["error"] = failure_;
        try {
            worker2->send_dumps(done);
        } catch (const std::exception& e) {
            root().error(std::string("tailReader: sending swmr_scan_stop: ") + e.what());
        }
    }
    closeWorker();
}

void TailReader::closeWorker() {
    // `out` was built over `*worker`, so it is released before that endpoint closes.
    out.reset();
    if (worker) {
        try {
            worker->close();
        } catch (const std::exception& e) {
            std::cout << "tailReader:  " << e.what() << std::endl;
        }
    }
    if (worker2) {
        try {
            // The linger is what is left of the exit's bound, so swmr_scan_stop gets at most that
            // long to leave.
            worker2->setsockopt(ZMQ_LINGER, static_cast<int>(left_until(end_deadline()).count()));
            worker2->close();
        } catch (const std::exception& e) {
            std::cout << "tailReader worker2:  " << e.what() << std::endl;
        }
    }
}

}  // namespace kel::fx
