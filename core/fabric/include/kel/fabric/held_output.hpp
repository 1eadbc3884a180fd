#pragma once
// HeldOutput: a connected DEALER output that never makes its sender wait.
// A frame the socket cannot take at once (its queue is full: the consumer is
// slow, paused, or not there) is held here, in order, and every later frame
// queues behind it until `flush` has handed them all to the socket. The owner
// counts the held bytes against its budget (and stops reading its inputs past
// it) and keeps serving everything else.
//
// Slow is not dead (ConnectionWatch): a consumer with a live connection is
// never given up by a timer, however long it takes nothing; once it has
// taken nothing for the peer wait while frames are held, one WARNING names
// the output, the scans and what is held for it, and one INFO line says when
// it takes again. The output gives its consumer up only when the socket has
// had no connection for the peer wait: the socket is made anew (what ZeroMQ
// queued for it is dropped), the held frames are dropped, and so is every
// later frame of those scans, so that nothing more of them reaches the
// address; a consumer that comes back starts clean with the next scan (a new
// start of a scan given up on is such a scan: it is sent whole). One ERROR
// line names the output, the scans and exactly how many messages it did not
// get (ConnectionWatch::not_taken); one INFO line counts the rest
// of a scan dropped after it. A connection that closes with messages its
// consumer's kernel did not acknowledge gets one ERROR line with how many, at
// least, and of which scans, also when the consumer comes back within the
// wait (see ConnectionWatch::take_losses).
//
// An output told to expect replies (`expect_replies`: the acknowledging
// merger's, whose consumer is the storage node) reads what its consumer
// answers to each stop: a failure reply (archiveNode's and PanelNode_fx's
// "detector_scan_stop_error: ...", ladder's {"stop": "error", "error": ...})
// is logged at ERROR, as it is, naming the scan of the stop it answers; other
// replies at DEBUG. The storage node answers each sender's stops in the
// order they came, over the connection they came by, so the n-th answer on
// a connection is for the n-th stop that went out over it. A stop that went
// out over a connection that has closed (the storage node ended, or was
// restarted) is answered by no one: once every answer that connection
// brought has been read, such stops are no longer waited for, named in one
// WARNING. (A stop that ZeroMQ still queued when the connection closed goes
// out over the next one, and is waited for.)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/connection_watch.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"

namespace kel {

class HeldOutput : public Worker {
public:
    using Clock = std::chrono::steady_clock;

    // `owner` names the sender in log lines, `logger` takes them, and
    // `peer_wait` is how long the output may have no connection before its
    // consumer is given up (and how long a connected one takes nothing
    // before the WARNING).
    HeldOutput(std::string ip, const Value& port, Filter filter, const Options& options, std::string owner,
               logging::Logger& logger, std::chrono::milliseconds peer_wait);
    ~HeldOutput() override;

    // Hands `frame` to the socket without waiting, or holds it.
    void send_frame(const Buffer& frame, int flags = 0) override;
    // The same for a frame of scan `scan_id`; `last` marks the scan's stop,
    // `first` its start. A frame of a scan given up on is dropped and
    // counted, up to its stop or a new start of that scan.
    void send_scan_frame(const Buffer& frame, const Value& scan_id, bool last = false, bool first = false);
    // Hands held frames to the socket while it takes them; writes the
    // WARNING or INFO line when due, and gives the consumer up when it has
    // had no connection for the peer wait. True when no frame is held.
    bool flush();
    bool holding() const { return !held_.empty(); }
    std::size_t held() const { return held_.size(); }
    std::size_t held_bytes() const { return bytes_; }
    // Messages handed to the socket that have not wholly left this process
    // (ConnectionWatch::not_out).
    std::uint64_t not_out() { return watch_->not_out(); }
    // At the exit's deadline: the messages held and those that have not
    // left, final: the connections are sealed first (ConnectionWatch::seal),
    // so nothing ZeroMQ writes afterwards reaches the consumer uncounted.
    std::uint64_t left_at_exit();
    // Whether the output has a live connection to a consumer.
    bool connected() { return watch_->connected(); }
    // When `flush` must look again (the give-up of an unconnected consumer,
    // or the WARNING of a connected one that takes nothing); none when
    // nothing is due.
    std::optional<Clock::time_point> deadline();
    // A poll item (ZMQ_POLLIN) readable when one of the output's connections
    // is made or lost (a poll waiting for room should wake then too).
    zmq::pollitem_t change_item() const { return watch_->change_item(); }
    // "ip:port".
    std::string endpoint() const;
    // Reads the consumer's replies to the stops from now on (see above);
    // `flush` reads them, and the socket's readiness to read belongs in the
    // owner's poll (merger_io's poll_room puts it there).
    void expect_replies();
    bool expects_replies() const { return replies_; }

private:
    struct Held {
        Buffer frame;
        Value scan_id;
        bool last;
    };
    bool try_send(const Buffer& frame, const Value& scan_id, bool last);
    void forget_out();
    void taken();
    void give_up();
    // Reads every reply that has come, without waiting, and logs it.
    void read_replies();
    // Stops no longer waited for: those that went out over a closed connection.
    void forget_unanswerable();
    void report_losses();
    bool given_up_for(const Value& scan_id) const;
    void dropped_after(const Value& scan_id, bool last);
    // A new start of a scan given up on: the rest of the old run is over.
    void restarted(const Value& scan_id);

    std::unique_ptr<ConnectionWatch> watch_;
    // The scan of each frame handed to the socket and not yet seen to leave
    // (as the watch counts them), and whether it was the scan's stop.
    std::deque<std::pair<Value, bool>> out_;
    std::deque<Held> held_;
    std::size_t bytes_ = 0;
    std::string owner_;
    logging::Logger* logger_;
    std::chrono::milliseconds peer_wait_;
    // Scans given up on, and the frames of each dropped since.
    struct GivenUp {
        Value scan_id;
        std::uint64_t dropped = 0;
    };
    std::vector<GivenUp> given_up_;
    bool replies_ = false;
    // The stops handed to the socket whose reply has not come, oldest first:
    // the scan, and where the stop starts in the socket's stream
    // (ConnectionWatch::position).
    struct Awaited {
        Value scan_id;
        std::uint64_t at = 0;
    };
    std::deque<Awaited> awaiting_;
};

}  // namespace kel
