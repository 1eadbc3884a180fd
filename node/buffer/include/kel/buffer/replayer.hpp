#pragma once
// Replayer: sends prepared replays to the buffer node's outputs on a thread
// of its own, so that storing never waits for a replay. The node's loop reads
// the first window of a scan from Redis and hands it over (one at a time: the
// loop hands the next only once `idle`); the thread sends the scan to every
// output in turn, reading it window by window on the replay's own Redis
// connection and handing each window to the output before it reads the next,
// so a replay holds about one window whatever the scan's size. Sending is
// paced: a slow or stuck consumer with a live connection holds the replay
// (and with it the reading), however long, while the node goes on storing. A
// window that cannot be read (Redis fails, a record does not decode) ends the
// replay there, with one ERROR line naming the records not sent.
// One without a connection for the peer wait, or the node's end (SIGTERM),
// ends it with one ERROR line naming the output, the scan and the records it
// did not get, and that output is made anew, so that nothing more of the scan
// reaches its address. At the node's end, what was handed over first gets
// the exit's one bound (KEL_EXIT_FLUSH_MS) to reach the consumer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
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

// One scan to send: its reader, the window read first, the first record with
// the command's targets written in (it stands for the stored one in every
// pass) and the scan id's text for log lines.
struct PreparedReplay {
    ScanWindows windows;
    ScanWindow window;
    Buffer first;
    std::string id;
};

// The output's queue (its ZMQ_SNDHWM) that `window` needs: KEL_OUTPUT_QUEUE
// records, or as many records as the largest of the window fits in
// ScanWindows::kWindowBytes when that is more (up to
// ScanWindows::kWindowRecords), so that small records are not handed over a
// few at a time. The queue is raised to it and never lowered; a window that
// needs a smaller one is handed over once the output has sent what it holds,
// so the queue's bytes stay within a window's whatever the order of the
// record sizes.
std::size_t replay_queue(const ScanWindow& window);

// What a replay holds at most, beside what the node holds without one, for
// a scan whose largest record has `largest` bytes, whatever the scan's length
// and the order of its record sizes: two windows (the one its output sends
// and the one read next, each less than ScanWindows::kWindowBytes and one
// record more) and the output's queue (KEL_OUTPUT_QUEUE records, or a
// window's bytes: replay_queue), each counted twice for the
// copies on the way from the sockets, and the record sizes the reader holds
// (twice ScanWindows::kSizesChunk sizes).
std::size_t replay_memory_bound(std::size_t largest);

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
    void send_to_all(PreparedReplay& replay);
    // How a replay to one output ended: every record taken, the output given
    // up (the next output gets the scan), or the scan could not be read (the
    // replay ends).
    enum class Sent { done, given_up, broken };
    Sent send_to(std::size_t k, PreparedReplay& replay);

    std::vector<std::unique_ptr<Worker>>& outputs_;
    const std::atomic<bool>& stop_;
    const std::string name_;
    std::vector<PacedOutput> paced_;  // one per output
    // What the replay at hand holds, for the WARNING line; its text is made
    // only when a stall is told, never per record.
    struct Replaying {
        std::string what;         // "replay of scan N"
        std::int64_t left = -1;   // records not yet sent; -1: every record handed over
        std::int64_t total = 0;
        std::string text() const;
    } replaying_;
    std::vector<std::size_t> queues_;  // each output's queue (ZMQ_SNDHWM): raised by replay_queue, never lowered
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
