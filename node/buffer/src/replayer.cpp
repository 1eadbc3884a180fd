#include "kel/buffer/replayer.hpp"

#include <algorithm>
#include <utility>

#include "kel/exit_flush.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/logging.hpp"

namespace kel::buffer {

namespace {
logging::Logger& node_log() { return logging::getLogger(); }
}  // namespace

std::size_t replay_queue(const ScanWindow& window) {
    std::size_t largest = 1;
    for (const Buffer& frame : window.frames) largest = std::max(largest, frame.size());
    const std::size_t least = output_queue();
    return std::clamp(ScanWindows::kWindowBytes / largest, least, std::max(least, ScanWindows::kWindowRecords));
}

std::size_t replay_memory_bound(std::size_t largest) {
    const std::size_t window = ScanWindows::kWindowBytes + largest;
    // the output's queue: KEL_OUTPUT_QUEUE records, a window's bytes of small ones, or one window
    const std::size_t queue = std::max(output_queue() * largest, window);
    // the record sizes held, and the answer they came in
    const std::size_t sizes = 2 * ScanWindows::kSizesChunk * kSpoolSizeBytes;
    return 2 * (2 * window + queue) + sizes;
}

Replayer::Replayer(std::vector<std::unique_ptr<Worker>>& outputs, const std::atomic<bool>& stop, std::string name)
    : outputs_(outputs), stop_(stop), name_(std::move(name)) {
    paced_.reserve(outputs_.size());
    queues_.assign(outputs_.size(), output_queue());  // as paced_output_options made them
    for (auto& output : outputs_) {
        paced_.emplace_back(*output, [this] { return stopped(); });
        paced_.back().report_as(name_, node_log(), [this] { return replaying_.text() + "; storing goes on"; });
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
        std::optional<PreparedReplay> replay;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return job_.has_value() || ending_.load(); });
            if (!job_) return;
            replay = std::move(job_);
            job_.reset();
        }
        try {
            send_to_all(*replay);
        } catch (const std::exception& e) {
            node_log().error(name_ + ": replay of scan " + replay->id + " failed: " + e.what());
        }
        replay.reset();  // its window and its connection to Redis go before the next is handed over
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
}

void Replayer::send_to_all(PreparedReplay& replay) {
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
        if (ending()) {  // the node ends: the replay ends with it
            node_log().error(name_ + ": replay of scan " + replay.id + " to " + paced_[k].address() +
                             " not made: the node was stopped");
            continue;
        }
        if (send_to(k, replay) == Sent::broken) {
            for (std::size_t later = k + 1; later < outputs_.size(); ++later) {
                node_log().error(name_ + ": replay of scan " + replay.id + " to " + paced_[later].address() +
                                 " not made: the scan could not be read");
            }
            return;
        }
    }
    node_log().info(name_ + ": replayed scan " + replay.id + " (" + std::to_string(replay.windows.length()) +
                    " records) to " + std::to_string(outputs_.size()) + " outputs");
}

std::string Replayer::Replaying::text() const {
    if (left < 0) return what + ": every record handed over, waiting while they leave";
    return what + ": " + std::to_string(left) + " of its " + std::to_string(total) + " records not yet sent";
}

