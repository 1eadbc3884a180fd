#pragma once
// AlignWorkerStopAck: the stop merger that confirms receipt to its senders.
//
// It aligns, merges and ends scans as AlignWorkerStop does, and in addition
// answers every detector_scan_stop of a scan it holds with the encoded text
// "stream end ack", at once, to the sender of that stop through the input that
// read it: to the sender's live connection, also for a stop that a connection
// cut since had brought (one the ROUTER cannot route yet, the sender
// reconnecting, goes out at a later cycle; see PendingReplies). It acts on
// every `stop_force`, whatever scan it names, and writes debug records of its
// own.
//
// It reads what its outputs answer to the stops it sends them: the storage
// node's failure reply ("detector_scan_stop_error: <reason>", a full disk)
// is logged at ERROR naming the scan. The senders cannot be told: their
// "stream end ack" went out when their stop arrived, before the storage node
// had the scan, and their protocol has no reply for a failure.
#include <memory>

#include "kel/fabric/align_worker_stop.hpp"

namespace kel {

namespace detail {
class PendingReplies;
}

// The reply to every acknowledged stop.
inline constexpr const char* kStreamEndAck = "stream end ack";

class AlignWorkerStopAck : public AlignWorkerStop {
public:
    AlignWorkerStopAck(std::string name, const std::vector<InputAddress>& inputs,
                       const std::vector<OutputTriple>& outputs, UserFunction f, const MergerSettings& settings = {});
    ~AlignWorkerStopAck() override;

protected:
    void note_input(std::size_t index, bool readable) override;
    void report_unreadable(const Value& message, const std::string& error) override;
    void note_start(const Value& type, const Value& message) override;
    void handle_stop_force(const Value& type, const Value& message, const Value& scan_id) override;
    void on_stop_queued(std::size_t index, const PeerConnection& from) override;
    void report_unmatched(const Value& message) override;
    void note_check(bool after) override;
    void note_step(StepPoint point, const ScanQueues& queues, std::size_t min_len, const Value& merged) override;
    void after_cycle() override;
    bool look_soon() const override;

private:
    std::unique_ptr<detail::PendingReplies> acks_;  // not yet routed
    Buffer ack_frame_;                              // "stream end ack", encoded once
};

}  // namespace kel
