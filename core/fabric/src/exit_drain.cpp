/*
 * Runs the exit's drain loop and builds the one line that reports what an exit gave up. `drain_by`
 * alternates between calling `drained` and polling the items that `wake` supplies until the
 * deadline. `left_at_exit_text` sums the outputs' leftovers and adds what the inputs still had
 * queued.
 */
#include "exit_drain.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/exit_flush.hpp"
#include "kel/fabric/zmq_calls.hpp"

namespace kel::detail {

namespace {

// How often the drain looks whether what ZeroMQ queued has left.
constexpr std::chrono::milliseconds kDrainLook{20};

}  // namespace

bool drain_by(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& drained,
              const std::function<void(std::vector<zmq::pollitem_t>&)>& wake) {
    std::vector<zmq::pollitem_t> items;
    while (true) {
        if (drained()) return true;
        // Rounding up keeps a sub-millisecond remainder, such as 0.4 ms, at 1 ms, so the loop
        // polls once more instead of quitting early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Returns false right after a `drained` call that answered false, so the result matches
        // the last `drained`.
        if (left.count() <= 0) return false;
        items.clear();
        wake(items);
        poll_sockets(items, std::min(left, kDrainLook));  // another signal: the drain goes on to its deadline
    }
}

std::string left_at_exit_text(const std::string& owner, const std::vector<LeftAtExit>& left,
                              const QueuedAtExit& queued) {
    std::uint64_t total = 0;
    std::string parts;
    for (const LeftAtExit& l : left) {
        // Outputs that handed everything over are left out of the per-output list.
        if (l.messages == 0) continue;
        total += l.messages;
        parts += (parts.empty() ? "" : ", ") + std::to_string(l.messages) + " for output " + l.address;
    }
    // For example, left {3 for A, 0 for B} gives total 3 and parts "3 for output A".
    if (total == 0) return queued.empty() ? std::string() : owner + ": at the exit, " + queued.text();
    return owner + ": the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(exit_flush_ms()) + ") ran out: " +
           std::to_string(total) + " messages did not leave for their outputs and are given up (" + parts + ")" +
           (queued.empty() ? std::string() : "; " + queued.text());
}

}  // namespace kel::detail
