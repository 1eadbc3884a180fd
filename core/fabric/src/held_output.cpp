#include "kel/fabric/held_output.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/codec.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/json.hpp"
#include "kel/fabric/zmq_calls.hpp"

namespace kel {

HeldOutput::HeldOutput(std::string ip_, const Value& port_, Filter filter_, const Options& options,
                       std::string owner, logging::Logger& logger, std::chrono::milliseconds peer_wait)
    : Worker(DEALER, std::move(ip_), port_, true, nullptr, std::move(filter_), options),
      watch_(std::make_unique<ConnectionWatch>(*this, peer_wait)),
      owner_(std::move(owner)),
      logger_(&logger),
      peer_wait_(peer_wait) {}

HeldOutput::~HeldOutput() = default;

void HeldOutput::send_frame(const Buffer& frame, int) { send_scan_frame(frame, Value()); }

void HeldOutput::send_scan_frame(const Buffer& frame, const Value& scan_id, bool last, bool first) {
    if (first && given_up_for(scan_id)) restarted(scan_id);
    if (given_up_for(scan_id)) {
        dropped_after(scan_id, last);
        return;
    }
    if (held_.empty() && try_send(frame, scan_id, last)) return;
    if (held_.empty()) watch_->waiting();  // the wait starts with the first frame held
    held_.push_back({frame, scan_id, last});
    bytes_ += frame.size();
}

namespace {

// How archiveNode and PanelNode_fx answer a stop that failed.
constexpr std::string_view kStopError = "detector_scan_stop_error";
// Stops kept waiting for their reply at most: a consumer that answers none
// costs no more than this.
constexpr std::size_t kMostAwaited = 1024;
// Scans named at most in the line of stops no longer waited for (a consumer
// that answers no stop may leave many).
constexpr std::size_t kMostNamed = 10;

// A reply frame as text: a text frame as it is, or the text it encodes.
std::string reply_text(const Buffer& frame) {
    try {
        const Value v = decode(frame);
        if (v.is_text()) return v.as_text();
        return repr(v);
    } catch (const std::exception&) {
        return frame.str();
    }
}

// Whether a storage node's answer to a stop says the scan was not stored:
// archiveNode's and PanelNode_fx's "detector_scan_stop_error: ...", or
// ladder's JSON object whose `stop` is not "ok" ({"stop": "error", "error": ...}).
bool stop_failed(const std::string& text) {
    if (std::string_view(text).starts_with(kStopError)) return true;
    if (!text.starts_with('{')) return false;
    try {
        const Value answer = loads_json(text);
        return answer.is_map() && answer.contains("stop") && !(answer.get("stop") == Value("ok"));
    } catch (const std::exception&) {
        return false;  // not JSON: no answer of a storage node that we know
    }
}

}  // namespace

void HeldOutput::read_replies() {
    zmq::message_t reply;
    while (recv_part(sock, reply, zmq::recv_flags::dontwait)) {
        Value scan_id;
        const bool known = !awaiting_.empty();
        if (known) {
            scan_id = std::move(awaiting_.front().scan_id);
            awaiting_.pop_front();
        }
        const std::string text = reply_text(adopt_message(std::move(reply)));
        const std::string scan = known ? "scan " + repr(scan_id) : "a scan it was sent no stop of";
        if (stop_failed(text)) {
            logger_->error(owner_ + ": output " + endpoint() + " failed to store " + scan + ": " + text);
        } else if (logger_->is_enabled_for(logging::DEBUG)) {
            logger_->debug(owner_ + ": output " + endpoint() + " answered the stop of " + scan + ": " + text);
        }
    }
}

void HeldOutput::forget_unanswerable() {
    const std::uint64_t closed = watch_->closed_through();
    std::string scans;
    std::size_t forgotten = 0;
    for (; !awaiting_.empty() && awaiting_.front().at < closed; awaiting_.pop_front(), ++forgotten)
        if (forgotten < kMostNamed) scans += (scans.empty() ? "" : ", ") + repr(awaiting_.front().scan_id);
    if (forgotten == 0) return;
    if (forgotten > kMostNamed) scans += " and " + std::to_string(forgotten - kMostNamed) + " more";
    logger_->warning(owner_ + ": output " + endpoint() + " lost its connection before answering the stop" +
                     (forgotten == 1 ? "" : "s") + " of scan " + scans + "; no answer to " +
                     (forgotten == 1 ? "it" : "them") + " is waited for");
}

void HeldOutput::expect_replies() {
    replies_ = true;
    // A connection seen closed brought every answer it carried before its
    // close was reported: those are read, at once, before the stops that
    // went out over it are no longer waited for.
    watch_->on_closed([this] {
        read_replies();
        forget_unanswerable();
    });
}

bool HeldOutput::flush() {
    if (replies_) read_replies();
    watch_->update();  // what the monitor's reader learnt (it wakes the owner's poll)
    if (!out_.empty()) {
        // what the consumer took, and the connections lost since the last look
        if (watch_->look()) taken();
        forget_out();
    }
    bool took = false;
    while (!held_.empty() && try_send(held_.front().frame, held_.front().scan_id, held_.front().last)) {
        bytes_ -= held_.front().frame.size();
        held_.pop_front();
        took = true;
    }
    if (took) taken();
    if (held_.empty()) {
        // Frames ZeroMQ queues for a consumer that is gone would reach
        // whoever connects next: they are given up too.
        if (!out_.empty() && watch_->gone()) give_up();
        return true;
    }
    if (watch_->gone()) {
        give_up();
        return true;
    }
    // The socket's queue frees room only in batches: bytes the consumer's
    // kernel takes show its progress in between.
    if (watch_->look()) taken();
    if (watch_->stalled()) {
        std::string scans;
        std::vector<Value> seen;
        for (const Held& h : held_) {
            if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return same_scan_id(s, h.scan_id); }))
                continue;
            seen.push_back(h.scan_id);
            scans += (scans.empty() ? "" : ", ") + repr(h.scan_id);
        }
        logger_->warning(stalled_text(owner_, endpoint(), peer_wait_,
                                      std::to_string(held_.size()) + " messages (" + std::to_string(bytes_) +
                                          " bytes) of scan " + scans + "; past the byte budget the inputs are held back"));
    }
    return false;
}

