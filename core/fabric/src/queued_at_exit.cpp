/*
 * Tallies the messages left in queues at exit, grouped by scan id in first-seen order and, within
 * each scan, by input index. add merges a count into an existing scan and input pair or appends a
 * new one. add_payload decodes a record to find its scan id, and counts a record that fails to
 * decode or is not a map under the null id. text renders the whole tally as one sentence, and
 * queued_in builds a tally from every queue of a StreamMap.
 */
#include "kel/fabric/queued_at_exit.hpp"

#include <algorithm>

#include "kel/codec.hpp"

namespace kel {

void QueuedAtExit::add(const Value& scan_id, std::size_t input, std::uint64_t messages) {
    // A zero count adds nothing, so an empty queue never creates a scan entry that text would
    // print with no inputs after it.
    if (messages == 0) return;
    auto part = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return same_scan_id(p.scan_id, scan_id); });
    if (part == parts_.end()) part = parts_.insert(parts_.end(), Part{scan_id, {}});
    auto in = std::find_if(part->inputs.begin(), part->inputs.end(), [&](const auto& i) { return i.first == input; });
    if (in == part->inputs.end()) {
        part->inputs.emplace_back(input, messages);
    } else {
        in->second += messages;
    }
}

void QueuedAtExit::add_payload(const Buffer& payload, std::size_t input) {
    Value scan_id;
    try {
        const Value record = decode(payload);
        if (record.is_map()) scan_id = record.get("scan_id");
    } catch (const std::exception&) {  // counted under no scan
    }
    add(scan_id, input);
}

std::uint64_t QueuedAtExit::total() const {
    std::uint64_t n = 0;
    for (const Part& p : parts_)
        for (const auto& [input, messages] : p.inputs) n += messages;
    return n;
}

std::string QueuedAtExit::text() const {
    if (parts_.empty()) return {};
    std::string parts;
    for (const Part& p : parts_) {
        parts += (parts.empty() ? "" : "; ") + (p.scan_id.is_null() ? std::string("no scan") : "scan " + repr(p.scan_id)) + ":";
        auto inputs = p.inputs;
        // Sorted on a copy because text is const; each input appears once per scan, so pairs sort
        // by index, e.g. inputs 2 and 0 print as 0, then 2.
        std::sort(inputs.begin(), inputs.end());
        bool first = true;
        for (const auto& [input, messages] : inputs) {
            parts += (first ? " " : ", ") + std::to_string(messages) + " from input " + std::to_string(input);
            first = false;
        }
    }
    const std::uint64_t n = total();
    return std::to_string(n) + (n == 1 ? " message" : " messages") + " its inputs had queued for open scans " +
           (n == 1 ? "was" : "were") + " not sent and " + (n == 1 ? "is" : "are") + " given up (" + parts + ")";
}

QueuedAtExit queued_in(const StreamMap& stream_map) {
    QueuedAtExit queued;
    for (const auto& [scan_id, queues] : stream_map)
        for (const auto& [index, queue] : queues) queued.add(scan_id, index, queue.size());
    return queued;
}

}  // namespace kel
