#pragma once
// The end of a merger or of the relay at its exit (internal to kel_fabric):
// what its outputs hold, and what ZeroMQ still queues for them, gets until
// the exit's one deadline (exit_flush.hpp) to leave the process; what is
// left then is given up, named in one ERROR line with its count, together
// with what the merger's inputs still had queued (QueuedAtExit).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/queued_at_exit.hpp"

namespace kel::detail {

// Calls `drained` (which hands on what it can and tells whether everything
// has left the process) until it returns true or `deadline` passes, waiting
// between calls for the poll items that `wake` adds (room, a connection
// change) and at most a short slice, as bytes leaving for the kernel wake no
// poll. A signal does not end the wait. Returns the last `drained`.
bool drain_by(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& drained,
              const std::function<void(std::vector<zmq::pollitem_t>&)>& wake);

// One output's part of what an exit gave up.
struct LeftAtExit {
    std::string address;
    std::uint64_t messages = 0;
};
// "<owner>: the exit's bound (KEL_EXIT_FLUSH_MS=<ms>) ran out: <total>
// messages did not leave for their outputs and are given up (<count> for
// output <address>, ...)", followed by "; " and what the inputs still had
// queued (QueuedAtExit::text) when they had any; "<owner>: at the exit, "
// and what the inputs had queued when every output handed all over; empty
// when nothing was left.
std::string left_at_exit_text(const std::string& owner, const std::vector<LeftAtExit>& left,
                              const QueuedAtExit& queued = {});

}  // namespace kel::detail
