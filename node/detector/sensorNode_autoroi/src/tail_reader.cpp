// TailReader: construction, thread control, outputs and the end of a scan.

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "kel/autoroi/tail_reader.hpp"
#include "kel/codec.hpp"
#include "kel/fabric/connection_watch.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"

namespace kel::autoroi {

namespace {

std::optional<std::int64_t> optional_count(const Value& v, const char* what) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_int()) throw std::invalid_argument(std::string(what) + " is " + repr(v) + ", not an integer");
    return v.as_int();
}

logging::Logger& root() { return logging::getLogger(); }

}  // namespace

bool equals_true(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() == 1;
    if (v.is_real()) return v.as_real() == 1.0;
    return false;
}

TailReader::TailReader(std::string name_, const Value& file_path_list, const Value& frame_count_,
                       const Value& frame_count_start_, const Value& frame_count_end_, std::int64_t batch_,
                       std::shared_ptr<swmr::StopFlag> stop_event_, Value scan_id_, Value cmd_,
                       std::vector<OutputAddress> outputs_info_)
    : name(std::move(name_)),
      frame_count(0),
      frame_count_start(optional_count(frame_count_start_, "frame_count_start")),
      frame_count_end(optional_count(frame_count_end_, "frame_count_end")),
      batch(batch_),
      stop_event(std::move(stop_event_)),
      scan_id(std::move(scan_id_)),
      cmd(std::move(cmd_)),
      filelist(List{}),
      outputs_info(std::move(outputs_info_)),
      callbacks(callback::start_collect_stop()) {
    if (!frame_count_.is_int()) throw std::invalid_argument("frame_count is " + repr(frame_count_) + ", not an integer");
    frame_count = frame_count_.as_int();
    if (batch < 1) throw std::invalid_argument("batch " + std::to_string(batch) + " is below 1");
    if (!stop_event) throw std::invalid_argument("a reader needs a stop flag");
    if (!file_path_list.is_list()) {
        throw std::invalid_argument("file_path_list is " + repr(file_path_list) + ", not a list");
    }
    const List& paths = file_path_list.as_list();
    for (const Value& p : paths) {
        if (!p.is_text()) throw std::invalid_argument("file_path_list holds " + repr(p) + ", not a path");
    }
    settings = ReaderSettings::read(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        docname.push_back(settings.docname[i]);
        filelist.push_back(List{paths[i], settings.datasetname[i], 0, frame_count, batch});
    }
    junk_frame_check = settings.junk_frame_check;
}

