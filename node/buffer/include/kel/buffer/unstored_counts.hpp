#pragma once
// UnstoredCounts: how many records of each scan the buffer node could not
// store while Redis failed. What is stored stays as it is; beside the scan's
// list, the hash `id_unstored` holds the number of its records that are
// missing, so that a replay can say the scan has a gap.
//
// While Redis fails nothing can be written there: the node counts each lost
// record in memory, per scan, and writes the scan's new total to the hash as
// soon as Redis answers again (after the next record it stores, or at a
// replay). The total is the count the hash held before (read once) plus the
// records lost since, set with HSET: writing it again gives the same hash, so
// a write whose answer was lost (it may have been applied) is simply made
// again, and a record is never counted twice. The node storing a scan is the
// only writer of its count and of its list. Counts not yet written when the
// node ends are lost with it (the ERROR lines of the failures remain).
//
// A record sent without an answer may have been stored: the server may apply
// it once it goes on. Such a record is not counted until the list says: every
// push answers with the list's length, so the node knows the length before
// the unanswered records, and the length once Redis answers again (the next
// push's answer, or LLEN before the count is written) tells how many of them
// were stored. Where the length before is not known (the node had stored
// nothing of the scan yet), they are counted as lost: the count is then at
// most what is missing.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "kel/value.hpp"

namespace kel::buffer {

class UnstoredCounts {
public:
    // One record of the scan stored under `key` was not stored.
    void lost(const std::string& key) { ++pending_[key].lost; }
    // One record of the scan was sent, but not answered: it may be stored.
    void unanswered(const std::string& key);
    // One record of the scan was stored, the list now holding `length`.
    void stored(const std::string& key, std::int64_t length);
    bool pending() const { return !pending_.empty(); }
    // Writes the totals held in memory to Redis, scan by scan; throws
    // SpoolError at the first failure, keeping that scan's count and the rest.
    void flush();
    // The scan's records not stored: what Redis holds with what is still held
    // here. Throws SpoolError when Redis cannot be read.
    std::int64_t of(const Value& scan_id);

private:
    struct Held {
        std::optional<std::int64_t> before;  // the hash's count before these losses, once read
        std::int64_t lost = 0;               // records lost since
        std::int64_t unanswered = 0;         // records sent without an answer, not yet told
        std::optional<std::int64_t> base;    // the list's length before the first of them
    };
    // The count before the losses held, read from Redis on first need.
    static std::int64_t before(const std::string& key, Held& held);
    // Tells the unanswered records of `held` by the list's `length` now
    // (`pushed` records stored since them, counted in that length).
    static void settle(Held& held, std::int64_t length, std::int64_t pushed);
    // Settles the unanswered records by the list's length in Redis.
    static void settle_from_list(const std::string& key, Held& held);
    void remember_length(const std::string& key, std::int64_t length);

    std::map<std::string, Held> pending_;
    // The list lengths of the scans stored last (a few, oldest forgotten).
    std::map<std::string, std::int64_t> lengths_;
    std::deque<std::string> length_order_;
};

}  // namespace kel::buffer
