#pragma once
// A detector that never pauses: a DEALER at the node under test that sends
// one scan's start, then its collects one after the other, each as soon as
// ZeroMQ takes it, until halted. The socket outlives the sending, so what it
// still holds once halted goes to the next listener at the node's port.
#include <atomic>
#include <cstdint>
#include <thread>

#include "kel/fabric.hpp"

namespace archive_test {

class SteadySender {
public:
    // Collect i holds "eiger" (an 8x8 uint16 frame filled with i),
    // "batch_id" and "position" (both i), scan `scan_id` of type "sweep".
    SteadySender(int port, int scan_id);
    ~SteadySender();
    SteadySender(const SteadySender&) = delete;
    SteadySender& operator=(const SteadySender&) = delete;

    // Collects ZeroMQ took so far.
    std::int64_t sent() const { return sent_; }
    // Ends the sending (the socket stays); returns the collects sent.
    std::int64_t halt();
    kel::Worker& socket() { return socket_; }

private:
    kel::Worker socket_;
    std::atomic<bool> halt_{false};
    std::atomic<std::int64_t> sent_{0};
    std::thread thread_;
};

}  // namespace archive_test
