// How store failures are reported over time (the clock is the test's).
#include <gtest/gtest.h>

#include "kel/buffer/store_failures.hpp"

using namespace std::chrono_literals;

// With a 10 s interval, the failure at 0 s is told at once. The ones at 1 s and 9 s are held back,
// and the one at 10 s is told with "2 more". The one at 12 s, inside the new interval, is only
// counted. The failure at 9 s passes false, and the recovery line counts 4 records, one fewer than
// the five failures.
TEST(StoreFailures, OneLineAtOnceThenAtMostOnePerIntervalThenOneOnRecovery) {
    std::vector<std::string> lines;
    auto handler = std::make_shared<kel::logging::CallbackHandler>(
        [&](const kel::logging::LogRecord& r) { lines.push_back(r.levelname + " " + r.msg); });
    kel::logging::Logger& log = kel::logging::getLogger("store_failures_test");
    log.add_handler(handler);
    log.propagate = false;
    // The clock starts at the epoch, and the lambda reads now by reference, so each assignment to
    // now moves the clock that failures sees.
    kel::buffer::StoreFailures::Clock::time_point now{};
    kel::buffer::StoreFailures failures("buf", log, 10s, [&] { return now; });
    const kel::SpoolError down("h:1/0", "RPUSH", "RUN1", "cannot connect: refused");

    failures.succeeded();
    EXPECT_TRUE(lines.empty()) << "nothing to report while all is well";
    for (auto at : {0s, 1s, 9s, 10s, 12s}) {
        now = kel::buffer::StoreFailures::Clock::time_point(at);
        failures.failed("detector_scan_collect", "RUN1", down, at != 9s);
    }
    failures.succeeded();
    // A second success after recovery writes nothing more; the expected lines hold one WARNING.
    failures.succeeded();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR buf: detector_scan_collect of scan RUN1 not stored: Redis h:1/0: RPUSH RUN1: cannot connect: refused",
                         "ERROR buf: detector_scan_collect of scan RUN1 not stored: Redis h:1/0: RPUSH RUN1: cannot connect: "
                         "refused (2 more failures since the last report)",
                         "WARNING buf: Redis answers again; 4 records were not stored while it failed"}));
    log.remove_handler(handler);
}

// The node ends while Redis still fails: the failures since the last line
// are told in one line, none when every one was told.
TEST(StoreFailures, TheEndTellsTheFailuresNotYetReported) {
    std::vector<std::string> lines;
    auto handler = std::make_shared<kel::logging::CallbackHandler>(
        [&](const kel::logging::LogRecord& r) { lines.push_back(r.levelname + " " + r.msg); });
    kel::logging::Logger& log = kel::logging::getLogger("store_failures_end_test");
    log.add_handler(handler);
    log.propagate = false;
    kel::buffer::StoreFailures::Clock::time_point now{};
    kel::buffer::StoreFailures failures("buf", log, 10s, [&] { return now; });
    const kel::SpoolError down("h:1/0", "RPUSH", "RUN1", "cannot connect: refused");
    failures.failed("detector_scan_start", "RUN1", down, true);
    // A finish after a failure that was already told adds no line.
    failures.finish();
    EXPECT_EQ(lines.size(), 1u) << "the one failure was told at once";
    kel::SpoolError unanswered("h:1/0", "RPUSH", "RUN1", "sent, but no answer");
    unanswered.maybe_applied = true;
    // This failure passes false with maybe_applied set, and the final line counts it apart as
    // possibly stored.
    failures.failed("detector_scan_collect", "RUN1", unanswered, false);
    failures.failed("detector_scan_collect", "RUN1", down, true);
    failures.finish();
    // Only one line is expected from the two finishes, so a second finish with nothing new tells
    // nothing. In that line, "2 failures since the last report" are the ones at 212 and 213. The
    // "2 records not stored" match the ones at 207 and 213.
    failures.finish();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ERROR buf: the node ends while Redis fails, 2 failures since the last report: 2 records were "
                        "not stored while it failed; 1 record sent without an answer may have been stored (their "
                        "scans' counts of missing records tell)");
    log.remove_handler(handler);
}
