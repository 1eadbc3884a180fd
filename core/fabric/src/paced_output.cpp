/*
 * Sends through a worker's socket without blocking, waiting in short poll slices while the
 * socket's queue is full. It logs stalls, resumptions and losses that a ConnectionWatch detects on
 * the connection. send, drain and wait_readable each loop until done, a stop is requested, or the
 * peer is judged gone, and return which as Paced. Lines name the owner and logger set by
 * report_as. abandon seals the connection and counts what the peer never took.
 */
#include "kel/fabric/paced_output.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <thread>

#include "kel/env_setting.hpp"
#include "kel/fabric/zmq_calls.hpp"

namespace kel {

namespace {

// Read from KEL_OUTPUT_QUEUE, at least 1; it becomes the socket's send high-water mark.
const EnvSetting kOutputQueue{"KEL_OUTPUT_QUEUE", kDefaultOutputQueue, 1, kMostIntSetting};

// One slice of a paced wait: whether `sock` became ready for `events`. A
// signal that interrupts the wait (SIGTERM) ends the slice, so the caller
// tests its stop predicate next.
bool ready_within_slice(zmq::socket_t& sock, short events) {
    zmq::pollitem_t item{sock.handle(), 0, events, 0};
    return poll_sockets(&item, 1, kPacedSlice) > 0;
}

}  // namespace

std::size_t output_queue() { return kOutputQueue.read(); }

Worker::Options paced_output_options() {
    // Linger 0: closing the socket drops what is still queued instead of waiting for the peer.
    Worker::Options options{{ZMQ_SNDHWM, static_cast<std::int64_t>(output_queue())}, {ZMQ_LINGER, 0}};
    for (const auto& option : peer_wait_options()) options.push_back(option);
    return options;
}

std::string address_of(const Worker& worker) { return Worker::address(worker.ip, worker.port); }

PacedOutput::PacedOutput(Worker& worker, Stopped stopped, std::chrono::milliseconds wait)
    : worker_(&worker),
      stopped_(std::move(stopped)),
      wait_(wait),
      watch_(std::make_unique<ConnectionWatch>(worker, wait)),
      address_(address_of(worker)),
      logger_(&logging::getLogger()) {}

PacedOutput::PacedOutput(PacedOutput&&) noexcept = default;
PacedOutput::~PacedOutput() = default;

void PacedOutput::report_as(std::string owner, logging::Logger& logger, Holding holding) {
    owner_ = std::move(owner);
    logger_ = &logger;
    holding_ = std::move(holding);
}

void PacedOutput::set_wait(std::chrono::milliseconds wait) {
    wait_ = wait;
    watch_->set_wait(wait);
}

void PacedOutput::taken() {
    if (auto stall = watch_->taken()) logger_->info(resumed_text(owner_, address_, *stall));
}

void PacedOutput::report_losses() {
    for (const auto& loss : watch_->take_losses()) logger_->error(lost_text(owner_, address_, loss));
}

// A resumption is logged first, then losses, then a stall warning, whose held text comes from the
// owner's holding callback when one is set.
void PacedOutput::look() {
    if (watch_->look()) taken();
    report_losses();
    if (watch_->stalled()) {
        const std::string held =
            holding_ ? holding_() : std::to_string(watch_->not_out()) + " messages handed over that have not left";
        logger_->warning(stalled_text(owner_, address_, wait_, held));
    }
}

Paced PacedOutput::send(const Buffer& frame, int flags) {
    zmq::message_t msg = message_of(frame);
    const bool more = (flags & ZMQ_SNDMORE) != 0;
    // Every part goes with dontwait, so a full queue makes send_part fail instead of blocking;
    // sndmore keeps a multipart message together.
    const zmq::send_flags how = more ? zmq::send_flags::dontwait | zmq::send_flags::sndmore : zmq::send_flags::dontwait;
    bool waited = false;
    while (true) {
        if (send_part(worker_->sock, msg, how)) {
            watch_->handed(frame.size(), more, scan_);
            if (!more) ++sent_;
            if (waited) taken();
            report_losses();
            return Paced::done;
        }
        if (stop_requested()) return Paced::stopped;
        // The watch is told of the wait only at the first failed try of a message, so a stall is
        // timed from then.
        if (!waited) {
            waited = true;
            watch_->look();
            watch_->waiting();
        }
        // Ready for output means the send is tried again at once; otherwise the slice ran out and
        // the stall and gone checks run first.
        if (ready_within_slice(worker_->sock, ZMQ_POLLOUT)) continue;
        look();
        if (watch_->gone()) return Paced::gone;
    }
}

Paced PacedOutput::drain() {
    watch_->look();
    watch_->waiting();
    // Nothing in this host's kernel for the consumer for this long on end:
    // the socket's own queue, which the kernel takes from as soon as it has
    // room, is empty too.
    constexpr std::chrono::milliseconds kQuiet{20};
    std::optional<std::chrono::steady_clock::time_point> quiet_since;
    // A live consumer's kernel acknowledges within a millisecond or so: the
    // first looks come soon (a scan's end holds up the next scan's start),
    // later ones a slice apart.
    std::chrono::milliseconds pause{1};
    // Ends done when the watch reports everything acknowledged, or when it reports nothing held in
    // the kernel for 20 ms in a row.
    while (true) {
        const bool taken_all = watch_->all_taken();
        report_losses();
        if (taken_all) return Paced::done;
        const auto now = std::chrono::steady_clock::now();
        if (!watch_->all_out()) {
            quiet_since.reset();
        } else if (!quiet_since) {
            quiet_since = now;
        } else if (now - *quiet_since >= kQuiet) {
            return Paced::done;
        }
        if (stop_requested()) return Paced::stopped;
        std::this_thread::sleep_for(quiet_since ? std::min(pause, kQuiet) : pause);
        // Pauses double from 1 ms (1, 2, 4, ...) up to kPacedSlice; while quiet, each sleep is cut
        // to kQuiet at most.
        pause = std::min(pause * 2, kPacedSlice);
        look();
        if (watch_->gone()) return Paced::gone;
    }
}

Paced PacedOutput::wait_readable() {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (ready_within_slice(worker_->sock, ZMQ_POLLIN)) return Paced::done;
        if (stop_requested()) return Paced::stopped;
        if (watch_->gone()) return Paced::gone;
        // After wait_ without a reply the output is reported as gone, though the watch did not say
        // so.
        if (std::chrono::steady_clock::now() - start >= wait_) {
            logger_->warning((owner_.empty() ? "" : owner_ + ": ") + "output " + address_ +
                             " took everything it was sent but gave no reply within " + std::to_string(wait_.count()) +
                             " ms; nothing was lost");
            return Paced::gone;
        }
    }
}

std::uint64_t PacedOutput::abandon() {
    watch_->seal();
    // The count is taken after the seal and before renew, so it refers to the connection just
    // sealed.
    const std::uint64_t lost = watch_->not_taken();
    report_losses();
    watch_->renew();
    return lost;
}

void PacedOutput::report_given_up(const std::string& cause, const std::string& scan, std::uint64_t not_got) {
    logger_->error(given_up_text(owner_, address_, cause, scan, not_got));
}

}  // namespace kel