TailReader::~TailReader() {
    if (!thread_.joinable()) return;
    if (wait_end(std::chrono::milliseconds(0))) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void TailReader::start() {
    {
        std::lock_guard lock(state_mutex_);
        if (started_) throw std::logic_error("reader " + name + " was started already");
        started_ = true;
    }
    try {
        thread_ = thread_without_stop_signals([this] {
            run();
            {
                std::lock_guard lock(state_mutex_);
                ended_flag_ = true;
            }
            ended_.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(state_mutex_);
        ended_flag_ = true;
        throw;
    }
}

bool TailReader::is_alive() const {
    std::lock_guard lock(state_mutex_);
    return started_ && !ended_flag_;
}

bool TailReader::wait_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_mutex_);
    return ended_.wait_for(lock, timeout, [this] { return !started_ || ended_flag_; });
}

void TailReader::wait_for(std::shared_ptr<TailReader> previous) { previous_ = std::move(previous); }

void TailReader::supersede() {
    superseded_ = true;
    stop_event->set();
}

void TailReader::abandon(std::chrono::steady_clock::time_point deadline) {
    abandon_at_ = std::max<std::int64_t>(deadline.time_since_epoch().count(), 1);
    stop_event->set();
}

bool TailReader::abandoned() const {
    const std::int64_t at = abandon_at_;
    return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= at;
}

std::optional<std::string> TailReader::failure() const {
    std::lock_guard lock(state_mutex_);
    return failure_;
}

void TailReader::fail(const std::string& why) {
    std::lock_guard lock(state_mutex_);
    if (!failure_) failure_ = why;  // the first cause
}

bool TailReader::previous_ended() {
    std::shared_ptr<TailReader> previous = std::move(previous_);
    if (!previous) return true;
    while (!previous->wait_end(kPacedSlice)) {
        if (abandon_at_ != 0) return false;
    }
    return true;
}

bool TailReader::abandoning(std::size_t k) {
    // The node ends: an output that takes, however slowly, gets what it was
    // sent until the exit's one bound, and nothing is given up before it.
    if (abandon_at_ != 0) return abandoned();
    // An output that took the whole scan gets the whole peer wait for its
    // answer, also from a stopped reader: a newer scan goes out only after
    // this one's stop was read, so the two never interleave.
    if (awaiting_answer_ || !stop_event->is_set()) return false;
    // Stopped (a stop, a restart, the node's end): an output that goes on
    // taking still gets the scan; one that takes nothing for a second is
    // abandoned. Never a timer alone.
    const auto now = std::chrono::steady_clock::now();
    if (!stop_seen_) stop_seen_ = now;
    const auto since = std::max({*stop_seen_, last_handed_[k], paced[k].watch().last_taken()});
    return now - since >= kStoppedGrace;
}

void TailReader::give_up(std::size_t k, Paced how, const char* what) {
    given_up_[k] = true;
    // What the output did not get: what was still to be sent (while reading,
    // the rest of the planned scan, or once stopped only the stop to come),
    // and what it was handed but had not left this process.
    const std::uint64_t whole = finishing_                ? produced_
                                : how == Paced::stopped ? produced_ + 1
                                                        : std::max(planned_, produced_ + 1);
    const std::uint64_t not_sent = whole - std::min(whole, paced[k].sent());
    const std::uint64_t lost = paced[k].abandon();
    const std::string cause = how == Paced::gone ? paced[k].gone_cause()
                              : abandon_at_ != 0 ? std::string("abandoned by the node's end")
                              : superseded_      ? std::string("abandoned by the restart")
                                                 : std::string("abandoned by the stop");
    const std::string text =
        given_up_text(name, paced[k].address(), cause + " (" + what + ")", "scan " + repr(scan_id), not_sent + lost);
    root().error(text);
    fail(text);
}

bool TailReader::pace_or_give_up(std::size_t k, const char* what, const std::function<Paced(PacedOutput&)>& call) {
    const Paced result = call(paced[k]);
    if (result == Paced::done) return true;
    give_up(k, result, what);
    return false;
}

void TailReader::output(const Value& record) {
    ++produced_;
    if (outputs.empty()) return;
    Buffer frame = encode(record).share();
    for (std::size_t k = 0; k < paced.size(); ++k) {
        if (given_up_[k]) continue;
        paced[k].set_scan(repr(scan_id));
        if (pace_or_give_up(k, "sending", [&](PacedOutput& p) { return p.send(frame); })) {
            last_handed_[k] = std::chrono::steady_clock::now();
        }
    }
}

void TailReader::output_ack() {
    for (std::size_t k = 0; k < paced.size(); ++k) {
        if (given_up_[k]) continue;
        // The whole scan leaves for the output first, as fast as it takes it.
        if (!pace_or_give_up(k, "draining", [](PacedOutput& p) { return p.drain(); })) continue;
        // It took the whole scan: its answer is awaited for the peer wait
        // (the paced output names a silent one), or until the node ends.
        awaiting_answer_ = true;
        const Paced answered = paced[k].wait_readable();
        awaiting_answer_ = false;
        if (answered != Paced::done) {
            if (answered == Paced::stopped) {
                root().warning("swm: " + name + " no finish ack from " + paced[k].address() +
                               " before the node ended; it took the whole scan " + repr(scan_id) +
                               ", nothing was lost");
            } else if (paced[k].watch().gone()) {
                root().warning("swm: " + name + " no finish ack from " + paced[k].address() + ": it " +
                               paced[k].gone_cause() + " after taking the whole scan " + repr(scan_id) +
                               ", nothing was lost");
            }
            continue;
        }
        acked_[k] = true;
        try {
            Value reply = outputs[k]->recv_loads();
            if (root().is_enabled_for(logging::DEBUG)) {
                root().debug("swm: " + name + " recv finish ack " + repr(reply));
            }
        } catch (const std::exception& e) {
            root().error("swm: " + name + " unreadable finish ack from " + paced[k].address() + ": " + e.what());
        }
    }
}

void TailReader::closeWorker() {
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        Worker& w = *outputs[k];
        try {
            if (k < given_up_.size() && !given_up_[k] && !acked_[k]) {
                pace_or_give_up(k, "draining", [](PacedOutput& p) { return p.drain(); });
            }
            // What is left after the wait is given up, but a node that ends
            // hands its outputs' rest to the bounded exit flush.
            if (abandon_at_ != 0) w.setsockopt(ZMQ_LINGER, static_cast<int>(left_until(end_deadline()).count()));
            w.close();
        } catch (const std::exception& e) {
            root().error("swm: " + name + " closing output " + Worker::address(w.ip, w.port) + ": " + e.what());
        }
    }
}

void TailReader::close_reader() {
    if (!c) return;
    try {
        c->close();
    } catch (const std::exception& e) {
        std::cout << "tailReader c close:  " << e.what() << std::endl;
    }
}

void TailReader::call_back(const callback::Callback& fn, const char* which, Value& record) {
    if (!fn) return;
    try {
        fn(record);
    } catch (const std::exception& e) {
        root().error(name + " callback " + which + " failed: " + e.what());
    } catch (...) {
        root().error(name + " callback " + which + " failed");
    }
}

Value TailReader::message(const char* type) const {
    Value m = cmd.is_map() ? cmd : Value(Map{});
    m.as_map().set("type", type);
    m.as_map().set("scan_id", scan_id);
    return m;
}

void TailReader::finish() {
    if (finished_) return;
    finished_ = true;
    close_reader();
    Value stop = message("detector_scan_stop");
    call_back(callbacks.collect_stop, "collect_stop", stop);
    try {
        finishing_ = true;
        output(stop);
        if (root().is_enabled_for(logging::DEBUG)) {
            root().debug(name + " is sending " + repr(stop));
            root().debug("swm " + name + " before output_ack");
        }
        output_ack();
        if (root().is_enabled_for(logging::DEBUG)) root().debug("swm " + name + " after output_ack");
    } catch (const std::exception& e) {
        root().error(name + " sending the stop failed: " + e.what());
        fail(std::string("sending the stop failed: ") + e.what());
    }
    closeWorker();
}

}  // namespace kel::autoroi
