// The end of a stop merger (and of the mergers made from it): what can
// still align goes out, then the outputs get the exit's one bound, and one
// ERROR counts what was not handed over and what the inputs still queued.
#include "kel/exit_flush.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "merger_io.hpp"

namespace kel {

void AlignWorkerStop::hand_over_at_exit() {
    // A cycle makes one step per scan: the steps still waiting when the stop
    // came go out now, as the next cycles would have sent them.
    const auto deadline = end_deadline();
    while (steps_waiting() && std::chrono::steady_clock::now() < deadline) {
        to_remove.clear();
        stopped_.clear();
        check_send();
        remove_ended();
    }
    detail::hand_over_held(outputs, *logger, name, queued_at_exit());
}

QueuedAtExit AlignWorkerStop::queued_at_exit() const {
    // A scan waiting behind another's stop keeps its records in its own queues.
    QueuedAtExit queued = queued_in(stream_map);
    for (std::size_t i = 0; i < parked_.size(); ++i)
        if (parked_[i]) queued.add_payload(parked_[i]->payload.buf, i);
    return queued;
}

}  // namespace kel
