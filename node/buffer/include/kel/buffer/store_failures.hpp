#pragma once
// StoreFailures: how the buffer node reports a failing Redis server without
// flooding its log. The first failure is logged at ERROR at once (node name,
// message kind, scan id, reason); while the server keeps failing, at most one
// further ERROR line per interval, with the number of failures since the
// last line. The first success after failures logs one WARNING line with the
// number of records that were not stored (and of those sent without an
// answer, which may have been stored: their scans' counts tell).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kel/logging.hpp"
#include "kel/spool/spool_error.hpp"
#include "kel/value.hpp"

namespace kel::buffer {

class StoreFailures {
public:
    using Clock = std::chrono::steady_clock;
    StoreFailures(std::string name, logging::Logger& log, Clock::duration interval = std::chrono::seconds(10),
                  std::function<Clock::time_point()> now = Clock::now);

    // A failed operation for the message `kind` of scan `scan_id`;
    // `record_lost` when a record was not stored (a record sent without an
    // answer is not known to be lost: `error.maybe_applied`).
    void failed(const std::string& kind, const Value& scan_id, const SpoolError& error, bool record_lost);
    // A Redis operation that succeeded.
    void succeeded();
    // The node ends: while the server still fails, one ERROR line tells the
    // failures since the last line and the records not stored, so that none
    // goes untold.
    void finish();

    std::uint64_t lost() const { return lost_; }

private:
    // "N records were not stored while it failed[; M records sent without an answer ...]"
    std::string counts() const;
    std::string name_;
    logging::Logger& log_;
    Clock::duration interval_;
    std::function<Clock::time_point()> now_;
    bool failing_ = false;
    Clock::time_point last_line_{};
    std::uint64_t unreported_ = 0;  // failures since the last ERROR line
    std::uint64_t lost_ = 0;        // records not stored since the failures began
    std::uint64_t unanswered_ = 0;  // records sent without an answer since then
};

}  // namespace kel::buffer
