#pragma once
// HeldOutput: a connected DEALER output that never makes its sender wait.
// A frame the socket cannot take at once (its queue is full: the peer is slow
// or nothing listens) is held here, in order, and every later frame queues
// behind it until `flush` has handed them all to the socket. The owner stops
// producing while `holding` (backpressure) and keeps serving everything else.
#include <cstddef>
#include <deque>
#include <string>

#include "kel/fabric/worker.hpp"

namespace kel {

class HeldOutput : public Worker {
public:
    HeldOutput(std::string ip, const Value& port, Filter filter, const Options& options = {});

    // Hands `frame` to the socket without waiting, or holds it.
    void send_frame(const Buffer& frame, int flags = 0) override;
    // Hands held frames to the socket while it takes them; true when none is left.
    bool flush();
    bool holding() const { return !held_.empty(); }
    std::size_t held() const { return held_.size(); }

private:
    bool try_send(const Buffer& frame);
    std::deque<Buffer> held_;
};

}  // namespace kel
