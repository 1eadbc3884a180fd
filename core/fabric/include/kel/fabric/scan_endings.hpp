#pragma once
// ScanEndings: when a stop merger ends a scan by itself. The rules, all of
// them:
//
//   A scan is ended by the merger only when it can never complete, or
//   could only complete mixed:
//   - left: an input it waits for (one that has not sent its
//     detector_scan_stop of it) started another scan over a connection of
//     another sender's socket, and nothing more of the scan's connection can
//     come (it closed and what it delivered has been read): its sender gave
//     the merger up and made its socket anew, and will not send that stop;
//   - cut: a record of it came from an input over another connection than
//     that input's start of it, or its sender (known by the routing id it
//     set) went on over a newer connection without its detector_scan_stop and
//     nothing of the old connection is left to read: the sender's connection
//     was cut while the scan was open (ZeroMQ made it anew), so what was in
//     flight may be lost and the rest read out of order. Its rows are not
//     merged further;
//   - closed: the connection that brought an input's records of it closed
//     without its detector_scan_stop, nothing of it is left to read and the
//     input is connected over another connection (its sender closed its
//     socket, or the connection was cut and the sender is not back yet);
//   - silent: a newer start of an input over another connection waits behind
//     it (ScanConnections), and the connection that brought that input's
//     records of it, still open, has sent nothing for the peer wait;
//   - crowded: past the byte budget, an input's records of it can only be
//     read in turn with those of another connection of that input, whose
//     scans wait for it and hold more than one endpoint queue of messages of
//     each connection they came over, while its own sender goes on sending
//     (ScanConnections);
//   - gone: an input it waits for (no start of it yet, or no stop) has had
//     no connection for the peer wait (KEL_PEER_WAIT_MS) while the scan was
//     held, and nothing of it is left to read: its sender is gone;
//   - uneven: every input has sent its stop, after different numbers of
//     messages, and no step made only of stops can form any more.
//   Besides, a stop_force ends the scans as its own rule says, and one that
//   names a scan a newer start waits behind ends that scan alone.
//
// Nothing else ends a scan: not the byte budget (it holds senders back,
// however long they take) and not a timer while the senders are connected.
// A cut between two scans of a sender costs nothing: the scan it starts over
// the new connection is whole.
//
// The merger ends each scan found here as a stop_force ends it, with one
// WARNING naming the scan, why, and what each input sent and lost.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/scan_queues.hpp"
#include "kel/value.hpp"

namespace kel {

struct ScanEnding {
    Value scan_id;
    std::string why;  // "cannot complete: input 0 ..."
    bool plain = false;  // the WARNING counts each input's messages without "so far" / "with its stop"
    // what the WARNING that counts the scan's later records says of it
    std::string later = "was ended by the merger, as it could not complete";
};

class ScanEndings {
public:
    using Clock = std::chrono::steady_clock;
    // Since when input `index` has had no connection (none while it has
    // one, or when it counts as connected).
    using Unconnected = std::function<std::optional<Clock::time_point>(std::size_t index)>;

    // Cut: scan `scan_id`, whose record of type `type` came from input
    // `index` over another connection than the input's start of it.
    static ScanEnding crossed(const Value& scan_id, std::size_t index, const Value& type);
    // Left, cut or closed: the open scans that input `index` started and has
    // not stopped, whose records came over a connection that another
    // sender's start followed (their queue is `left`), that their sender has
    // since left for a newer one (`superseded`) or that has closed, and of
    // which `over` tells that nothing more can come (ScanConnections asks
    // once nothing of that connection is left to read, and, for a connection
    // that only closed, while the input has another connection: else the gone
    // rule waits for its sender).
    static std::vector<ScanEnding> cut_off(const StreamMap& scans, std::size_t index,
                                           const std::function<bool(const MessageQueue&)>& over);
    // Silent: scan `scan_id`, behind which scan `waiting` of input `index`
    // waits, and whose connection of that input has sent nothing for `wait`.
    static ScanEnding silent(const Value& scan_id, std::size_t index, const Value& waiting,
                             std::chrono::milliseconds wait);
    // Crowded: scan `scan_id`, whose records of input `index` come only in
    // turn with those of the scans that wait for it (`waiting` first), which
    // hold `held` of the input's messages past the budget, more than the
    // endpoint queues of their connections (`queue` messages).
    static ScanEnding crowded(const Value& scan_id, std::size_t index, const Value& waiting, std::size_t held,
                              std::size_t queue);
    // A stop_force named scan `scan_id`, behind which scan `waiting` of input
    // `index` waits.
    static ScanEnding forced(const Value& scan_id, std::size_t index, const Value& waiting);
    // Gone: the scans that wait for an input, of `inputs` inputs, that has
    // had no connection for `wait` while the scan was held; `since` counts
    // an input with messages left to read as connected.
    static std::vector<ScanEnding> without_sender(const StreamMap& scans, std::size_t inputs,
                                                  const Unconnected& since, std::chrono::milliseconds wait);
    // Uneven: the complete scans of `inputs` inputs whose inputs have all
    // stopped and in which no step made only of stops can form.
    static std::vector<ScanEnding> unalignable(const StreamMap& scans, std::size_t inputs);

    // Whether an open scan waits for input `index`.
    static bool waits_for(const StreamMap& scans, std::size_t index);
    // Whether input `index`, without connection since `since`, is gone for
    // some open scan that waits for it: then it is read out.
    static bool gone_for_a_scan(const StreamMap& scans, std::size_t index, Clock::time_point since,
                                std::chrono::milliseconds wait);
    // When `without_sender` is next due: the earliest time at which an input
    // some scan waits for is gone for it (it may have passed: then at once);
    // none when there is none.
    // Only the scans `due` takes count (all, when it is empty).
    static std::optional<Clock::time_point> next_look(
        const StreamMap& scans, std::size_t inputs, const Unconnected& since, std::chrono::milliseconds wait,
        const std::function<bool(const Value&, const ScanQueues&)>& due = {});
};

}  // namespace kel
