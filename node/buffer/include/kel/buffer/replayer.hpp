#pragma once
// Replayer: sends prepared replays to the buffer node's outputs on a thread
// of its own, so that storing never waits for a replay. The node's loop reads
// a scan from Redis and hands it over (one at a time: the loop hands the next
// only once `idle`, so at most one scan is held here); the thread sends it to
// every output in turn, paced: a slow or stuck consumer with a live
// connection holds the replay, however long, while the node goes on storing.
// One without a connection for the peer wait, or the node's end (SIGTERM),
// ends it with one ERROR line naming the output, the scan and the records it
// did not get, and that output is made anew, so that nothing more of the scan
// reaches its address. At the node's end, what was handed over first gets
// the exit's one bound (KEL_EXIT_FLUSH_MS) to reach the consumer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/spool.hpp"

namespace kel::buffer {

// One scan to send: its records as read (the first with the command's
// targets written in) and the scan id's text for log lines.
struct PreparedReplay {
    ForwardScan scan;
    std::string id;
};

class Replayer {
public:
    // `outputs` must outlive the replayer; `stop` ends every wait (the node's
    // stop flag). Lines are headed by `name`.
    Replayer(std::vector<std::unique_ptr<Worker>>& outputs, const std::atomic<bool>& stop, std::string name);
    ~Replayer();
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // No replay at hand: the next may be handed over.
    bool idle() const;
    // Starts sending `replay` (call only when idle).
    void hand(PreparedReplay replay);

private:
    void run();
    // The node ends, or the replayer does (a replay at hand is given up).
    bool ending() const { return stop_.load() || ending_.load(); }
    // Whether the paced outputs' waits end: at the node's end, or once the
    // exit's bound has passed while what was handed over leaves.
    bool stopped() const {
        if (flush_deadline_) return std::chrono::steady_clock::now() >= *flush_deadline_;
        return ending();
    }
    void send_to_all(const PreparedReplay& replay);
    bool send_to(std::size_t k, const PreparedReplay& replay);

    std::vector<std::unique_ptr<Worker>>& outputs_;
    const std::atomic<bool>& stop_;
    const std::string name_;
    std::vector<PacedOutput> paced_;  // one per output
    std::string replaying_;           // what the replay at hand holds, for the WARNING line
    // While a replay ended by the node's end drains what it handed over.
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<PreparedReplay> job_;
    bool busy_ = false;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

}  // namespace kel::buffer
