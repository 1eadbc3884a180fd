#include "kel/buffer/replayer.hpp"

#include "kel/exit_flush.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/logging.hpp"

namespace kel::buffer {

namespace {
logging::Logger& node_log() { return logging::getLogger(); }
}  // namespace

Replayer::Replayer(std::vector<std::unique_ptr<Worker>>& outputs, const std::atomic<bool>& stop, std::string name)
    : outputs_(outputs), stop_(stop), name_(std::move(name)) {
    paced_.reserve(outputs_.size());
    for (auto& output : outputs_) {
        paced_.emplace_back(*output, [this] { return stopped(); });
        paced_.back().report_as(name_, node_log(), [this] { return replaying_ + "; storing goes on"; });
    }
    thread_ = thread_without_stop_signals([this] { run(); });
}

Replayer::~Replayer() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool Replayer::idle() const {
    std::lock_guard lock(mutex_);
    return !busy_;
}

void Replayer::hand(PreparedReplay replay) {
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(replay);
        busy_ = true;
    }
    wake_.notify_all();
}

void Replayer::run() {
    while (true) {
        PreparedReplay replay;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return job_.has_value() || ending_.load(); });
            if (!job_) return;
            replay = std::move(*job_);
            job_.reset();
        }
        try {
            send_to_all(replay);
        } catch (const std::exception& e) {
            node_log().error(name_ + ": replay of scan " + replay.id + " failed: " + e.what());
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
}

void Replayer::send_to_all(const PreparedReplay& replay) {
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
        if (ending()) {  // the node ends: the replay ends with it
            node_log().error(name_ + ": replay of scan " + replay.id + " to " + paced_[k].address() +
                             " not made: the node was stopped");
            continue;
        }
        send_to(k, replay);
    }
    node_log().info(name_ + ": replayed scan " + replay.id + " (" + std::to_string(replay.scan.frames.size()) +
                    " records) to " + std::to_string(outputs_.size()) + " outputs");
}

bool Replayer::send_to(std::size_t k, const PreparedReplay& replay) {
    const Worker& output = *outputs_[k];
    PacedOutput& paced = paced_[k];
    const ForwardScan& scan = replay.scan;
    std::size_t untyped = 0;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        if (output.filter) {
            if (!scan.scan_types[i]) {
                ++untyped;
                continue;
            }
            if (!output.passes_scan_type(*scan.scan_types[i])) continue;
        }
        chosen.push_back(i);
    }
    const std::string what = "replay of scan " + replay.id;
    paced.set_scan(replay.id);
    const std::size_t due = chosen.size();
    // The replay is done once the consumer has taken it all: a slow or stuck
    // consumer with a live connection holds it, however long.
    auto give_up = [&](Paced how, std::size_t not_sent) {
        if (how != Paced::stopped) {
            paced.report_given_up(paced.gone_cause(), what, not_sent + paced.abandon());
            return false;
        }
        // The node ends: what was handed over gets the exit's one bound to
        // leave; what was never handed over, and what is still here then, is
        // given up.
        flush_deadline_ = end_deadline();
        const bool out = paced.drain() == Paced::done;
        paced.report_given_up("abandoned by the node's end", what, not_sent + (out ? 0 : paced.abandon()));
        flush_deadline_.reset();
        return false;
    };
    for (std::size_t n = 0; n < due; ++n) {
        replaying_ = what + ": " + std::to_string(due - n) + " of its " + std::to_string(due) + " records not yet sent";
        // shares the bytes read from Redis
        const Paced result = paced.send(scan.frames[chosen[n]]);
        if (result != Paced::done) return give_up(result, due - n);
    }
    replaying_ = what + ": every record handed over, waiting while they leave";
    if (const Paced drained = paced.drain(); drained != Paced::done) {
        return give_up(drained, 0);
    }
    if (untyped > 0) {
        node_log().warning(name_ + ": " + what + ": " + std::to_string(untyped) +
                           " records without 'scan_type' not sent to the filtered output " + paced.address());
    }
    return true;
}

}  // namespace kel::buffer
