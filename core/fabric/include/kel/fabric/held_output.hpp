#pragma once
// HeldOutput: a connected DEALER output that never makes its sender wait.
// A frame the socket cannot take at once (its queue is full: the peer is slow
// or nothing listens) is held here, in order, and every later frame queues
// behind it until `flush` has handed them all to the socket. The owner counts
// the held bytes against its budget and keeps serving everything else.
//
// Slow is not dead: an output that keeps taking frames gets every one. An
// output that holds frames and takes none of them for the peer wait is
// declared gone: one ERROR line names its address, the scans and how many
// messages were held for it, and those are dropped so that they hold up
// nobody. Until it takes a frame again, a frame it cannot take at once is
// dropped too; when it does, one INFO line says so and how many were lost.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"

namespace kel {

class HeldOutput : public Worker {
public:
    using Clock = std::chrono::steady_clock;

    // `owner` names the sender in log lines, `logger` takes them, and
    // `peer_wait` is how long the output may take nothing while it holds frames.
    HeldOutput(std::string ip, const Value& port, Filter filter, const Options& options, std::string owner,
               logging::Logger& logger, std::chrono::milliseconds peer_wait);

    // Hands `frame` to the socket without waiting, or holds it.
    void send_frame(const Buffer& frame, int flags = 0) override;
    // The same for a frame of scan `scan_id`, named if the output is declared gone.
    void send_scan_frame(const Buffer& frame, const Value& scan_id);
    // Hands held frames to the socket while it takes them, then declares the
    // output gone when it has taken nothing for the peer wait. True when no
    // frame is held any more.
    bool flush();
    bool holding() const { return !held_.empty(); }
    std::size_t held() const { return held_.size(); }
    std::size_t held_bytes() const { return bytes_; }
    bool gone() const { return gone_; }
    // When the output will be declared gone unless it takes a frame before;
    // none while it holds nothing.
    std::optional<Clock::time_point> deadline() const;
    // "ip:port".
    std::string endpoint() const;

private:
    struct Held {
        Buffer frame;
        Value scan_id;
    };
    bool try_send(const Buffer& frame);
    void taken();
    void declare_gone();

    std::deque<Held> held_;
    std::size_t bytes_ = 0;
    std::string owner_;
    logging::Logger* logger_;
    std::chrono::milliseconds peer_wait_;
    Clock::time_point last_taken_;  // the last frame the socket took, or the first frame held since
    bool gone_ = false;
    std::size_t dropped_ = 0;  // frames dropped since the output was declared gone
};

}  // namespace kel
