#pragma once
// QueuedAtExit: what a merger's inputs still had queued, and so never sent,
// when it ended: the messages of open scans that no aligned step took yet
// (an input ahead of the others), one read ahead while the byte budget held
// its input, those waiting behind a newer start, the records of a plain
// merger's pass that never completed. They are counted per scan and input
// in the exit's one ERROR line, beside what the outputs did not hand over
// (left_at_exit_text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/scan_queues.hpp"
#include "kel/value.hpp"

namespace kel {

class QueuedAtExit {
public:
    // `messages` of scan `scan_id` (null: no scan) from input `input`.
    void add(const Value& scan_id, std::size_t input, std::uint64_t messages = 1);
    // A message as it came (an encoded record): counted under its scan, or
    // under no scan when it names none or does not decode.
    void add_payload(const Buffer& payload, std::size_t input);
    bool empty() const { return parts_.empty(); }
    std::uint64_t total() const;
    // "7 messages its inputs had queued for open scans were not sent and are
    // given up (scan 5: 3 from input 0, 4 from input 1; no scan: 1 from input 2)";
    // empty when nothing was queued.
    std::string text() const;

private:
    struct Part {
        Value scan_id;
        std::vector<std::pair<std::size_t, std::uint64_t>> inputs;  // in the order first counted
    };
    std::vector<Part> parts_;
};

// The messages a stop merger's open scans hold queued, per scan and input.
QueuedAtExit queued_in(const StreamMap& stream_map);

}  // namespace kel
