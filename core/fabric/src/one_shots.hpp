#pragma once
// The one-shot senders of a process (internal to kel_fabric): each DEALER
// that took one record and expects no reply (send_record_once) stays with
// the process until its record has left it, so that the exit can wait for
// the records still on their way within its one bound and count what it
// gives up.
#include <chrono>
#include <memory>

#include "kel/fabric/worker.hpp"

namespace kel::detail {

// Takes `sender`, a DEALER with a send queue of one message (ZMQ_SNDHWM 1)
// that has just been handed its one record: it delivers the record once its
// peer is there, however late, and is closed once the record has left (its
// queue has room again). Closes every kept sender whose record has left.
void keep_one_shot(std::unique_ptr<Worker> sender);

// At the process's exit: waits until `deadline` for the kept records to
// leave the process; those that did not are given up, named in one ERROR
// line with their count per address, and their senders closed with linger 0.
// A signal does not end the wait. Nothing in a forked child that kept none.
void flush_one_shots(std::chrono::steady_clock::time_point deadline);

}  // namespace kel::detail
