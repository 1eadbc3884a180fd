#pragma once
// The forwarding thread of an Eiger node's receive loop: the scan messages
// sent in order on the node's output, so that encoding and sending one
// overlaps decoding the next; at most two wait between the threads.
//
// Sends are paced (PacedOutput): a slow consumer slows the receive loop, and
// through it the detector's stream, and gets every message; one that takes
// nothing is held for, however long (a WARNING per wait, an INFO line when
// it takes again). A consumer without a connection for the peer wait is
// given up for the rest of its series: the output is made anew (nothing
// more of the series reaches its address), the series' remaining messages
// are dropped (counted) and one ERROR line names the output, the series and
// the count once the series' stop has come (or the next start, or the
// node's end); the next series is sent afresh. The node's end abandons a
// consumer that has not got the series at hand, with the same line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

class ScanForwarder {
public:
    // Sends on `output` until finish; `stop` ends every wait within a slice;
    // `name` (the node's) heads the log lines and finds the detector message
    // in a scan message.
    ScanForwarder(Worker& output, const std::atomic<bool>& stop, std::string name);
    ~ScanForwarder();
    ScanForwarder(const ScanForwarder&) = delete;
    ScanForwarder& operator=(const ScanForwarder&) = delete;

    // Hands one scan message over, waiting while two wait; false (the message
    // dropped) when the stop flag is set meanwhile.
    bool push(Value scan, std::string kind);
    // Forwards what waits, as far as the output takes it without waiting once
    // the stop flag is set; ends the thread; then waits, at most the exit
    // flush time (KEL_EXIT_FLUSH_MS), while what was sent leaves for the
    // peer; what it did not get is named in one ERROR line.
    void finish();

private:
    void loop();
    void forward(const Value& scan);
    // The series a scan message belongs to, for the log lines.
    std::string series_of(const Value& scan) const;
    // The ERROR line of the series given up on, once.
    void report_gone();
    bool stopping() const;

    std::string name_;
    const std::atomic<bool>& stop_;
    PacedOutput paced_;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;

    std::string series_;               // the series being sent
    std::optional<std::string> gone_;  // the series given up on
    std::uint64_t not_sent_ = 0;       // its messages held back
    std::atomic<std::uint64_t> stopped_{0};  // messages not sent for the stop (both threads count)

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::pair<Value, std::string>> queue_;
    bool done_ = false;
    std::thread thread_;  // started last, once the output is set up
};

}  // namespace kel::eiger
