// ReplacedScans, the one rule of every consumer of scan messages (the
// mergers' inputs, archiveNode, PanelNode_fx, spoolNode) for what still
// arrives of a scan a newer start replaced: which records go on and which are
// dropped, by scan and by the connection they came over, and the one WARNING
// per replaced scan or run.
#include <gtest/gtest.h>

#include "merger_rig.hpp"

using namespace merger_test;
using kel::Value;
using Strings = std::vector<std::string>;

TEST(ReplacedScans, RecordsOfAReplacedScanOrRunAreDroppedByScanAndConnectionTable) {
    // A record (its type, scan and the connection it came over) and whether
    // it goes on; "ended" and "ended before its start" steps are the
    // consumer ending the scan itself.
    struct Step {
        // "start", "collect" and "stop" get the prefix detector_scan_, "gui_scan_start" is used as
        // it is, and the two ended types call ended() instead of making a record.
        const char* type;
        // A null Value means the record carries no scan_id at all.
        Value scan;
        // Passed to PeerConnection::named; it is empty for the ended steps, which use no
        // connection.
        const char* connection;
        // Whether the record must pass both drops_start and admit.
        bool goes_on = true;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        // The WARNING lines in order, compared only after the inner scope has destroyed the
        // object, so lines written at that point count as well.
        Strings warnings;
    };
    const std::string by_new_run = " was replaced by a new run of it (a start over another connection): ";
    const std::string ended = " was ended by the merger, as it could not complete: ";
    // Taken from ReplacedScans itself, so the table does not copy that wording.
    const std::string cut = kel::ReplacedScans::cut_text();
    // In the first row, scan 2's start replaces scan 1 over A, so the later collect and stop of
    // scan 1 are the 2 records its warning counts.
    const std::vector<Row> table = {
        {"a newer scan replaces the one before: what follows of it is dropped and counted at its stop",
         {{"start", 1, "A"}, {"collect", 1, "A"}, {"start", 2, "A"}, {"collect", 1, "A", false}, {"collect", 2, "A"},
          {"stop", 1, "A", false}, {"stop", 2, "A"}},
         {"t: scan 1 was replaced by the start of scan 2: 2 records of it that came after were dropped, none mixed "
          "into a newer scan"}},
        {"a run again over another connection replaces the run before: what comes over that run's connection is "
         "dropped, and only that",
         {{"start", 1, "A"}, {"collect", 1, "A"}, {"start", 1, "B"}, {"collect", 1, "A", false}, {"collect", 1, "B"},
          {"collect", 1, "C"}, {"stop", 1, "A", false}, {"stop", 1, "B"}},
         {"t: scan 1: a detector_scan_collect of it came over another connection than its start: " + cut,
          "t: scan 1" + by_new_run + "2 records of it that came after were dropped, none mixed into the new run"}},
        {"a record of the open scan over another connection crossed a cut: it goes on, told once",
         {{"start", 1, "A"}, {"collect", 1, "A"}, {"collect", 1, "B"}, {"collect", 1, "A"}, {"stop", 1, "B"},
          {"start", 2, "B"}, {"collect", 2, "B"}, {"stop", 2, "B"}},
         {"t: scan 1: a detector_scan_collect of it came over another connection than its start: " + cut}},
        {"a run again over the same connection cannot be told from the run before",
         {{"start", 1, "A"}, {"collect", 1, "A"}, {"start", 1, "A"}, {"collect", 1, "A"}, {"stop", 1, "A"}},
         {}},
        {"back to a replaced scan over a new connection: its run over the old one stays replaced",
         {{"start", 1, "A"}, {"start", 2, "A"}, {"start", 1, "B"}, {"collect", 1, "A", false},
          {"collect", 2, "A", false}, {"collect", 1, "B"}, {"stop", 1, "B"}},
         {"t: scan 1 was replaced by the start of scan 2: 1 record of it that came after were dropped, none mixed "
          "into a newer scan",
          "t: scan 2 was replaced by the start of scan 1: 1 record of it that came after were dropped, none mixed "
          "into a newer scan"}},
        {"two runs again: each earlier run's connection is refused",
         {{"start", 1, "A"}, {"start", 1, "B"}, {"start", 1, "C"}, {"collect", 1, "A", false},
          {"collect", 1, "B", false}, {"collect", 1, "C"}, {"stop", 1, "C"}},
         {"t: scan 1" + by_new_run + "1 record of it that came after were dropped, none mixed into the new run",
          "t: scan 1" + by_new_run + "1 record of it that came after were dropped, none mixed into the new run"}},
        {"records without scan_id and node commands always go on",
         {{"start", 1, "A"}, {"start", 2, "A"}, {"collect", Value(), "A"}, {"gui_scan_start", 1, "A"},
          {"stop", 2, "A"}},
         {}},
        {"a scan ended while the stream runs it: the rest of it is dropped",
         {{"start", 3, "A"}, {"collect", 3, "A"}, {"ended", 3, ""}, {"collect", 3, "A", false},
          {"stop", 3, "A", false}, {"start", 4, "A"}},
         {"t: scan 3" + ended + "2 records of it that came after were dropped, none mixed into a newer scan"}},
        {"a scan run beside a newer one over one connection, then ended: told as ended from there",
         {{"start", 3, "A"}, {"start", 4, "A"}, {"collect", 3, "A", false}, {"ended", 3, ""}, {"collect", 3, "A", false},
          {"stop", 3, "A", false}},
         {"t: scan 3 was replaced by the start of scan 4: 1 record of it that came after were dropped, none mixed "
          "into a newer scan",
          "t: scan 3" + ended + "2 records of it that came after were dropped, none mixed into a newer scan"}},
        {"a scan left for a newer start over another connection, then ended: it keeps that reason",
         {{"start", 3, "A"}, {"start", 4, "B"}, {"ended", 3, ""}, {"collect", 3, "A", false}, {"stop", 3, "A", false}},
         {"t: scan 3 was replaced by the start of scan 4: 2 records of it that came after were dropped, none mixed "
          "into a newer scan"}},
        {"a scan ended before the stream started it: its late start is dropped too; a start after it is a new run",
         {{"ended before its start", 3, ""}, {"start", 3, "A", false}, {"collect", 3, "A", false},
          {"stop", 3, "A", false}, {"start", 3, "A"}, {"collect", 3, "A"}},
         {"t: scan 3" + ended + "3 records of it that came after were dropped, none mixed into a newer scan"}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so each row's warnings are matched on their own.
        LogCapture log(kel::logging::WARNING);
        {
            // A new instance for each row, inside its own scope, so no state passes from one row
            // to the next.
            kel::ReplacedScans seen("t", kel::logging::getLogger(kel::kFabricLoggerName));
            for (const Step& step : row.steps) {
                const std::string type = step.type;
                if (type == "ended" || type == "ended before its start") {
                    // The ended warnings quote this reason; the last argument marks a scan that
                    // was ended before its start arrived.
                    seen.ended(step.scan, "was ended by the merger, as it could not complete",
                               type == "ended before its start");
                    continue;
                }
                Value record = kel::Map{{"type", type == "gui_scan_start" ? type : "detector_scan_" + type}};
                // Steps with a null scan leave the key out instead of storing a null.
                if (!step.scan.is_null()) record["scan_id"] = step.scan;
                const auto connection = kel::PeerConnection::named(step.connection);
                // A record goes on only if drops_start lets it through and admit accepts it; admit
                // is never called for a start that drops_start refuses.
                const bool goes_on = !seen.drops_start(record) && seen.admit(record, connection);
                EXPECT_EQ(goes_on, step.goes_on) << type << " " << kel::repr(step.scan) << " over " << step.connection;
            }
        }
        // The empty pattern matches every WARNING, so an unexpected warning also fails the row.
        EXPECT_EQ(log.matching("", kel::logging::WARNING), row.warnings);
    }
}

// What a node asks at the stop that closes its scan: whether the scan's
// records crossed a cut. The mark is the current scan's, whatever the stop
// names, and a start begins the next scan afresh.
TEST(ReplacedScans, ACutIsToldForTheCurrentScanUntilTheNextStart) {
    LogCapture log(kel::logging::WARNING);
    kel::ReplacedScans seen("t", kel::logging::getLogger(kel::kFabricLoggerName));
    const auto a = kel::PeerConnection::named("A"), b = kel::PeerConnection::named("B");
    auto record = [](const char* type, int scan) { return Value(kel::Map{{"type", type}, {"scan_id", scan}}); };
    // Scan 5 starts over A and one collect follows over A, so there is no cut yet.
    seen.admit(record("detector_scan_start", 5), a);
    seen.admit(record("detector_scan_collect", 5), a);
    EXPECT_FALSE(seen.cut());
    // crosses_cut asks about a stop without admitting it; a stop of the current scan over B would
    // cross.
    EXPECT_TRUE(seen.crosses_cut(record("detector_scan_stop", 5), b));
    EXPECT_FALSE(seen.crosses_cut(record("detector_scan_stop", 6), b));  // not the current scan
    // Admitting a collect of scan 5 over B sets the cut mark for scan 5.
    seen.admit(record("detector_scan_collect", 5), b);
    ASSERT_TRUE(seen.cut());
    // rfind at position 0 checks only that the text begins with this phrase; the rest of it is
    // left free.
    EXPECT_EQ(seen.cut()->rfind("scan 5 is not whole: its records came over more than one connection", 0), 0u)
        << *seen.cut();
    // a stop naming no scan or another one closes scan 5 all the same: still told
    seen.admit(kel::Map{{"type", "detector_scan_stop"}}, a);
    // The stop with no scan_id leaves the mark in place.
    ASSERT_TRUE(seen.cut());
    // The start of scan 6 clears the mark, even though it comes over B.
    seen.admit(record("detector_scan_start", 6), b);
    EXPECT_FALSE(seen.cut());
}
