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
// only writer of its count. Counts not yet written when the node ends are
// lost with it (the ERROR lines of the failures remain).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kel/value.hpp"

namespace kel::buffer {

class UnstoredCounts {
public:
    // One record of the scan stored under `key` was not stored.
    void lost(const std::string& key) { ++pending_[key].lost; }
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
    };
    // The count before the losses held, read from Redis on first need.
    static std::int64_t before(const std::string& key, Held& held);

    std::map<std::string, Held> pending_;
};

}  // namespace kel::buffer