Replayer::Sent Replayer::send_to(std::size_t k, PreparedReplay& replay) {
    const Worker& output = *outputs_[k];
    PacedOutput& paced = paced_[k];
    ScanWindows& windows = replay.windows;
    const std::int64_t total = windows.length();
    const std::string what = "replay of scan " + replay.id;
    paced.set_scan(replay.id);
    replaying_ = {what, total, total};
    std::size_t untyped = 0;
    // What the output has not been handed of the scan: the window's chosen
    // records from `n` on, and the records not yet read (for a filtered
    // output, those of them its filter passes, which are not known).
    auto not_sent = [&](std::size_t chosen_left) {
        const std::int64_t unread = total - windows.read();
        if (output.filter) return std::pair{chosen_left, unread};
        return std::pair{chosen_left + static_cast<std::size_t>(unread), std::int64_t{0}};
    };
    // The replay is done once the consumer has taken it all: a slow or stuck
    // consumer with a live connection holds it, however long.
    auto give_up = [&](Paced how, std::size_t chosen_left) {
        const auto [count, unknown] = not_sent(chosen_left);
        const std::string whose = unknown == 0 ? what
                                               : what + " (and of its " + std::to_string(unknown) +
                                                     " records not yet read, those its filter passes)";
        if (how != Paced::stopped) {
            paced.report_given_up(paced.gone_cause(), whose, count + paced.abandon());
            queues_[k] = output_queue();  // the socket made anew
            return Sent::given_up;
        }
        // The node ends: what was handed over gets the exit's one bound to
        // leave; what was never handed over, and what is still here then, is
        // given up.
        flush_deadline_ = end_deadline();
        const bool out = paced.drain() == Paced::done;
        paced.report_given_up("abandoned by the node's end", whose, count + (out ? 0 : paced.abandon()));
        if (!out) queues_[k] = output_queue();
        flush_deadline_.reset();
        return Sent::given_up;
    };
    // The first pass sends the window the node read; a later one reads the
    // scan again from its start. The first record is always the one with
    // the command's targets.
    ScanWindow window;
    bool read_by_node = k == 0;
    if (!read_by_node) windows.rewind();
    std::vector<std::size_t> chosen;
    while (true) {
        if (read_by_node) {
            window = std::move(replay.window);
            read_by_node = false;
        } else {
            if (ending()) return give_up(Paced::stopped, 0);
            try {
                if (!windows.next(window)) break;
            } catch (const std::exception& e) {
                // A read that the node's end cut short: the replay ends as the node does.
                if (ending()) return give_up(Paced::stopped, 0);
                node_log().error(name_ + ": " + what + " to " + paced.address() + " stopped at record " +
                                 std::to_string(window.start) + " of its " + std::to_string(total) +
                                 ", the rest not sent: " + e.what());
                return Sent::broken;
            }
            if (window.start == 0) window.frames.front() = replay.first;
        }
        chosen.clear();
        for (std::size_t i = 0; i < window.frames.size(); ++i) {
            if (output.filter) {
                if (!window.scan_types[i]) {
                    ++untyped;
                    continue;
                }
                if (!output.passes_scan_type(*window.scan_types[i])) continue;
            }
            chosen.push_back(i);
        }
        // The output's queue grows to the window's (replay_queue), and is
        // never made smaller: ZeroMQ can stall a connection whose mark is
        // lowered under what it counts as queued. A window of records too
        // large for the queue it has waits until what it holds has left,
        // so the queue holds no more than this window.
        if (const std::size_t queue = replay_queue(window); queue > queues_[k]) {
            outputs_[k]->setsockopt(ZMQ_SNDHWM, static_cast<std::int64_t>(queue));
            queues_[k] = queue;
        } else if (queue < queues_[k] && !chosen.empty()) {
            if (const Paced drained = paced.drain(); drained != Paced::done) return give_up(drained, chosen.size());
        }
        for (std::size_t n = 0; n < chosen.size(); ++n) {
            const std::int64_t at = window.start + static_cast<std::int64_t>(chosen[n]);
            replaying_.left = total - at;
            // the bytes read from Redis, shared or, for a small record, copied (message_of)
            const Paced result = paced.send(window.frames[chosen[n]]);
            if (result != Paced::done) return give_up(result, chosen.size() - n);
        }
    }
    replaying_.left = -1;
    if (const Paced drained = paced.drain(); drained != Paced::done) return give_up(drained, 0);
    if (untyped > 0) {
        node_log().warning(name_ + ": " + what + ": " + std::to_string(untyped) +
                           " records without 'scan_type' not sent to the filtered output " + paced.address());
    }
    return Sent::done;
}

}  // namespace kel::buffer
