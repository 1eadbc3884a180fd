#pragma once
// The per-scan bookkeeping of the stop mergers and the helpers of their
// alignment step.
//
// A merger holds its open scans in a StreamMap: scan identifier (the
// messages' `scan_id`, null when missing, compared by value so that 5 and 5.0
// name one scan) -> ScanQueues. ScanQueues maps an input index to that
// input's first-in first-out queue of the scan; its order (the order in which
// each input's first detector_scan_start arrived) is the merge order. Beside
// the messages, each keeps the counts the merger's WARNINGs about inputs that
// sent different numbers of messages name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kel/fabric/insertion_map.hpp"
#include "kel/fabric/peer_connection.hpp"
#include "kel/value.hpp"

namespace kel {

// Scan identifiers compare by value: an integer and a float of equal value
// are one identifier (5 and 5.0; 2**63 as a wide integer and as a float);
// otherwise as Value equality (1 and "1" differ). NaN equals nothing, itself
// included.
bool same_scan_id(const Value& a, const Value& b);
struct SameScanId {
    bool operator()(const Value& a, const Value& b) const { return same_scan_id(a, b); }
};

// A queued scan message and the frame it arrived in (empty for a message
// that was not received as a frame of its own). A step made of exactly this
// message sends the frame on as it is instead of encoding the message anew.
struct QueuedMessage {
    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    QueuedMessage(T&& m, Buffer received = {})
        : message(std::forward<T>(m)), frame(std::move(received)), bytes(frame.size()) {}
    Value message;
    Buffer frame;
    std::size_t bytes;  // the received frame's size, which the merger's byte budget counts
};

// How many times one other connection's messages are read, with none of a
// connection's between, before that connection counts as having nothing
// waiting in the socket (see MessageQueue::run).
inline constexpr int kReadOutRun = 4;

// One input's queue of one scan, and what that input has sent in the scan
// since its detector_scan_start. The fields after `unaligned` are what the
// merger learns of the connection the start came over (ScanConnections
// keeps them).
struct MessageQueue : std::deque<QueuedMessage> {
    std::size_t received = 0;   // messages received since the start, the start included
    bool stopped = false;       // its detector_scan_stop was received
    std::size_t unaligned = 0;  // messages dropped as no step of the scan could take them any more
    PeerConnection connection;  // the connection its start came over
    bool superseded = false;    // its sender has since sent over a newer connection
    bool left = false;          // a start of another sender came since (over another connection)
    Value left_for;             // the scan of that start
    // whether that connection has closed, as last looked at (`looked`): a
    // cache of a system call, kept up to date by whoever reads it
    mutable bool closed = false;
    mutable std::chrono::steady_clock::time_point looked{};
    // Whether its connection has nothing waiting in the socket: a socket
    // reads its connections' queues in turn, one message of each that has
    // one, so once one other connection's messages are read kReadOutRun
    // times with none of this one's between, this one's queue was empty (`dry`).
    // The turn is not strict (a connection whose queue runs empty hands its
    // turn on, and another may be read twice in a row), hence the run longer
    // than two. The first message read after the close was learnt does not
    // count (`passed_first`): the socket may have taken it from its queues,
    // reading one message ahead while a poll looked whether one waits,
    // before the closed connection's last ones were in. Once closed and
    // empty, it is read out (`read_out`): nothing more of it can come.
    bool passed_first = false;
    std::vector<std::pair<std::uint64_t, int>> run;  // other connections read since its last message, and how often
    bool dry = false;
    bool read_out = false;
    // Since when a newer start over another connection of its input waits
    // behind its scan, and when its connection last brought something (a
    // message read, or bytes its kernel received: `bytes_in`).
    std::optional<std::chrono::steady_clock::time_point> waited_since;
    std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> bytes_in;
};

// The queues of one scan, and what the merger has sent of it.
struct ScanQueues : InsertionMap<std::size_t, MessageQueue> {
    Value scan_type;          // of the scan's latest start that carried one
    bool start_sent = false;  // a step went to the outputs (its first is the start)
    bool stop_sent = false;   // a step of type detector_scan_stop went to the outputs
    bool wait_told = false;   // the line that its first step waits was written
    bool uneven_told = false; // the WARNING that its rows are not aligned was written
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();  // held since
};

using StreamMap = InsertionMap<Value, ScanQueues, SameScanId>;

// The bytes the messages of a queue arrived in, together.
std::size_t queued_bytes(const MessageQueue& queue);

// The smallest queue length of one scan (0 for a scan without queues).
std::size_t queue_calculate_min_len(const ScanQueues& streams);

// Whether no step of the scan can form any more: an input's stop was taken
// by a step that was not made only of stops, and that input will send
// nothing more of it.
bool cannot_step(const ScanQueues& streams);

// True when every task's `type` is "detector_scan_stop"; false at the first
// one that is not (a task without `type` counts as not a stop).
bool are_all_tasks_stop_type(const std::vector<Value>& tasks);

// The union of the records, copied one after the other so that a later
// record's value wins on an equal key; each key keeps the place of its first
// appearance. The records are consumed: their values move into the result,
// so shared frame buffers are never copied.
Value merge_tasks(std::vector<Value>&& tasks);

// The stop a forced stop sends when no merged stop is left to send: exactly
// `type` ("detector_scan_stop"), `scan_id` and `scan_type`.
Value synthetic_stop(const Value& scan_id, const Value& scan_type);

}  // namespace kel
