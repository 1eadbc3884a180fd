/*
 * Runs a separate thread that sends the scan messages of the receive loop, encoded, through a
 * paced output, so that sending one overlaps decoding the next. push and loop share a deque of at
 * most two messages under mutex_: ready_ wakes the thread and room_ wakes a blocked push. forward
 * tracks the current series. When the output reports its consumer gone, forward counts that
 * series' remaining messages instead of sending them, and names them in one line. finish must come
 * after the last push: it joins the thread, then drains the output until the exit flush deadline,
 * which stopping() uses from then on instead of the stop flag.
 */
#include "scan_forwarder.hpp"

#include "kel/codec.hpp"
#include "kel/eiger/series_node.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/logging.hpp"

namespace kel::eiger {

namespace {

using Clock = std::chrono::steady_clock;

logging::Logger& node_log() { return logging::getLogger("kel.eiger"); }

// Gives empty text for a non-map message or a non-text type, so such a message is neither a start
// nor a stop and sets the series only when none is known yet.
std::string type_of(const Value& scan) {
    const Value& type = scan.is_map() ? scan.get("type") : Value();
    return type.is_text() ? type.as_text() : "";
}

}  // namespace

ScanForwarder::ScanForwarder(Worker& output, const std::atomic<bool>& stop, std::string name)
    : name_(std::move(name)), stop_(stop), paced_(output, [this] { return stopping(); }) {
    // While a send waits, the warning names the current series, or a generic phrase before any
    // series is known.
    paced_.report_as(name_, node_log(), [this] {
        return (series_.empty() ? std::string("the series at hand") : series_) +
               ": its next message and those behind it, reading the detector's stream paused";
    });
    // Signals reach the receive loop, whose stop flag ends the forwarder's waits.
    thread_ = thread_without_stop_signals([this] { loop(); });
}

// finish returns at once after an earlier join, so an explicit finish followed by destruction
// drains only once.
ScanForwarder::~ScanForwarder() { finish(); }

bool ScanForwarder::stopping() const {
    // While flushing at the end the stop is already set: the flush time rules.
    if (flush_deadline_) return Clock::now() >= *flush_deadline_;
    return stop_.load();
}

bool ScanForwarder::push(Value scan, std::string kind) {
    std::unique_lock lock(mutex_);
    // The pusher blocks while two messages wait, and rechecks the stop flag every kPacedSlice even
    // when no notify comes.
    while (queue_.size() >= 2) {
        if (stop_) {
            // A message refused for the stop is counted with those forward held back, for finish's
            // ERROR line.
            ++stopped_;
            return false;
        }
        room_.wait_for(lock, kPacedSlice);
    }
    queue_.emplace_back(std::move(scan), std::move(kind));
    ready_.notify_one();
    return true;
}

void ScanForwarder::finish() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // done_ is set under the mutex so that loop's wait predicate cannot miss it between its
        // check and its sleep.
        done_ = true;
    }
    ready_.notify_one();
    // After the join no other thread touches the series fields, so the rest reads them without the
    // lock.
    thread_.join();
    // A given-up series whose stop never came is reported before the final drain.
    if (gone_) report_gone();
    // With the deadline set, stopping() ignores the already-set stop flag, so drain can still send
    // until the flush time runs out.
    flush_deadline_ = end_deadline();
    const bool out = paced_.drain() == Paced::done;
    // Example: 3 messages dropped for the stop and a drain that left 2 behind give one line with
    // the count 5.
    if (stopped_ > 0 || !out) {
        // The node ends before its consumer got the series at hand: named once.
        paced_.report_given_up("abandoned by the node's end", series_.empty() ? "an unnamed series" : series_,
                               stopped_.load() + (out ? 0 : paced_.abandon()));
    }
}

void ScanForwarder::loop() {
    while (true) {
        std::pair<Value, std::string> item;
        {
            std::unique_lock lock(mutex_);
            // On done_ the thread still empties the queue before it returns, so every message
            // pushed before finish is forwarded.
            ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // Notified outside the lock, right after the pop, so a blocked push can queue the next
        // message while this one is encoded and sent.
        room_.notify_one();
        // A failure affects only this message: it is logged with its kind, and the loop goes on.
        try {
            forward(item.first);
        } catch (const std::exception& e) {
            node_log().error(name_ + ": " + item.second + " message: not forwarded: " + e.what());
        }
    }
}

std::string ScanForwarder::series_of(const Value& scan) const {
    std::string out;
    // Example: {<name>: {series_id: 7}, scan_id: 3} gives "series 7 of scan 3"; a message with
    // only scan_id 3 gives "scan 3".
    const Value& message = scan.get(name_);
    if (message.is_map()) {
        const Value& id = message.contains("series_id") ? message.get("series_id") : message.get("series");
        if (!id.is_null()) out = "series " + repr(id);
    }
    const Value& scan_id = scan.get("scan_id");
    if (!scan_id.is_null()) out += (out.empty() ? "scan " : " of scan ") + repr(scan_id);
    return out.empty() ? "an unnamed series" : out;
}

void ScanForwarder::report_gone() {
    // Clearing both fields after the line makes each give-up reported exactly once.
    paced_.report_given_up(paced_.gone_cause(), *gone_, not_sent_);
    gone_.reset();
    not_sent_ = 0;
}

void ScanForwarder::forward(const Value& scan) {
    const std::string type = type_of(scan);
    // A start fixes the series until the next start; other messages set it only when no start has
    // come yet.
    if (type == "detector_scan_start") {
        if (gone_) report_gone();  // the series given up on ended without its stop
        series_ = series_of(scan);
    } else if (series_.empty()) {
        series_ = series_of(scan);
    }
    // While a series is given up, its messages are only counted; its stop closes the count, so the
    // next series is sent afresh.
    if (gone_) {
        ++not_sent_;
        if (type == "detector_scan_stop") report_gone();
        return;
    }
    if (stopped_ > 0) {  // a stop that left a message behind leaves the rest too
        ++stopped_;
        return;
    }
    switch (paced_.send(encode(scan).share())) {
    case Paced::done:
        say(pretty(scan));
        break;
    case Paced::gone:
        gone_ = series_;
        not_sent_ = 1 + paced_.abandon();  // this message, and what the old socket held
        if (type == "detector_scan_stop") report_gone();
        break;
    // Once one message is stopped, the branch above counts every later one as well.
    case Paced::stopped:
        ++stopped_;
        break;
    }
}

}  // namespace kel::eiger
