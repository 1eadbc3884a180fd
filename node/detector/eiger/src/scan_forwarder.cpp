#include "scan_forwarder.hpp"

#include "kel/codec.hpp"
#include "kel/eiger/series_node.hpp"
#include "kel/fabric/peer_gone.hpp"
#include "kel/logging.hpp"

namespace kel::eiger {

namespace {

using Clock = std::chrono::steady_clock;

logging::Logger& node_log() { return logging::getLogger("kel.eiger"); }

std::string type_of(const Value& scan) {
    const Value& type = scan.is_map() ? scan.get("type") : Value();
    return type.is_text() ? type.as_text() : "";
}

}  // namespace

ScanForwarder::ScanForwarder(Worker& output, const std::atomic<bool>& stop, std::string name)
    : name_(std::move(name)), stop_(stop), paced_(output, [this] { return stopping(); }),
      thread_([this] { loop(); }) {}

ScanForwarder::~ScanForwarder() { finish(); }

bool ScanForwarder::stopping() const {
    // While flushing at the end the stop is already set: the flush time rules.
    if (flush_deadline_) return Clock::now() >= *flush_deadline_;
    return stop_.load();
}

bool ScanForwarder::push(Value scan, std::string kind) {
    std::unique_lock lock(mutex_);
    while (queue_.size() >= 2) {
        if (stop_) {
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
        done_ = true;
    }
    ready_.notify_one();
    thread_.join();
    if (gone_) report_gone();
    if (stopped_ > 0) {
        node_log().warning(name_ + ": stopped: " + std::to_string(stopped_.load()) + " scan messages of " + series_ +
                           " not forwarded to " + paced_.address());
    }
    flush_deadline_ = Clock::now() + std::chrono::milliseconds(exit_flush_ms());
    if (paced_.drain() != Paced::done) {
        node_log().warning(name_ + ": up to " + std::to_string(output_queue()) + " scan messages queued for " +
                           paced_.address() + " did not leave before the end");
    }
}

void ScanForwarder::loop() {
    while (true) {
        std::pair<Value, std::string> item;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        try {
            forward(item.first);
        } catch (const std::exception& e) {
            node_log().error(name_ + ": " + item.second + " message: not forwarded: " + e.what());
        }
    }
}

std::string ScanForwarder::series_of(const Value& scan) const {
    std::string out;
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
    node_log().error(name_ + ": " + peer_gone_text(paced_.address(), *gone_, not_sent_));
    gone_.reset();
    not_sent_ = 0;
}

void ScanForwarder::forward(const Value& scan) {
    const std::string type = type_of(scan);
    if (type == "detector_scan_start") {
        if (gone_) report_gone();  // the series given up on ended without its stop
        series_ = series_of(scan);
    } else if (series_.empty()) {
        series_ = series_of(scan);
    }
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
        not_sent_ = 1;
        if (type == "detector_scan_stop") report_gone();
        break;
    case Paced::stopped:
        ++stopped_;
        break;
    }
}

}  // namespace kel::eiger
