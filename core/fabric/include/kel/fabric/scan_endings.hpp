#pragma once
// ScanEndings: when a stop merger ends a scan by itself. The rules, all of
// them:
//
//   A scan is ended by the merger only when it can never complete:
//   - left: an input it waits for (one that has not sent its
//     detector_scan_stop of it) started another scan over a new connection:
//     its sender gave the merger up and made its socket anew, and will not
//     send that stop;
//   - gone: an input it waits for (no start of it yet, or no stop) has had
//     no connection for the peer wait (KEL_PEER_WAIT_MS) while the scan was
//     held, and nothing of it is left to read: its sender is gone;
//   - uneven: every input has sent its stop, after different numbers of
//     messages, and no step made only of stops can form any more.
//   Besides, a stop_force ends the scans as its own rule says.
//
// Nothing else ends a scan: not the byte budget (it holds senders back,
// however long they take), not a timer while the senders are connected, and
// not ZeroMQ's reconnect of a kept socket (the same routing id: the same
// connection to the merger).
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
};

class ScanEndings {
public:
    using Clock = std::chrono::steady_clock;
    // Since when input `index` has had no connection (none while it has
    // one, or when it counts as connected).
    using Unconnected = std::function<std::optional<Clock::time_point>(std::size_t index)>;

    // Left: the open scans, other than `scan_id`, that input `index` started
    // over another connection than `connection` and has not stopped; its
    // start of `scan_id` over `connection` shows they cannot complete. A
    // start without a known connection leaves nothing.
    static std::vector<ScanEnding> left_by_start(const StreamMap& scans, std::size_t index, const Value& scan_id,
                                                 const std::string& connection);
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
    static std::optional<Clock::time_point> next_look(const StreamMap& scans, std::size_t inputs,
                                                      const Unconnected& since, std::chrono::milliseconds wait);
};

}  // namespace kel