std::optional<HeldOutput::Clock::time_point> HeldOutput::deadline() {
    if (auto gone = watch_->gone_at(); gone && (!held_.empty() || !out_.empty())) return gone;
    if (held_.empty()) return std::nullopt;
    return watch_->stall_at();
}

std::string HeldOutput::endpoint() const { return ip + ":" + (port.is_text() ? port.as_text() : repr(port)); }

bool HeldOutput::try_send(const Buffer& frame, const Value& scan_id, bool last) {
    zmq::message_t msg = message_of(frame);
    if (!send_part(sock, msg, zmq::send_flags::dontwait)) return false;
    const std::uint64_t at = watch_->position();
    watch_->handed(frame.size(), false, scan_id.is_null() ? std::string() : repr(scan_id));
    out_.emplace_back(scan_id, last);
    if (replies_ && last) {
        awaiting_.push_back({scan_id, at});
        if (awaiting_.size() > kMostAwaited) awaiting_.pop_front();
    }
    forget_out();
    return true;
}

void HeldOutput::forget_out() {
    report_losses();
    while (out_.size() > watch_->unconfirmed()) out_.pop_front();
}

void HeldOutput::report_losses() {
    for (const auto& loss : watch_->take_losses()) logger_->error(lost_text(owner_, endpoint(), loss));
}

void HeldOutput::taken() {
    if (auto stall = watch_->taken()) logger_->info(resumed_text(owner_, endpoint(), *stall));
}

bool HeldOutput::given_up_for(const Value& scan_id) const {
    return std::any_of(given_up_.begin(), given_up_.end(),
                       [&](const GivenUp& g) { return same_scan_id(g.scan_id, scan_id); });
}

void HeldOutput::dropped_after(const Value& scan_id, bool last) {
    auto it = std::find_if(given_up_.begin(), given_up_.end(),
                           [&](const GivenUp& g) { return same_scan_id(g.scan_id, scan_id); });
    ++it->dropped;
    if (!last) return;
    logger_->info(owner_ + ": output " + endpoint() + ": scan " + repr(scan_id) + " ended; " +
                  std::to_string(it->dropped) + " more of its messages were not sent to it, as it was given up");
    given_up_.erase(it);
}

void HeldOutput::restarted(const Value& scan_id) {
    auto it = std::find_if(given_up_.begin(), given_up_.end(),
                           [&](const GivenUp& g) { return same_scan_id(g.scan_id, scan_id); });
    logger_->info(owner_ + ": output " + endpoint() + ": scan " + repr(scan_id) + " starts again; " +
                  std::to_string(it->dropped) +
                  " more messages of its earlier run were not sent to it, as it was given up; the new run is sent");
    given_up_.erase(it);
}

std::uint64_t HeldOutput::left_at_exit() {
    watch_->seal();
    return held_.size() + watch_->not_out();
}

void HeldOutput::give_up() {
    // It does not get what was lost with its connections (its kernel did not
    // acknowledge it) nor what ZeroMQ still queues for it (dropped with the
    // socket); what left this process reaches it if it goes on reading.
    const std::uint64_t not_taken = watch_->not_taken();
    forget_out();
    std::vector<std::pair<Value, bool>> lost(out_.begin(), out_.end());
    for (const Held& h : held_) lost.emplace_back(h.scan_id, h.last);
    std::string scans;
    std::vector<Value> named;
    for (const auto& [scan_id, last] : lost) {
        if (std::none_of(named.begin(), named.end(), [&](const Value& s) { return same_scan_id(s, scan_id); })) {
            named.push_back(scan_id);
            scans += (scans.empty() ? "" : ", ") + repr(scan_id);
            if (!given_up_for(scan_id)) given_up_.push_back({scan_id, 0});
        }
    }
    // A scan whose stop was among the lost frames is over at this output.
    for (const auto& [scan_id, last] : lost)
        if (last)
            given_up_.erase(std::remove_if(given_up_.begin(), given_up_.end(),
                                           [&](const GivenUp& g) { return same_scan_id(g.scan_id, scan_id); }),
                            given_up_.end());
    logger_->error(given_up_text(owner_, endpoint(), gone_cause(peer_wait_), "scan " + scans, not_taken + held_.size()));
    held_.clear();
    bytes_ = 0;
    out_.clear();
    awaiting_.clear();  // the socket made anew gets no reply to them
    watch_->renew();
}

}  // namespace kel
