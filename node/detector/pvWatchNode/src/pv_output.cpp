/*
 * Runs one output's queue between the node and a paced DEALER socket. The node calls push with its
 * producer mutex held. Push appends to a deque in which only updates count against a bound. A
 * thread owned by the output takes each message in order and hands it, or each record of a
 * placeholder run, to the PacedOutput. If the consumer has no connection for the peer wait,
 * give_up counts and discards the whole scan, including what the node is still to push. finish
 * ends the thread, drains until a flush deadline and reports the losses in one line.
 */
#include "pv_output.hpp"

#include "kel/codec.hpp"
#include "kel/env_setting.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"

namespace kel::pvwatch {

namespace {

using Clock = std::chrono::steady_clock;

const EnvSetting kPvQueue{"KEL_PV_QUEUE", 10000, 1, 100000000};

logging::Logger& log() { return logging::getLogger(); }

}  // namespace

std::size_t pv_queue() { return kPvQueue.read(); }

// Members start in declaration order, so paced_ is built over a worker that already exists. The
// thread starts in the body, after the status report is in place.
PvOutput::PvOutput(const InputAddress& address, std::string owner, std::mutex& producer, ToCome to_come)
    : owner_(std::move(owner)),
      producer_(producer),
      to_come_(std::move(to_come)),
      bound_(pv_queue()),
      worker_(std::make_unique<Worker>(DEALER, address.ip, Value(address.port), true, nullptr, std::nullopt,
                                       paced_output_options())),
      paced_(*worker_, [this] { return stopping(); }) {
    // The status the paced output reports while it waits. It is read under mutex_ because the loop
    // thread changes label_ and the queue.
    paced_.report_as(owner_, log(), [this] {
        std::lock_guard lock(mutex_);
        return (label_.empty() ? std::string("the scan at hand") : label_) + ": " + std::to_string(queue_.size()) +
               " messages waiting in the node (" + std::to_string(updates_) + " updates of at most " +
               std::to_string(bound_) + ")";
    });
    thread_ = thread_without_stop_signals([this] { loop(); });
}

PvOutput::~PvOutput() { finish(); }

bool PvOutput::stopping() const {
    // While flushing at the end the node has ended: the flush time rules.
    if (flush_deadline_) return Clock::now() >= *flush_deadline_;
    return ending_.load();
}

void PvOutput::push(const PvMessage& message) {
    std::lock_guard lock(mutex_);
    if (done_ || (given_up_ && *given_up_ == message.scan)) return;  // counted at the end or the give-up
    // A drop count belongs to one scan: the first message of another scan reports the old count
    // before anything of the new scan is counted.
    if (dropped_ > 0 && dropped_scan_ != message.scan) report_dropped();
    // With a bound of 10000 and 10000 updates waiting, the next update is dropped, and only the
    // first drop warns.
    if (message.update && updates_ >= bound_) {
        if (dropped_ == 0) {
            log().warning(owner_ + ": output " + address() + " holds " + std::to_string(bound_) +
                          " updates it has not taken; further updates of " + message.label +
                          " are not sent to it (counted)");
        }
        ++dropped_;
        dropped_scan_ = message.scan;
        dropped_label_ = message.label;
        return;
    }
    queue_.push_back(message);
    if (message.update) ++updates_;
    ready_.notify_one();
}

void PvOutput::report_dropped() {
    log().error(owner_ + ": output " + address() + " did not get " + std::to_string(dropped_) + " updates of " +
                dropped_label_ + ": its queue of " + std::to_string(bound_) + " updates was full");
    dropped_ = 0;
}

void PvOutput::end_waits() {
    // ending_ goes up first, so a send that is waiting sees stopping(). done_ then lets the loop
    // end once the queue is empty.
    ending_ = true;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ready_.notify_one();
}

void PvOutput::finish(std::optional<std::chrono::steady_clock::time_point> flush_until) {
    // A second call, as from the destructor after the node's finish, finds the thread joined and
    // does nothing.
    if (!thread_.joinable()) return;
    end_waits();
    thread_.join();
    std::string label;
    {
        std::lock_guard lock(mutex_);
        if (dropped_ > 0) report_dropped();
        label = label_;
    }
    // Set only after the join, so stopping() follows the deadline instead of ending_ just for this
    // drain.
    flush_deadline_ = flush_until.value_or(end_deadline());
    const bool out = paced_.drain() == Paced::done;
    if (stopped_ > 0 || !out) {
        paced_.report_given_up("abandoned by the node's end", label.empty() ? "the scan at hand" : label,
                               stopped_ + (out ? 0 : paced_.abandon()));
    }
}

void PvOutput::loop() {
    while (true) {
        PvMessage message;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
            // The loop returns only when done_ is set and the queue is empty, so messages still
            // queued at the end pass through send, which counts them once a send has stopped.
            if (queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            if (message.update) --updates_;
            label_ = message.label;
            // Caught up: the updates dropped meanwhile are named once.
            if (dropped_ > 0 && updates_ == 0) report_dropped();
        }
        try {
            send(message);
        } catch (const std::exception& e) {
            log().error(owner_ + ": output " + address() + ": " + message.label + ": not sent: " + e.what());
        }
    }
}

void PvOutput::send(const PvMessage& message) {
    if (stopped_ > 0) {  // the node's end left a message behind: the rest stays too
        stopped_ += message.count();
        return;
    }
    // The label is "scan <id>", or names no scan id.
    paced_.set_scan(message.label.starts_with("scan ") ? message.label.substr(5) : std::string());
    // A plain frame goes once. A run of N placeholders sends N copies of run_record with index
    // 0..N-1, each encoded afresh.
    for (std::int64_t i = 0; i < std::max<std::int64_t>(message.run, 1); ++i) {
        Paced how;
        if (message.run > 0) {
            Value record = message.run_record;
            record["index"] = i;
            how = paced_.send(encode(record).share());
        } else {
            how = paced_.send(message.frame);
        }
        // A run of 5 stopped at i = 2 leaves 3 unsent (indices 2, 3, 4); a single frame leaves 1.
        const std::uint64_t rest = message.count() - static_cast<std::uint64_t>(i);  // this one included
        if (how == Paced::gone) return give_up(message.scan, message.label, rest);
        if (how == Paced::stopped) {
            stopped_ += rest;
            return;
        }
    }
    if (!message.last) return;
    // The scan's end: a consumer without a connection is named now, not at
    // the next scan's first message.
    switch (paced_.drain()) {
    case Paced::gone: give_up(message.scan, message.label, 0); break;
    case Paced::stopped:
    case Paced::done: break;
    }
}

void PvOutput::give_up(std::uint64_t scan, const std::string& label, std::uint64_t here) {
    const std::uint64_t lost = paced_.abandon();
    std::uint64_t queued = 0, to_come = 0;
    {
        // Lock order is producer_ then mutex_, the same order push is called in. Holding producer_
        // also keeps to_come_ consistent with what is queued.
        std::lock_guard producing(producer_);  // nothing more of the scan is pushed meanwhile
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->scan != scan) {
                ++it;
                continue;
            }
            queued += it->count();
            if (it->update) --updates_;
            it = queue_.erase(it);
        }
        if (dropped_ > 0 && dropped_scan_ == scan) {
            queued += dropped_;
            dropped_ = 0;
        }
        to_come = to_come_(scan);
        given_up_ = scan;
    }
    // The lost total adds the messages the paced output held, those on hand in send, those queued
    // or dropped for this scan, and those the node has yet to push.
    paced_.report_given_up(paced_.gone_cause(), label, lost + here + queued + to_come);
}

}  // namespace kel::pvwatch
