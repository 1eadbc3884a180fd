#pragma once
// UnstoredCounts: how many records of each scan the buffer node could not
// store while Redis failed. What is stored stays as it is; beside the scan's
// list, the hash `id_unstored` (kel_spool_add_unstored) holds the number of
// its records that are missing, so that a replay can say the scan has a gap.
//
// While Redis fails nothing can be written there: the node counts each lost
// record in memory, per scan, and adds the counts to the hash as soon as
// Redis answers again (after the next record it stores, or at a replay). A
// count whose addition fails stays in memory for the next attempt. Counts
// not yet written when the node ends are lost with it (the ERROR lines of
// the failures remain).
#include <cstdint>
#include <map>
#include <string>

#include "kel/value.hpp"

namespace kel::buffer {

class UnstoredCounts {
public:
    // One record of the scan stored under `key` was not stored.
    void lost(const std::string& key) { ++pending_[key]; }
    bool pending() const { return !pending_.empty(); }
    // Adds the counts held in memory to Redis, scan by scan; throws
    // SpoolError at the first failure, keeping that count and the rest.
    void flush();
    // The scan's records not stored: what Redis holds and what is still held
    // here. Throws SpoolError when Redis cannot be read.
    std::int64_t of(const Value& scan_id) const;

private:
    std::map<std::string, std::int64_t> pending_;
};

}  // namespace kel::buffer
