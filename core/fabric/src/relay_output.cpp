#include "relay_output.hpp"

#include <cerrno>

namespace kel::detail {

namespace {

// The options of a destination: its queue bound (KEL_OUTPUT_QUEUE) and the
// keepalive that drops a silent host's connection.
Worker::Options relay_options(std::chrono::milliseconds peer_wait) {
    Worker::Options options{{ZMQ_SNDHWM, static_cast<std::int64_t>(output_queue())}};
    for (const auto& option : peer_wait_options(peer_wait)) options.push_back(option);
    return options;
}

}  // namespace

RelayOutput::RelayOutput(const std::string& ip, const std::string& port, std::chrono::milliseconds peer_wait,
                         PacedOutput::Stopped stopped, std::string owner, logging::Logger& logger)
    : worker_(DEALER, ip, Value(port), true, nullptr, std::nullopt, relay_options(peer_wait)),
      out_(worker_, std::move(stopped), peer_wait),
      owner_(std::move(owner)),
      logger_(&logger) {
    out_.report_as(owner_, logger, [this] {
        return std::to_string(held_.size()) + " messages (" + std::to_string(bytes_) +
               " bytes); past the byte budget the source is held back";
    });
}

bool RelayOutput::hand(const Buffer& frame) {
    return (socket_events(worker_.sock) & ZMQ_POLLOUT) != 0 && out_.send(frame) == Paced::done;
}

void RelayOutput::taken() {
    if (auto stall = out_.watch().taken()) logger_->info(resumed_text(owner_, address(), *stall));
}

void RelayOutput::relay(const Buffer& frame) {
    if (given_up_) flush();  // takes it back once it is connected again
    if (given_up_) {
        ++skipped_;
        return;
    }
    if (held_.empty() && hand(frame)) return;
    if (held_.empty()) out_.watch().waiting();  // the wait starts with the first frame held
    held_.push_back(frame);
    bytes_ += frame.size();
}

bool RelayOutput::flush() {
    ConnectionWatch& watch = out_.watch();
    watch.update();  // what the monitor reported (it wakes the relay's poll)
    if (given_up_) {
        if (!watch.connected()) return true;
        given_up_ = false;
        logger_->info(owner_ + ": output " + address() + " is connected again; it gets the messages from now on (" +
                      std::to_string(skipped_) + " messages since it was given up were not sent to it)");
        skipped_ = 0;
        return true;
    }
    // Note what left while the connection lasts: a count made after it
    // dropped can no longer see it.
    if (watch.unconfirmed() > 0 && watch.connected() && watch.look()) taken();
    bool took = false;
    while (!held_.empty() && hand(held_.front())) {
        bytes_ -= held_.front().size();
        held_.pop_front();
        took = true;
    }
    if (took) taken();
    if (watch.gone() && (!held_.empty() || watch.not_out() > 0)) {
        give_up();
        return true;
    }
    if (held_.empty()) return true;
    // The socket's queue frees room only in batches: bytes the consumer's
    // kernel takes show its progress in between.
    if (watch.look()) taken();
    if (watch.stalled())
        logger_->warning(stalled_text(owner_, address(), out_.wait(),
                                      std::to_string(held_.size()) + " messages (" + std::to_string(bytes_) +
                                          " bytes); past the byte budget the source is held back"));
    return false;
}

std::uint64_t RelayOutput::left_at_exit() {
    if (given_up_) return held_.size();
    out_.watch().seal();
    return held_.size() + out_.watch().not_out();
}

void RelayOutput::give_up() {
    const std::uint64_t not_got = out_.abandon() + held_.size();
    held_.clear();
    bytes_ = 0;
    given_up_ = true;
    skipped_ = 0;
    out_.report_given_up(out_.gone_cause(), "the relayed stream until it connects again", not_got);
}

void RelayOutput::poll_items(std::vector<zmq::pollitem_t>& items) {
    if (!held_.empty()) items.push_back({worker_.sock.handle(), 0, ZMQ_POLLOUT, 0});
    items.push_back(out_.watch().change_item());
}

std::optional<RelayOutput::Clock::time_point> RelayOutput::deadline() {
    ConnectionWatch& watch = out_.watch();
    if (given_up_) return std::nullopt;
    if (auto gone = watch.gone_at(); gone && (!held_.empty() || watch.unconfirmed() > 0)) return gone;
    if (held_.empty()) return std::nullopt;
    return watch.stall_at();
}

}  // namespace kel::detail
