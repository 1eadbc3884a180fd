#include "kel/fabric/held_output.hpp"

#include <algorithm>
#include <vector>

namespace kel {

HeldOutput::HeldOutput(std::string ip_, const Value& port_, Filter filter_, const Options& options,
                       std::string owner, logging::Logger& logger, std::chrono::milliseconds peer_wait)
    : Worker(DEALER, std::move(ip_), port_, true, nullptr, std::move(filter_), options),
      owner_(std::move(owner)),
      logger_(&logger),
      peer_wait_(peer_wait) {}

void HeldOutput::send_frame(const Buffer& frame, int) { send_scan_frame(frame, Value()); }

void HeldOutput::send_scan_frame(const Buffer& frame, const Value& scan_id) {
    if (held_.empty() && try_send(frame)) {
        taken();
        return;
    }
    if (gone_) {
        ++dropped_;
        return;
    }
    if (held_.empty()) last_taken_ = Clock::now();  // the wait starts with the first frame held
    held_.push_back({frame, scan_id});
    bytes_ += frame.size();
}

bool HeldOutput::flush() {
    while (!held_.empty() && try_send(held_.front().frame)) {
        bytes_ -= held_.front().frame.size();
        held_.pop_front();
        taken();
    }
    if (!held_.empty() && Clock::now() - last_taken_ >= peer_wait_) declare_gone();
    return held_.empty();
}

std::optional<HeldOutput::Clock::time_point> HeldOutput::deadline() const {
    if (held_.empty()) return std::nullopt;
    return last_taken_ + peer_wait_;
}

std::string HeldOutput::endpoint() const { return ip + ":" + (port.is_text() ? port.as_text() : repr(port)); }

bool HeldOutput::try_send(const Buffer& frame) {
    zmq::message_t msg = message_of(frame);
    return sock.send(msg, zmq::send_flags::dontwait).has_value();
}

void HeldOutput::taken() {
    last_taken_ = Clock::now();
    if (!gone_) return;
    gone_ = false;
    logger_->info(owner_ + ": output " + endpoint() + " takes messages again; " + std::to_string(dropped_) +
                  " messages were dropped while it was gone");
    dropped_ = 0;
}

void HeldOutput::declare_gone() {
    std::vector<Value> scans;
    for (const Held& h : held_)
        if (std::find(scans.begin(), scans.end(), h.scan_id) == scans.end()) scans.push_back(h.scan_id);
    std::string scan_text;
    for (const Value& s : scans) scan_text += (scan_text.empty() ? "" : ", ") + repr(s);
    logger_->error(owner_ + ": output " + endpoint() + " took no message for " + std::to_string(peer_wait_.count()) +
                   " ms and is declared gone; " + std::to_string(held_.size()) + " messages of scan " + scan_text +
                   " still held for it are dropped");
    held_.clear();
    bytes_ = 0;
    gone_ = true;
    dropped_ = 0;
}

}  // namespace kel
