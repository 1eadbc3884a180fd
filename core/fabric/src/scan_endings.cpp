/*
 * Builds the ScanEnding records for scans the merger can no longer complete, and works out when
 * such endings fall due. crossed, silent, crowded and forced only format one reason for one scan.
 * cut_off, without_sender and unalignable walk every scan of a StreamMap and collect at most one
 * ending per scan. without_sender, waits_for, gone_for_a_scan and next_look share two rules. An
 * input is awaited while its queue in the scan is missing or not stopped. Its deadline is the
 * later of its loss of connection and the scan's opening, plus `wait`.
 */
#include "kel/fabric/scan_endings.hpp"

#include "kel/fabric/replaced_scans.hpp"

#include <algorithm>

namespace kel {

namespace {

// Compared with the "type" of each queued message in unalignable to find a step made only of
// stops.
const Value kStop("detector_scan_stop");
// Passed as the fourth field of every ending caused by a crossed cut connection: crossed and the
// superseded case of cut_off.
const char* const kCutLater = "was ended by the merger, as its records crossed a cut connection";

// The input has not sent its stop of the scan (or has no queue in it).
bool waited_for(const ScanQueues& queues, std::size_t index) {
    // A missing queue means the input has not started this scan yet, so it is still awaited;
    // without_sender then says its start, not its stop, will not come.
    const MessageQueue* queue = queues.find(index);
    return !queue || !queue->stopped;
}

}  // namespace

// A type that is not text is printed through repr, so any value can appear in the reason.
ScanEnding ScanEndings::crossed(const Value& scan_id, std::size_t index, const Value& type) {
    return {scan_id, "crossed a cut connection: a " + (type.is_text() ? type.as_text() : repr(type)) + " of input " +
                         std::to_string(index) + " came over another connection than its start (" +
                         ReplacedScans::cut_text() + ")",
            false, kCutLater};
}

// Gives one ending for each scan in which input `index` has a queue that is not stopped and that
// `over` accepts; the wording depends on which flag the queue carries.
std::vector<ScanEnding> ScanEndings::cut_off(const StreamMap& scans, std::size_t index,
                                             const std::function<bool(const MessageQueue&)>& over) {
    std::vector<ScanEnding> cut;
    const std::string input = "input " + std::to_string(index);
    for (const auto& [id, queues] : scans) {
        const MessageQueue* queue = queues.find(index);
        // Scans the input has not started, or has already stopped, are left alone whatever `over`
        // says.
        if (!queue || queue->stopped || !over(*queue)) continue;
        // left is tested before superseded, so a queue carrying both flags gets the "cannot
        // complete" wording that names the scan in left_for.
        if (queue->left) {
            cut.push_back({id, "cannot complete: " + input + " started scan " + repr(queue->left_for) +
                                   " over a new connection and will not send its detector_scan_stop"});
        } else if (queue->superseded) {
            // This case reads like crossed() and carries the same kCutLater text.
            cut.push_back({id, "crossed a cut connection: " + input +
                                   "'s sender went on over a new connection before its detector_scan_stop came (" +
                                   ReplacedScans::cut_text() + ")",
                           false, kCutLater});
        } else {
            // the merger cannot tell a sender's close from a cut before the sender is back
            cut.push_back({id, "cannot complete: the connection that brought " + input +
                                   "'s records of it closed without its detector_scan_stop (its sender closed it, or "
                                   "the connection was cut), and the input goes on over another connection"});
        }
    }
    // At most one ending per scan, in the StreamMap's order.
    return cut;
}

// The wait is printed as a whole number of milliseconds.
ScanEnding ScanEndings::silent(const Value& scan_id, std::size_t index, const Value& waiting,
                               std::chrono::milliseconds wait) {
    return {scan_id, "cannot complete: the connection that brought input " + std::to_string(index) +
                         "'s records of it has sent nothing for " + std::to_string(wait.count()) + " ms while scan " +
                         repr(waiting) + ", which input " + std::to_string(index) +
                         " started over another connection, waits for it"};
}

// held and queue are printed as message counts; the reason says the held messages exceed the queue
// count.
ScanEnding ScanEndings::crowded(const Value& scan_id, std::size_t index, const Value& waiting, std::size_t held,
                                std::size_t queue) {
    const std::string input = "input " + std::to_string(index);
    return {scan_id, "cannot complete within the byte budget: " + input +
                         " brings its records of it only in turn with those of another connection, and the scans "
                         "that wait for it there (scan " + repr(waiting) + " first) hold " + std::to_string(held) +
                         " messages of " + input + " past the budget, more than an endpoint queue and the socket "
                         "buffers of each connection they came over (" + std::to_string(queue) +
                         " messages), while its sender goes on sending: it could only complete by holding more"};
}

// Unlike crossed, the fourth field here names the stop_force rather than kCutLater.
ScanEnding ScanEndings::forced(const Value& scan_id, std::size_t index, const Value& waiting) {
    return {scan_id, "was ended by a stop_force naming it, while scan " + repr(waiting) + ", which input " +
                         std::to_string(index) + " started over another connection, waits for it",
            false, "was ended by a stop_force"};
}

std::vector<ScanEnding> ScanEndings::without_sender(const StreamMap& scans, std::size_t inputs,
                                                    const Unconnected& since, std::chrono::milliseconds wait) {
    std::vector<ScanEnding> ending;
    // With no scans, `since` is never called.
    if (scans.empty()) return ending;
    // `since` is asked once per input and the answers are reused for every scan, so all scans see
    // the same view of the connections.
    std::vector<std::optional<Clock::time_point>> unconnected(inputs);  // each input asked once
    for (std::size_t i = 0; i < inputs; ++i) unconnected[i] = since(i);
    // One `now` for the whole pass, so the scans are all judged at the same instant.
    const auto now = Clock::now();
    for (const auto& [id, queues] : scans) {
        for (std::size_t i = 0; i < inputs; ++i) {
            if (!waited_for(queues, i) || !unconnected[i]) continue;
            // The deadline counts from the later of the disconnect and the scan's opening.
            // Example: unconnected at 10 s, scan opened at 12 s, wait 5000 ms gives a deadline of
            // 17 s, so a scan opened after the loss still gets the full wait.
            if (now < std::max(*unconnected[i], queues.opened) + wait) continue;
            ending.push_back({id, "cannot complete: input " + std::to_string(i) + " has had no connection for " +
                                      std::to_string(wait.count()) + " ms (its sender is gone) and will not send " +
                                      (queues.find(i) ? "its detector_scan_stop" : "its detector_scan_start")});
            // One ending per scan is enough: it names the lowest-numbered input that qualifies.
            break;
        }
    }
    return ending;
}

std::vector<ScanEnding> ScanEndings::unalignable(const StreamMap& scans, std::size_t inputs) {
    std::vector<ScanEnding> ending;
    for (const auto& [id, queues] : scans) {
        // Only scans that hold a queue for every input can be judged here; with zero inputs
        // nothing is.
        if (inputs == 0 || queues.size() != inputs) continue;
        // As long as any input has not stopped, more messages may still come and make the steps
        // line up.
        if (!std::all_of(queues.begin(), queues.end(), [](const auto& q) { return q.second.stopped; })) continue;
        // a step made only of stops may still form from what is queued
        bool can_align = false;
        // Only positions that exist in every queue can form a step.
        const std::size_t steps = queue_calculate_min_len(queues);
        // Looks for a position k where the message is a stop in every queue. Example: two queues
        // of lengths 3 and 2 whose entries at k = 1 are both stops can still align.
        for (std::size_t k = 0; k < steps && !can_align; ++k) {
            can_align = std::all_of(queues.begin(), queues.end(),
                                    [&](const auto& q) { return q.second[k].message.get("type") == kStop; });
        }
        // The third field is true here, while crossed, cut_off's superseded case and forced set it
        // to false.
        if (!can_align)
            ending.push_back(
                {id, "cannot align any more: every input has stopped, after different numbers of messages", true});
    }
    return ending;
}

bool ScanEndings::waits_for(const StreamMap& scans, std::size_t index) {
    // False for an empty map; true as soon as one scan still awaits the input.
    return std::any_of(scans.begin(), scans.end(), [&](const auto& s) { return waited_for(s.second, index); });
}

// Applies without_sender's deadline for one input, with a given disconnect time, and answers
// whether any scan awaiting it is past due.
bool ScanEndings::gone_for_a_scan(const StreamMap& scans, std::size_t index, Clock::time_point since,
                                  std::chrono::milliseconds wait) {
    const auto now = Clock::now();
    return std::any_of(scans.begin(), scans.end(), [&](const auto& s) {
        return waited_for(s.second, index) && now >= std::max(since, s.second.opened) + wait;
    });
}

std::optional<ScanEndings::Clock::time_point> ScanEndings::next_look(
    const StreamMap& scans, std::size_t inputs, const Unconnected& since, std::chrono::milliseconds wait,
    const std::function<bool(const Value&, const ScanQueues&)>& due) {
    std::optional<Clock::time_point> next;
    // No scans, so no time to look again.
    if (scans.empty()) return next;
    for (std::size_t i = 0; i < inputs; ++i) {
        const auto unconnected = since(i);
        // A connected input sets no deadline.
        if (!unconnected) continue;
        for (const auto& [id, queues] : scans) {
            // An empty `due` accepts every scan; when set, it decides which scans count.
            if (!waited_for(queues, i) || (due && !due(id, queues))) continue;
            // Same deadline as in without_sender, so the earliest one is when a look there can
            // first find an ending.
            const auto at = std::max(*unconnected, queues.opened) + wait;
            if (!next || at < *next) next = at;
        }
    }
    // nullopt when no input is unconnected or no scan awaits one.
    return next;
}

}  // namespace kel
