// AlignWorkerStop over real sockets: alignment, scan ends, forced stops,
// filters, the user function, bad input and a few log texts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "kel/proctitle.hpp"
#include "kel_test/time_factor.hpp"
#include "merger_rig.hpp"

using namespace merger_test;
using kel::Value;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// One table row for the runs of the plain stop merger: how many inputs the fresh Rig gets, the
// cycles fed in order (each cycle a list of input and message pairs), and what summaries() must
// render from every record drained from the output, in order.
struct Scenario {
    const char* name;
    int inputs;
    std::vector<Cycle> cycles;
    Strings expected;
};

// Runs `drive` on a fresh rig with a merger of every kind that aligns per
// scan, then checks what reached the output, every WARNING (in order), that
// there was no ERROR and that only the sentinel scan is held.
void expect_of_every_stop_merger(const std::string& row, const Strings& expected, const Strings& warnings,
                                 const std::function<void(Rig&, kel::AlignWorkerStop&)>& drive) {
    // Each of the three kinds gets its own Rig, merger and LogCapture. The WARNING list of one
    // kind therefore never holds lines from another, and the same row must give the same output
    // and the same warnings from every kind.
    for (StopKind kind : {StopKind::Stop, StopKind::Ack, StopKind::Dynamic}) {
        SCOPED_TRACE(std::string(kind_name(kind)) + ": " + row);
        Rig rig(2);
        // The capture starts at WARNING. matching("", WARNING) then gives the warnings in the
        // order they were logged, and ERROR lines are checked on their own below.
        LogCapture log(kel::logging::WARNING);
        auto merger = stop_merger(kind, rig, "stopper");
        rig.connect_senders();
        drive(rig, *merger);
        // drain takes every record that reached the output. Comparing the whole list of summaries
        // checks order and count as well as content.
        EXPECT_EQ(summaries(rig.drain(*merger)), expected);
        EXPECT_EQ(log.matching("", kel::logging::WARNING), warnings);
        // gtest evaluates the streamed message only when the expectation fails, that is when the
        // ERROR list is not empty, so front() is never called on an empty list.
        EXPECT_TRUE(log.matching("", kel::logging::ERROR).empty()) << log.matching("", kel::logging::ERROR).front();
        EXPECT_EQ(merger->stream_map.size(), 1u) << "only the sentinel scan is held";
    }
}

// Builds the plain AlignWorkerStop directly, not through stop_merger, so table tests that use it
// cover only that kind. A null user function means merged steps go out as merged.
Strings run_scenario(const Scenario& s, kel::UserFunction fun = nullptr) {
    Rig rig(s.inputs);
    kel::AlignWorkerStop merger("stopper", rig.input_addresses(), rig.output_triples(), std::move(fun));
    rig.connect_senders();
    rig.cycles(merger, s.cycles);
    return summaries(rig.drain(merger));
}

}  // namespace

// Merged records follow merge_tasks (checked at the end of the file): keys keep the order they
// were first seen and a later value wins. The input whose start was queued first is merged first.
// For example, in the first row input 1 starts first, so the summary reads in1 before in0 and
// input 0's src wins: "src0".
TEST(StopMerger, AlignsTheNthMessageOfEveryInputPerScan) {
    const Value S = 7;
    // Worked row "unequal counts": input 0 stops at its third message while input 1 sends a
    // collect. That step goes out as a collect, because input 1 was merged last. Once input 1 also
    // stops, the scan ends with one stop the merger makes itself ("synthetic").
    std::vector<Scenario> table = {
        {"input 1 starts first: input 0 wins equal keys",
         2,
         {{{1, start(S, 1)}}, {{0, start(S, 0)}}, {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}},
          {{0, stop(S, 0, 2)}, {1, stop(S, 1, 2)}}},
         {"start 7 src0 in1=0 in0=0", "collect 7 src0 in1=1 in0=1", "stop 7 src0 in1=2 in0=2"}},
        {"nothing is sent before every input has started",
         2,
         {{{0, start(S, 0)}}, {{0, collect(S, 0, 1)}}, {{0, collect(S, 0, 2)}}, {{1, start(S, 1)}},
          {{1, collect(S, 1, 1)}}, {{1, collect(S, 1, 2)}}, {{0, stop(S, 0, 3)}, {1, stop(S, 1, 3)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "collect 7 src1 in0=2 in1=2",
          "stop 7 src1 in0=3 in1=3"}},
        {"an all-stop step ends the scan; a new start reopens it",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}},
          {{0, collect(S, 0, 9)}}, {{1, start(S, 1, 2)}}, {{0, start(S, 0, 2)}},
          {{0, collect(S, 0, 3)}, {1, collect(S, 1, 3)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1", "start 7 src0 in1=2 in0=2",
          "collect 7 src0 in1=3 in0=3"}},
        {"unequal counts: the stop pairs with a collect; once every input stopped the scan ends with one stop",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}},
          {{0, stop(S, 0, 2)}, {1, collect(S, 1, 2)}}, {{1, stop(S, 1, 3)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "collect 7 src1 in0=2 in1=2",
          "stop 7 synthetic sweep"}},
        {"two scans interleaved: one step of each per cycle, the older scan first",
         2,
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, start(8, 0)}, {1, start(8, 1)}},
          {{0, collect(7, 0, 1)}, {1, collect(8, 1, 1)}}, {{0, collect(8, 0, 1)}, {1, collect(7, 1, 1)}},
          {{0, stop(7, 0, 2)}, {1, stop(8, 1, 2)}}, {{0, stop(8, 0, 2)}, {1, stop(7, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "start 8 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1",
          "collect 8 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2", "stop 8 src1 in0=2 in1=2"}},
        {"a second start replaces that input's queue and keeps its place",
         2,
         {{{0, start(S, 0)}}, {{0, collect(S, 0, 1)}}, {{0, start(S, 0, 5)}}, {{1, start(S, 1)}},
          {{0, collect(S, 0, 6)}, {1, collect(S, 1, 1)}}},
         {"start 7 src1 in0=5 in1=0", "collect 7 src1 in0=6 in1=1"}},
        {"messages without scan_id align under the absent identifier",
         2,
         {{{0, start(Value(), 0)}, {1, start(Value(), 1)}}, {{0, collect(Value(), 0, 1)}, {1, collect(Value(), 1, 1)}}},
         {"start - src1 in0=0 in1=0", "collect - src1 in0=1 in1=1"}},
        {"an integer and a float of equal value name one scan",
         2,
         {{{0, start(5, 0)}}, {{1, start(5.0, 1)}}, {{0, collect(5.0, 0, 1)}, {1, collect(5, 1, 1)}},
          {{0, stop(5, 0, 2)}, {1, stop(5.0, 1, 2)}}, {{0, start(5.0, 0, 3)}}},
         {"start 5.0 src1 in0=0 in1=0", "collect 5 src1 in0=1 in1=1", "stop 5.0 src1 in0=2 in1=2"}},
        {"three inputs",
         3,
         {{{2, start(S, 2)}, {0, start(S, 0)}}, {{1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}, {2, stop(S, 2, 1)}}},
         {"start 7 src1 in0=0 in2=0 in1=0", "stop 7 src1 in0=1 in2=1 in1=1"}},
    };
    // SCOPED_TRACE puts the row's name on any failure, so a broken row can be told apart from the
    // others in one test.
    for (const auto& s : table) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run_scenario(s), s.expected);
    }
}

// A stop_force ends the scan it names with at most one stop. When no step of that cycle is an
// all-stop step, the stop is made by the merger and takes the scan_type of the message handled
// before the stop_force.
TEST(StopMerger, StopForceTable) {
    const Value S = 7;
    // A collect whose scan_type is "ladder", in place of the "sweep" the other rows show. A
    // synthetic stop that follows it reads "ladder", which shows where the synthetic stop takes
    // its scan_type from.
    Value ladder_collect = msg("collect", S, 0, 1, "ladder");
    std::vector<Scenario> table = {
        {"incomplete scan: its start never went out, so no stop either",
         2,
         {{{0, start(S, 0)}}, {{0, ladder_collect}}, {{1, stop_force(S, 1)}}, {{0, collect(S, 0, 2)}}},
         {}},
        {"complete scan, nothing aligned yet: synthetic stop with the scan_type of the message before",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, ladder_collect}}, {{1, stop_force(S, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic ladder"}},
        {"complete scan, one input ahead: no step, then the synthetic stop; the scan is gone",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}, {1, stop_force(S, 1)}},
          {{0, collect(S, 0, 2)}, {1, collect(S, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"a stop_force naming another scan changes nothing",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop_force(9, 0)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1"}},
        {"a scan not held: no stop, as its start never went out",
         2,
         {{{0, collect(5, 0, 1)}}, {{0, stop_force(5, 0)}}},
         {}},
        {"the all-stop step of the forced cycle is the only stop sent",
         3,
         {{{0, start(S, 0)}, {1, start(S, 1)}, {2, start(S, 2)}}, {{2, stop(S, 2, 1)}},
          {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}, {2, stop_force(S, 2)}}},
         {"start 7 src2 in0=0 in1=0 in2=0", "stop 7 src2 in0=1 in1=1 in2=1"}},
        {"other held scans are dropped without a stop",
         2,
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, start(8, 0)}}, {{0, collect(7, 0, 1)}, {1, stop_force(7, 1)}},
          {{1, start(8, 1)}}, {{0, collect(8, 0, 1)}, {1, collect(8, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"a stop_force naming the last scan by a float of equal value acts",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{1, stop_force(7.0, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"two stop_force in one cycle send one stop",
         2,
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop_force(S, 0)}, {1, stop_force(S, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
    };
    // Same table runner as the alignment test: each row on a fresh Rig with the plain merger and
    // no user function.
    for (const auto& s : table) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run_scenario(s), s.expected);
    }
}

// Inputs that send different numbers of messages for one scan, and a scan id started again while
// open. Each row runs on all three kinds, and every WARNING is compared in order.
TEST(StopMerger, UnevenInputsAndScanIdsStartedAgainAreToldAndEndedTable) {
    // Shared head of the warning for the step that pairs one input's stop with another's collect.
    // The rows splice in the type the step went out as, detector_scan_stop or
    // detector_scan_collect.
    const std::string uneven_a =
        "stopper: scan 7: the inputs sent different numbers of messages (input 0: 3 so far, input 1: 3 with its stop); "
        "this step merges the detector_scan_stop of input 1 with the detector_scan_collect of input 0 and goes out as ";
    const std::string uneven_b = ": the rows of this scan are not aligned";
    // Worked numbers for the first row: input 0 sends start, three collects and a stop (5); input
    // 1 sends start, a collect and a stop (3). The third step pairs input 0's second collect with
    // input 1's stop, and input 0's third collect and its stop (2) are dropped.
    const std::string ended =
        "stopper: scan 7 cannot align any more: every input has stopped, after different numbers of messages "
        "(input 0: 5, input 1: 3); ended as a stop_force ends it (";
    // Row of this table. Unlike Scenario, it holds no input count, since
    // expect_of_every_stop_merger always builds a two-input Rig.
    struct Row {
        const char* name;
        std::vector<Cycle> cycles;
        Strings expected;  // what reaches the output
        Strings warnings;  // every WARNING, in order
    };
    // In the second row input 1 starts first, so input 0's collect is merged last and its type
    // wins. The paired step goes out as a collect, and the scan needs one synthetic stop. In the
    // first row input 1's stop wins and the stop has already gone out.
    std::vector<Row> table = {
        {"the input with fewer messages started last: its stop goes out merged with a collect, the rest is dropped",
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, collect(7, 0, 1)}, {1, collect(7, 1, 1)}},
          {{0, collect(7, 0, 2)}, {1, stop(7, 1, 2)}}, {{0, collect(7, 0, 3)}}, {{0, stop(7, 0, 4)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2"},
         {uneven_a + "detector_scan_stop" + uneven_b,
          ended + "its detector_scan_stop had gone out already); dropped: input 0: 2 messages, input 1: 0 messages"}},
        {"the input with fewer messages started first: its stop goes out as a collect, then one synthetic stop",
         {{{1, start(7, 1)}}, {{0, start(7, 0)}}, {{0, collect(7, 0, 1)}, {1, collect(7, 1, 1)}},
          {{0, collect(7, 0, 2)}, {1, stop(7, 1, 2)}}, {{0, collect(7, 0, 3)}}, {{0, stop(7, 0, 4)}}},
         {"start 7 src0 in1=0 in0=0", "collect 7 src0 in1=1 in0=1", "collect 7 src0 in1=2 in0=2", "stop 7 synthetic sweep"},
         {uneven_a + "detector_scan_collect" + uneven_b,
          ended + "one detector_scan_stop sent); dropped: input 0: 2 messages, input 1: 0 messages"}},
        {"equal counts: nothing to tell",
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, collect(7, 0, 1)}, {1, collect(7, 1, 1)}},
          {{0, stop(7, 0, 2)}}, {{1, stop(7, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2"},
         {}},
        {"a scan id started again while open: the input's queue is replaced, with the count it held",
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, collect(7, 0, 1)}}, {{0, collect(7, 0, 2)}}, {{0, start(7, 0, 5)}},
          {{1, collect(7, 1, 1)}}, {{0, stop(7, 0, 6)}, {1, stop(7, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=5 in1=1", "stop 7 src1 in0=6 in1=2"},
         {"stopper: scan 7 started again by input 0 while it is open: the input's queue is replaced, "
          "2 queued messages of it dropped"}},
        {"records of a scan an input left for a newer start, after the scan ended: dropped, counted once",
         {{{0, start(1, 0)}, {1, start(1, 1)}}, {{0, collect(1, 0, 1)}, {1, stop_force(1, 1)}}, {{0, start(2, 0)}},
          {{0, collect(1, 0, 2)}}, {{0, stop(1, 0, 3)}}, {{1, start(2, 1)}}, {{0, stop(2, 0, 1)}, {1, stop(2, 1, 1)}}},
         {"start 1 src1 in0=0 in1=0", "stop 1 synthetic sweep", "start 2 src1 in0=0 in1=0", "stop 2 src1 in0=1 in1=1"},
         {"stopper: channel 0: scan 1 was replaced by the start of scan 2: 2 records of it that came after were "
          "dropped, none mixed into a newer scan"}},
    };
    // The lambda captures row by reference. This holds because expect_of_every_stop_merger calls
    // it before the loop moves to the next row.
    for (const Row& row : table)
        expect_of_every_stop_merger(row.name, row.expected, row.warnings,
                                    [&](Rig& rig, kel::AlignWorkerStop& merger) { rig.cycles(merger, row.cycles); });
}

// Thirty uneven scans through one merger of each kind. After each scan nothing may stay held or
// queued, and downstream must get exactly one stop per scan.
TEST(StopMerger, ARunOfUnevenScansLeavesNothingHeldAndClosesEachScanDownstream) {
    constexpr int kScans = 30;
    struct Row {
        const char* name;
        bool fewer_starts_last;  // the input with fewer messages starts in a later cycle
    };
    for (StopKind kind : {StopKind::Stop, StopKind::Ack, StopKind::Dynamic}) {
        for (const Row& row : {Row{"fewer messages from the input started last", true},
                               Row{"fewer messages from the input started first", false}}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + row.name);
            Rig rig(2);
            LogCapture log(kel::logging::WARNING);
            auto merger = stop_merger(kind, rig, "uneven");
            rig.connect_senders();
            for (int scan = 1; scan <= kScans; ++scan) {
                // input 0: start, four collects, stop; input 1: start, two collects, stop
                const int first = row.fewer_starts_last ? 0 : 1, last = 1 - first;
                rig.cycles(*merger, {{{first, start(scan, first)}}, {{last, start(scan, last)}}});
                for (int n = 1; n <= 2; ++n) rig.cycle(*merger, {{0, collect(scan, 0, n)}, {1, collect(scan, 1, n)}});
                // The step pairing input 0's third collect with input 1's stop counts 4 messages
                // for each: input 0 with start and three collects, input 1 with start, two
                // collects and its stop. Input 0's fourth collect and its stop are the 2 dropped
                // messages the warning names.
                rig.cycles(*merger, {{{0, collect(scan, 0, 3)}, {1, stop(scan, 1, 3)}}, {{0, collect(scan, 0, 4)}},
                                     {{0, stop(scan, 0, 5)}}});
                // Checked after every scan, not only at the end, so a single leftover queue or
                // byte is caught at the scan that left it.
                ASSERT_TRUE(merger->stream_map.empty()) << "scan " << scan << " is still held";
                ASSERT_EQ(merger->queued_bytes(), 0u) << "scan " << scan;
            }
            std::vector<Value> got = rig.drain(*merger);
            std::map<std::int64_t, int> stops;
            // Counts detector_scan_stop records per scan id. Together with the size check this
            // proves exactly one stop per scan, whether it was merged or synthetic.
            for (const Value& r : got)
                if (r.get("type") == Value("detector_scan_stop")) ++stops[r.get("scan_id").as_int()];
            ASSERT_EQ(stops.size(), static_cast<std::size_t>(kScans));
            for (const auto& [scan, n] : stops) EXPECT_EQ(n, 1) << "stops of scan " << scan;
            // start, two collects, the step pairing a stop with a collect and, when that went out as a
            // collect, the synthetic stop
            EXPECT_EQ(got.size(), static_cast<std::size_t>(kScans * (row.fewer_starts_last ? 4 : 5)));
            // One such warning and one drop line per scan. A doubled or missing line for any scan
            // changes the count away from 30.
            EXPECT_EQ(log.matching("the inputs sent different numbers of messages (input 0: 4 so far, input 1: 4 with "
                                   "its stop)", kel::logging::WARNING).size(), static_cast<std::size_t>(kScans));
            EXPECT_EQ(log.matching("dropped: input 0: 2 messages, input 1: 0 messages", kel::logging::WARNING).size(),
                      static_cast<std::size_t>(kScans));
        }
    }
}

// An input that reconnects while scans are open. Its old connection may still deliver records, or
// may be closed, and neither may leak into a newer scan.
TEST(StopMerger, AnInputBackOverANewConnectionEndsTheScansItLeftAndItsEarlierRunIsNeverMixedInTable) {
    // One message per cycle, over the input's newest connection or the one
    // before it (`earlier`); a step without a message connects the input
    // anew, or, `earlier`, closes the connections made before and runs cycles
    // until the merger ended the scan that waited for them.
    struct Step {
        // Input index for this step. For a step without a message, it is the input whose
        // connection is made anew or whose earlier connections are closed.
        int input;
        Value message;
        // With a message: send it over the connection kept as earlier. Without one: close the
        // earlier connections and run cycles until a held scan ends.
        bool earlier = false;
    };
    auto anew = [](int input) { return Step{input, Value()}; };
    auto close_earlier = [](int input) { return Step{input, Value(), true}; };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        Strings expected;  // what reaches the output
        Strings warnings;  // every WARNING, in order
    };
    // Shared text of the channel warning for records that arrive after the merger itself ended
    // their scan.
    const std::string ended_by_merger = " was ended by the merger, as it could not complete: ";
    // Row 1 counts: input 0 sent start, three collects and its stop (5); input 1 sent start and
    // two collects over its old connection (3). Input 0's third collect and its stop were never
    // aligned, which gives the 2 dropped messages.
    const std::vector<Row> table = {
        {"an input that gave the merger up mid-scan: the next scan's start waits, what its old connection still "
         "brings is served, and the scan ends once that connection closed and was read out, before that start",
         {{0, start(1, 0)}, {1, start(1, 1)}, {0, collect(1, 0, 1)}, {1, collect(1, 1, 1)}, {0, collect(1, 0, 2)},
          anew(1), {1, start(2, 1)}, {0, collect(1, 0, 3)}, {1, collect(1, 1, 2), true}, {0, stop(1, 0, 4)},
          {0, start(2, 0)}, {0, stop(2, 0, 1)}, {1, stop(2, 1, 1)}, close_earlier(1)},
         {"start 1 src1 in0=0 in1=0", "collect 1 src1 in0=1 in1=1", "collect 1 src1 in0=2 in1=2",
          "stop 1 synthetic sweep", "start 2 src0 in1=0 in0=0", "stop 2 src0 in1=1 in0=1"},
         {"stopper: scan 1 cannot complete: input 1 started scan 2 over a new connection and will not send its "
          "detector_scan_stop (input 0: 5 with its stop, input 1: 3 so far); ended as a stop_force ends it (one "
          "detector_scan_stop sent); dropped: input 0: 2 messages, input 1: 0 messages"}},
        {"a scan run again over a new connection while open: what its earlier run still sends is dropped",
         {{0, start(1, 0)}, {1, start(1, 1)}, {0, collect(1, 0, 1)}, {1, collect(1, 1, 1)}, anew(1),
          {1, start(1, 1, 5)}, {1, collect(1, 1, 2), true}, {0, collect(1, 0, 2)}, {1, collect(1, 1, 6)},
          {0, collect(1, 0, 3)}, {1, stop(1, 1, 3), true}, {0, stop(1, 0, 4)}, {1, stop(1, 1, 7)}},
         {"start 1 src1 in0=0 in1=0", "collect 1 src1 in0=1 in1=1", "start 1 src1 in0=2 in1=5",
          "collect 1 src1 in0=3 in1=6", "stop 1 src1 in0=4 in1=7"},
         {"stopper: scan 1 started again by input 1 while it is open: the input's queue is replaced, 0 queued "
          "messages of it dropped",
          "stopper: channel 1: scan 1 was replaced by a new run of it (a start over another connection): 2 records of "
          "it that came after were dropped, none mixed into the new run"}},
        {"a newer connection's start read before an older one's: the scan whose start goes out first stops before "
         "the other starts, though the other came first and forms its start in the same cycle as that stop",
         {anew(1), {1, start(15, 1)}, {1, start(14, 1), true}, {0, start(14, 0)}, {0, start(15, 0)},
          {0, stop(14, 0, 1)}, {1, stop(14, 1, 1), true}, {0, stop(15, 0, 1)}, {1, stop(15, 1, 1)}},
         {"start 14 src0 in1=0 in0=0", "stop 14 src0 in1=1 in0=1", "start 15 src0 in1=0 in0=0",
          "stop 15 src0 in1=1 in0=1"},
         {}},
        {"one input running two scans over one connection keeps both",
         {{0, start(7, 0)}, {1, start(7, 1)}, {1, start(8, 1)}, {0, collect(7, 0, 1)}, {1, collect(7, 1, 1)},
          {0, stop(7, 0, 2)}, {1, stop(7, 1, 2)}, {0, start(8, 0)}, {0, stop(8, 0, 1)}, {1, stop(8, 1, 1)}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2",
          "start 8 src0 in1=0 in0=0", "stop 8 src0 in1=1 in0=1"},
         {}},
        {"a scan one input gave up before the other started it waits for that start, goes out and ends; what the "
         "other input sends of it after is dropped",
         {{1, start(2, 1)}, anew(1), {1, start(3, 1)}, {0, start(2, 0)}, close_earlier(1), {0, collect(2, 0, 1)},
          {0, stop(2, 0, 2)}, {0, start(3, 0)}, {0, stop(3, 0, 1)}, {1, stop(3, 1, 1)}},
         {"start 2 src0 in1=0 in0=0", "stop 2 synthetic sweep", "start 3 src0 in1=0 in0=0", "stop 3 src0 in1=1 in0=1"},
         {"stopper: scan 2 cannot complete: input 1 started scan 3 over a new connection and will not send its "
          "detector_scan_stop (input 0: 1 so far, input 1: 1 so far); ended as a stop_force ends it (one "
          "detector_scan_stop sent); dropped: input 0: 0 messages, input 1: 0 messages",
          "stopper: channel 0: scan 2" + ended_by_merger +
              "2 records of it that came after were dropped, none mixed into a newer scan"}},
    };
    for (const Row& row : table) {
        expect_of_every_stop_merger(row.name, row.expected, row.warnings, [&](Rig& rig, kel::AlignWorkerStop& merger) {
            // The Worker that connect_anew hands back is kept as that input's earlier connection,
            // while rig.sender gives the newest one. Steps marked earlier send over the stored
            // pointer.
            std::map<int, kel::Worker*> earlier;
            for (const Step& step : row.steps) {
                // A close step snapshots the ids held now and then polls until one of them is no
                // longer held, so the test waits exactly as long as the merger needs to notice the
                // closed connection.
                if (step.message.is_null() && step.earlier) {
                    rig.close_earlier();
                    std::vector<Value> open;
                    for (const auto& [id, queues] : merger.stream_map) open.push_back(id);
                    auto all_open = [&] {
                        return std::all_of(open.begin(), open.end(), [&](const Value& id) {
                            return merger.stream_map.contains(id);
                        });
                    };
                    // Up to 100 polls of 500 ms, about 50 s, before the assertion below reports
                    // that no scan ended.
                    for (int n = 0; n < 100 && all_open(); ++n) merger.poll_once(500ms);
                    ASSERT_FALSE(all_open()) << "no scan ended once the earlier connection closed";
                    // poll_once(0ms) returns true while it handled something. The empty loop runs
                    // the cycles already pending, such as the start that waited behind the ended
                    // scan, with at most 100 rounds.
                    for (int n = 0; n < 100 && merger.poll_once(0ms); ++n) {
                    }  // the steps of what waited for it
                    continue;
                }
                if (step.message.is_null()) {
                    earlier[step.input] = &rig.connect_anew(step.input);
                    continue;
                }
                (step.earlier ? *earlier.at(step.input) : rig.sender(step.input)).send_dumps(step.message);
                // Waits up to 5000 for the message to reach the merger's socket, then runs exactly
                // one cycle, so each step is one cycle and the row order is the order the merger
                // sees.
                ASSERT_TRUE(merger.inputs[step.input]->poll_in(5000)) << summary(step.message);
                ASSERT_TRUE(merger.poll_once(0ms));
            }
        });
    }
}

// Scan 1 is open on both inputs; input 0's sender makes its socket anew and
// starts scan 2 there, leaving the old socket open and silent (a shell whose
// error still holds it); input 1 stops scan 1 and starts scan 2. Scan 2
// waits for scan 1 and says so once; scan 1 ends, with one WARNING naming
// both, once its connection has sent nothing for the peer wait, or at once
// by a stop_force naming it over any socket of any input. Its stop goes out
// before scan 2's start, and scan 2 is whole.
TEST(StopMerger, AScanANewerStartWaitsBehindEndsOnceItsConnectionIsSilentOrByAStopForceNamingIt) {
    // The four ways scan 1 can end: its old connection stays silent for the peer wait, or a
    // stop_force naming it comes over input 0's new socket, input 1's socket, or a socket to input
    // 1 that never carried scan 1.
    enum class End { Silence, OverTheNewSocket, OverTheOtherInput, OverAFreshSocketToTheOtherInput };
    struct Row {
        const char* name;
        End end;
        std::string told;  // the WARNING, after "stopper: scan 1 "
    };
    // Counts at the end: input 0 has sent start and one collect over its old socket (2); input 1
    // has sent start, two collects and its stop (4). Only start and the first collect aligned, so
    // input 1's second collect and stop are the 2 dropped messages.
    const std::string forced =
        "was ended by a stop_force naming it, while scan 2, which input 0 started over another connection, waits "
        "for it (input 0: 2 so far, input 1: 4 with its stop); ended as a stop_force ends it (one detector_scan_stop "
        "sent); dropped: input 0: 0 messages, input 1: 2 messages";
    // The silence text embeds the scaled peer wait, so the expected warning matches whatever time
    // factor kel_test applies.
    const std::vector<Row> table = {
        {"its connection silent for the peer wait", End::Silence,
         "cannot complete: the connection that brought input 0's records of it has sent nothing for " +
             std::to_string(kel_test::scaled(300ms).count()) +
             " ms while scan 2, which input 0 started over another connection, waits for it (input 0: 2 so far, "
             "input 1: 4 with its stop); ended as a stop_force ends it (one detector_scan_stop sent); dropped: input "
             "0: 0 messages, input 1: 2 messages"},
        {"a stop_force naming it over input 0's new socket", End::OverTheNewSocket, forced},
        {"a stop_force naming it over the other input's socket", End::OverTheOtherInput, forced},
        {"a stop_force naming it over a fresh socket to the other input", End::OverAFreshSocketToTheOtherInput, forced},
    };
    const Strings expected = {"start 1 src1 in0=0 in1=0", "collect 1 src1 in0=1 in1=1", "stop 1 synthetic sweep",
                              "start 2 src1 in0=0 in1=0", "collect 2 src1 in0=1 in1=1", "stop 2 src1 in0=2 in1=2"};
    for (StopKind kind : {StopKind::Stop, StopKind::Ack, StopKind::Dynamic}) {
        for (const Row& row : table) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + row.name);
            Rig rig(2);
            // Captured from INFO, so the single line about scan 2 waiting for scan 1 is seen.
            // Warnings and errors are still matched at their own levels below.
            LogCapture log(kel::logging::INFO);
            kel::MergerSettings settings;
            // Only the Silence row gets a short peer wait. The other rows get 600000 ms, so
            // silence cannot end scan 1 before their stop_force does.
            settings.peer_wait = row.end == End::Silence ? kel_test::scaled(300ms) : std::chrono::milliseconds(600000);
            auto merger = stop_merger(kind, rig, "stopper", settings);
            rig.connect_senders();
            rig.cycles(*merger, {{{0, start(1, 0)}, {1, start(1, 1)}}, {{0, collect(1, 0, 1)}, {1, collect(1, 1, 1)}}});
            // After this, input 0's records of scan 2 come over the new socket, while the old one,
            // which carried scan 1, stays open and silent.
            rig.connect_anew(0);  // the old socket stays open, and sends nothing more
            // Input 0 starts and collects scan 2 on its new socket, while input 1 finishes scan 1
            // with its stop and then starts and collects scan 2.
            rig.cycles(*merger, {{{0, start(2, 0)}, {1, collect(1, 1, 2)}},
                                 {{0, collect(2, 0, 1)}, {1, stop(1, 1, 3)}},
                                 {{1, start(2, 1)}},
                                 {{1, collect(2, 1, 1)}}});
            // Guards the row: if scan 1 had already ended here, the chosen end would not be what
            // ended it.
            ASSERT_TRUE(merger->stream_map.contains(1)) << "scan 1 ended before its time";
            switch (row.end) {
            case End::Silence: {
                // Polls in 100 ms slices until scan 1 is gone or a scaled 30 s deadline passes.
                // The expected output below then shows whether silence ended it.
                const auto until = std::chrono::steady_clock::now() + kel_test::scaled(30s);
                while (merger->stream_map.contains(1) && std::chrono::steady_clock::now() < until)
                    merger->poll_once(100ms);
                for (int n = 0; n < 100 && merger->poll_once(0ms); ++n) {
                }  // the steps of what waited for it
                break;
            }
            case End::OverTheNewSocket: rig.cycle(*merger, {{0, stop_force(1, 0)}}); break;
            case End::OverTheOtherInput: rig.cycle(*merger, {{1, stop_force(1, 1)}}); break;
            case End::OverAFreshSocketToTheOtherInput: {
                // A DEALER connected to input 1's address that never carried scan 1. It shows that
                // a stop_force naming the scan acts whatever connection brings it.
                kel::Worker fresh(kel::DEALER, "127.0.0.1", rig.input_addresses()[1].port);
                fresh.send_dumps(stop_force(1, 1));
                ASSERT_TRUE(merger->inputs[1]->poll_in(5000));
                ASSERT_TRUE(merger->poll_once(0ms));
                break;
            }
            }
            // Both inputs stop scan 2. The expected list has scan 1's synthetic stop before scan
            // 2's start, and scan 2 whole, with counters 0, 1 and 2 on both inputs.
            rig.cycle(*merger, {{0, stop(2, 0, 2)}, {1, stop(2, 1, 2)}});
            EXPECT_EQ(summaries(rig.drain(*merger)), expected);
            // The wait is told once, though scan 2 stays behind scan 1 for several cycles.
            EXPECT_EQ(log.matching("stopper: scan 2 waits for scan 1: input 0 started them over different connections, "
                                   "so its detector_scan_start goes out after the detector_scan_stop of scan 1",
                                   kel::logging::INFO)
                          .size(),
                      1u);
            // Compared as the whole list, so exactly one WARNING was logged and it names scan 1
            // with the row's text.
            EXPECT_EQ(log.matching("", kel::logging::WARNING), Strings{"stopper: scan 1 " + row.told});
            EXPECT_TRUE(log.matching("", kel::logging::ERROR).empty()) << log.matching("", kel::logging::ERROR).front();
        }
    }
}

// A stop_force that ends nothing says so in one WARNING: the stop merger's
// that names another scan than the message before it, and any merger's for a
// scan whose start never went out (no stop is sent for it).
TEST(StopMerger, AStopForceThatEndsNothingSaysSo) {
    // kinds lists the merger kinds a row runs on. The first row leaves Ack out, so only Stop and
    // Dynamic are checked for that warning.
    struct Row {
        const char* name;
        std::vector<Cycle> cycles;
        std::vector<StopKind> kinds;
        Strings warnings;
    };
    const std::vector<Row> table = {
        {"it names another scan than the message before it",
         {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, stop_force(9, 0)}}},
         {StopKind::Stop, StopKind::Dynamic},
         {"stopper: stop_force of scan 9 ends nothing: it acts only when it names the scan of the message handled just "
          "before it (scan 7), or a scan that a newer start waits behind"}},
        {"the scan before it was never held",
         {{{0, collect(5, 0, 1)}}, {{0, stop_force(5, 0)}}},
         {StopKind::Stop, StopKind::Ack, StopKind::Dynamic},
         {"stopper: stop_force of scan 5: no detector_scan_stop sent for scan 5, whose detector_scan_start never went "
          "out; it ends nothing"}},
    };
    for (const Row& row : table) {
        for (StopKind kind : row.kinds) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + row.name);
            Rig rig(2);
            LogCapture log(kel::logging::WARNING);
            auto merger = stop_merger(kind, rig, "stopper");
            rig.connect_senders();
            rig.cycles(*merger, row.cycles);
            // Only warnings containing "stop_force" are compared, so other warnings the cycles may
            // raise do not affect this row.
            EXPECT_EQ(log.matching("stop_force", kel::logging::WARNING), row.warnings);
        }
    }
}

// force_stop is called directly on queues filled by hand. Aligned steps waiting are flushed in
// order without the user function, until a merged stop goes out or the queues are empty.
TEST(StopMerger, ForceStopFlushesAlignedStepsWithoutTheUserFunction) {
    // User function that marks each record it runs on. No output record may carry the mark, which
    // shows the flush bypasses it.
    auto mark = [](Value& m) { m["processed"] = true; };
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // the types of the aligned steps waiting
        Strings expected;
        std::size_t left;  // messages left in each queue
    };
    std::vector<Case> table = {
        {"three steps, then the synthetic stop", {"start", "collect", "collect"},
         {"start S src1 in0=0 in1=0", "collect S src1 in0=1 in1=1", "collect S src1 in0=2 in1=2", "stop S synthetic sweep"},
         0},
        {"a merged stop ends the flush", {"collect", "stop", "collect"},
         {"collect S src1 in0=0 in1=0", "stop S src1 in0=1 in1=1"}, 1},
        {"a merged stop as the last step: no synthetic stop", {"collect", "stop"},
         {"collect S src1 in0=0 in1=0", "stop S src1 in0=1 in1=1"}, 0},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Rig rig(2);
        kel::AlignWorkerStop merger("stopper", rig.input_addresses(), rig.output_triples(), mark);
        rig.connect_senders();
        // Fills scan "S" on both inputs with the case's step types. Message n of input 0 lines up
        // with message n of input 1, so each index is one aligned step.
        for (std::size_t input = 0; input < 2; ++input) {
            auto& queue = merger.stream_map["S"][input];
            for (std::size_t n = 0; n < c.steps.size(); ++n)
                queue.push_back(msg(c.steps[n], "S", static_cast<int>(input), static_cast<int>(n)));
        }
        merger.force_stop("S", "sweep");
        // Case 2 worked: steps collect, stop, collect. The flush sends the collect and the merged
        // stop, then stops, leaving the last collect in each queue (1). No synthetic stop is sent,
        // because a stop already went out.
        EXPECT_EQ(merger.stream_map["S"][0].size(), c.left);
        merger.stream_map.erase("S");  // as the forced stop's cycle would at its end
        std::vector<Value> got = rig.drain(merger);
        EXPECT_EQ(summaries(got), c.expected);
        for (const Value& r : got) EXPECT_FALSE(r.contains("processed"));
    }
}

// The user function's changes reach the output. Its "src" replaces the merged src in both the
// start and the stop.
TEST(StopMerger, UserFunctionActsOnEveryMergedStepInPlace) {
    Rig rig(2);
    kel::AlignWorkerStop merger("stopper", rig.input_addresses(), rig.output_triples(), [](Value& m) {
        m["processed"] = true;
        m["src"] = "fun";
    });
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(1, 0)}, {1, start(1, 1)}}, {{0, stop(1, 0, 1)}, {1, stop(1, 1, 1)}}});
    std::vector<Value> got = rig.drain(merger);
    ASSERT_EQ(got.size(), 2u);
    for (const Value& r : got) {
        EXPECT_EQ(r.get("processed"), Value(true));
        EXPECT_EQ(r.get("src"), Value("fun"));
    }
}

TEST(StopMerger, FiltersPassOnlyTheirScanTypes) {
    // Two outputs: output 0 passes only scan types ladder and end, while output 1 has no filter
    // (nullopt) and receives every record.
    Rig rig(2, {kel::List{"ladder", "end"}, std::nullopt});
    kel::AlignWorkerStop merger("filtering", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    LogCapture log(kel::logging::ERROR);
    // Sends start then stop on both inputs for one scan. The record's scan_type is either the
    // given value (null allowed) or the key is removed entirely.
    auto scan = [&](const Value& id, const Value& scan_type, bool with_key) {
        for (const char* t : {"start", "stop"}) {
            Cycle c;
            for (int i = 0; i < 2; ++i) {
                Value m = msg(t, id, i, 0, scan_type);
                if (!with_key) m.as_map().erase("scan_type");
                c.emplace_back(i, m);
            }
            rig.cycle(merger, c);
        }
    };
    scan(1, "ladder", true);
    scan(2, "sweep", true);
    scan(3, Value(), true);   // null scan_type
    scan(4, Value(), false);  // no scan_type at all
    auto got = rig.drain_all(merger);
    EXPECT_EQ(summaries(got[0]), (Strings{"start 1 src1 in0=0 in1=0", "stop 1 src1 in0=0 in1=0"}));
    // Four scans of two steps each: 8 records to the unfiltered output, including scan 4, whose
    // records output 0 could not filter.
    EXPECT_EQ(got[1].size(), 8u) << "the unfiltered output gets every scan, also after the filtered one failed";
    // Two errors, the start and stop of scan 4 that lack the key. Scan 3's null scan_type is
    // refused by the filter without this error.
    EXPECT_EQ(log.matching("filtering: output 0 cannot filter a record without scan_type", kel::logging::ERROR).size(), 2u);
    EXPECT_FALSE(merger.stream_map.contains(4)) << "the scan still ended";
}

// Bad payloads, bad framing, records without a type and a throwing user function are each logged.
// None of them loses a message already queued for scan 7.
TEST(StopMerger, BadInputIsLoggedAndNoQueuedMessageIsLost) {
    Rig rig(2);
    LogCapture log(kel::logging::DEBUG);
    bool fail = false;
    kel::AlignWorkerStop merger("robust", rig.input_addresses(), rig.output_triples(), [&](Value& m) {
        m["touched"] = true;
        if (fail) throw std::runtime_error("user function broke");
    });
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, collect(7, 0, 1)}}, {{0, start(8, 0)}}});
    // After these cycles the last handled message is input 0's start of scan 8. The snapshot lets
    // the check below show that skipped messages leave it alone.
    const Value last_id = merger.last_scan_id;

    // undecodable payload, a message of two payload frames, a record without type, a list
    rig.sender(0).send(std::string("\xff\xfe not cbor"));
    ASSERT_TRUE(merger.inputs[0]->poll_in(5000));
    ASSERT_TRUE(merger.poll_once(std::chrono::milliseconds(0)));
    // ZMQ_SNDMORE makes these two sends one message of two frames, which the merger refuses as a
    // whole, as the ERROR count below checks.
    rig.sender(1).send(kel::encode_string(collect(7, 1, 1)), ZMQ_SNDMORE);
    rig.sender(1).send(kel::encode_string(collect(7, 1, 1)));
    ASSERT_TRUE(merger.inputs[1]->poll_in(5000));
    ASSERT_TRUE(merger.poll_once(std::chrono::milliseconds(0)));
    Value untyped = collect(7, 0, 2);
    untyped.as_map().erase("type");
    // The record without a type and the plain list each log one ERROR containing "task:", the two
    // counted below.
    rig.cycles(merger, {{{0, untyped}}, {{1, Value(kel::List{1, 2})}}});
    EXPECT_EQ(merger.last_scan_id, last_id) << "skipped messages leave the last fields alone";
    // a collect of scan 8 from an input that never started it
    rig.cycle(merger, {{1, collect(8, 1, 1)}});
    // the user function fails on one step: the step still goes out, unchanged
    fail = true;
    // This step pairs input 0's first collect with input 1's collect. The function sets touched
    // and then throws, and the sent record lacks touched, so changes made before the throw are not
    // in what goes out.
    rig.cycle(merger, {{1, collect(7, 1, 1)}});
    fail = false;
    // Input 0's untyped collect was skipped, so its stop is the next aligned message, and the step
    // shows in0=2 and in1=2.
    rig.cycle(merger, {{0, stop(7, 0, 2)}, {1, stop(7, 1, 2)}});

    std::vector<Value> got = rig.drain(merger);
    EXPECT_EQ(summaries(got), (Strings{"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2"}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[1].contains("touched")) << "the failed function's changes are not sent";
    EXPECT_TRUE(got[2].contains("touched"));
    EXPECT_EQ(log.matching("robust: channel 0: payload does not decode", kel::logging::ERROR).size(), 1u);
    EXPECT_EQ(log.matching("robust: channel 1: message of 2 payload frames refused", kel::logging::ERROR).size(), 1u);
    // Two "task:" errors: the untyped record and the list.
    EXPECT_EQ(log.matching("task:", kel::logging::ERROR).size(), 2u);
    EXPECT_EQ(log.matching("robust: channel 1 has not started scan 8", kel::logging::ERROR).size(), 1u);
    EXPECT_EQ(log.matching("robust: user function failed, merged message sent without it: user function broke",
                           kel::logging::ERROR).size(), 1u);
    EXPECT_TRUE(merger.stream_map.contains(8)) << "scan 8 keeps its queue";
}

// A NaN scan_id is not the same scan id as itself under same_scan_id, as ScanIdsCompareByValue
// checks, so the start is refused on each channel and nothing is held for it.
TEST(StopMerger, AStartWhoseScanIdIsNaNIsRefused) {
    Rig rig(2);
    LogCapture log(kel::logging::ERROR);
    kel::AlignWorkerStop merger("nan", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    const Value nan = std::numeric_limits<double>::quiet_NaN();
    rig.cycles(merger, {{{0, start(nan, 0)}, {1, start(nan, 1)}}, {{0, start(3, 0)}, {1, start(3, 1)}}});
    EXPECT_EQ(merger.stream_map.size(), 1u) << "only scan 3 is held";
    EXPECT_EQ(log.matching("nan: channel 0: start with scan_id NaN refused: {").size(), 1u);
    EXPECT_EQ(log.matching("nan: channel 1: start with scan_id NaN refused: {").size(), 1u);
    // Only scan 3's start went out. The refused NaN starts formed no step.
    EXPECT_EQ(summaries(rig.drain(merger)), (Strings{"start 3 src1 in0=0 in1=0"}));
}

// Checks the DEBUG and ERROR lines this merger writes and the logger they go to, counted over four
// cycles.
TEST(StopMerger, WritesItsRecordsToTheFabricLogger) {
    Rig rig(2);
    LogCapture log(kel::logging::DEBUG);
    kel::AlignWorkerStop merger("m1", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, stop(7, 0, 1)}, {1, stop(7, 1, 1)}},
                        {{0, collect(7, 0, 2)}}, {{1, stop_force(3, 1)}}});
    EXPECT_EQ(log.matching("start type:detector_scan_start,task:{", kel::logging::DEBUG).size(), 2u);
    // Three task lines for channel 1: its start, its stop and its stop_force. Input 0's lines are
    // not counted here.
    EXPECT_EQ(log.matching("m1: channel 1 task:{", kel::logging::DEBUG).size(), 3u);
    // Two merged lines, for the start step and the all-stop step. The second ends in " all stop",
    // the nine characters compared.
    auto all_stop = log.matching("m1 merged:{", kel::logging::DEBUG);
    ASSERT_EQ(all_stop.size(), 2u);
    EXPECT_EQ(all_stop[1].substr(all_stop[1].size() - 9), " all stop");
    // Input 0's collect of scan 7 arrives after scan 7 ended, so it matches no held task and is
    // logged at ERROR with its in0 counter of 2.
    auto unmatched = log.matching("!!!AlignWorkerStop: no matched task: {", kel::logging::ERROR);
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_NE(unmatched[0].find("\"in0\": 2"), std::string::npos);
    EXPECT_EQ(log.matching("stop_force type:stop_force,task:{", kel::logging::DEBUG).size(), 1u);
    // The stop_force's debug line carries the last scan id and type handled before it: scan 7,
    // with scan_type sweep.
    EXPECT_EQ(log.matching(",last_scan_id:7,last_scan_type:\"sweep\"", kel::logging::DEBUG).size(), 1u);
    EXPECT_EQ(log.records.front().name, "kel.core.kel_fabric");
}

// Redaction of secret-named keys at any depth: in a map, in maps inside lists, and in a tagged
// value. It is checked in every captured record at DEBUG and ERROR and on standard output.
TEST(StopMerger, NoLineOfAnyLevelShowsASecretOfARecord) {
    // Secrets at every depth of every message: a map, maps in lists, a tagged map.
    auto with_secrets = [](Value m) {
        m["auth"] = kel::Map{{"user", "beamline"}, {"password", "hunter2"}};
        m["hosts"] = kel::List{kel::Map{{"name", "h1"}, {"api_key", "hunter2"}}, kel::List{kel::Map{{"token", "hunter2"}}}};
        m["signed"] = kel::Tagged(1234, kel::Map{{"clientSecret", "hunter2"}});
        return m;
    };
    Rig rig(2);
    LogCapture log(kel::logging::DEBUG);
    // Standard output is captured as well as the logger, so a line printed outside the logger is
    // also checked for the secret.
    testing::internal::CaptureStdout();
    {
        kel::AlignWorkerStop merger("m1", rig.input_addresses(), rig.output_triples(), nullptr);
        rig.connect_senders();
        rig.cycles(merger, {{{0, with_secrets(start(7, 0))}, {1, with_secrets(start(7, 1))}},
                            {{0, with_secrets(stop(7, 0, 1))}, {1, with_secrets(stop(7, 1, 1))}},
                            {{0, with_secrets(collect(7, 0, 2))}},
                            {{1, with_secrets(stop_force(3, 1))}}});
        rig.drain(merger);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    // The redacted password must show at DEBUG and at ERROR (the unmatched collect's record), so
    // both levels run through redaction rather than being simply absent.
    for (int level : {kel::logging::DEBUG, kel::logging::ERROR}) {
        EXPECT_FALSE(log.matching("\"password\": \"***\"", level).empty()) << "records are logged at level " << level;
    }
    EXPECT_FALSE(log.matching("m1 merged:{", kel::logging::DEBUG).empty());
    for (const auto& r : log.records) {
        EXPECT_EQ(r.msg.find("hunter2"), std::string::npos) << r.levelname << ": " << r.msg;
        // Any record that shows "auth" must also show the other nested secrets redacted, so a
        // record logged whole cannot keep one of them in clear.
        if (r.msg.find("\"auth\"") != std::string::npos) {
            EXPECT_NE(r.msg.find("\"api_key\": \"***\""), std::string::npos) << r.msg;
            EXPECT_NE(r.msg.find("\"token\": \"***\""), std::string::npos) << r.msg;
            EXPECT_NE(r.msg.find("\"clientSecret\": \"***\""), std::string::npos) << r.msg;
        }
    }
}

// The constructor sets the process title to the merger's name. With no sender connected, a 10 ms
// poll handles nothing and returns false.
TEST(StopMerger, SetsTheProcessTitleAndWaitsWithoutInput) {
    Rig rig(1);
    kel::AlignWorkerStop merger("title-check", rig.input_addresses(), rig.output_triples(), nullptr);
    EXPECT_EQ(kel::getproctitle(), "title-check");
    EXPECT_FALSE(merger.poll_once(std::chrono::milliseconds(10)));
    // stream_number equals the one input this Rig was given.
    EXPECT_EQ(merger.stream_number, 1u);
}

// One cycle takes at most one message from each input, even when an input has more waiting.
TEST(StopMerger, TwoMessagesOnOneInputTakeTwoCycles) {
    Rig rig(2);
    kel::AlignWorkerStop merger("m", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    rig.sender(0).send_dumps(start(7, 0));
    rig.sender(0).send_dumps(collect(7, 0, 1));
    rig.sender(1).send_dumps(start(7, 1));
    ASSERT_TRUE(merger.inputs[0]->poll_in(5000));
    ASSERT_TRUE(merger.inputs[1]->poll_in(5000));
    ASSERT_TRUE(merger.poll_once(std::chrono::milliseconds(0)));
    // The first cycle read each input's start and sent them as one aligned step, leaving input 0's
    // queue for scan 7 empty.
    EXPECT_EQ(merger.stream_map[7][0].size(), 0u);  // the start went out as the first step
    ASSERT_TRUE(merger.poll_once(std::chrono::milliseconds(5000)));
    // The second cycle read input 0's collect, which waits in its queue until input 1 sends a
    // message to pair with it.
    EXPECT_EQ(merger.stream_map[7][0].size(), 1u);  // the collect came in the next cycle
}

// same_scan_id compares scan ids by numeric value across integer and float, never equates a string
// or a boolean with a number, and treats NaN as unequal to itself.
TEST(ScanQueues, ScanIdsCompareByValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Value a, b;
        bool same;
    };
    // 2^63−1 against the double 2^63 is not the same, and 2^53+1 against 2^53 is not the same
    // either, though converting it to double would round it to 2^53. The comparison is exact, not
    // done through a double.
    std::vector<Case> table = {
        {5, 5.0, true},          {5.0, 5, true},         {5, 5.5, false},       {-3, -3.0, true},
        {1, "1", false},         {"a", "a", true},       {Value(), Value(), true}, {Value(), 0, false},
        {nan, nan, false},       {big, 9223372036854775808.0, false}, {std::int64_t{1} << 53, 9007199254740992.0, true},
        {(std::int64_t{1} << 53) + 1, 9007199254740992.0, false}, {1, true, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(kel::repr(c.a) + " vs " + kel::repr(c.b));
        EXPECT_EQ(kel::same_scan_id(c.a, c.b), c.same);
    }
    // StreamMap finds a key by that same comparison: the scan stored under 5 is found and erased
    // as 5.0.
    kel::StreamMap held;
    held[5][0].push_back(1);
    EXPECT_TRUE(held.contains(5.0));
    EXPECT_TRUE(held.erase(5.0));
    EXPECT_TRUE(held.empty());
}

// Checks the helpers the merger is built on: the shortest queue length, the all-stop test, key
// merging and the synthetic stop's shape.
TEST(ScanQueues, MinimumLengthStopTestAndMerge) {
    kel::ScanQueues queues;
    EXPECT_EQ(kel::queue_calculate_min_len(queues), 0u);
    queues[3].push_back(1);
    queues[3].push_back(2);
    queues[0].push_back(1);
    // Only the two filled queues count: lengths 2 and 1 give 1. With no queue at all the result is
    // 0.
    EXPECT_EQ(kel::queue_calculate_min_len(queues), 1u);

    EXPECT_TRUE(kel::are_all_tasks_stop_type({stop(1, 0, 0), stop(1, 1, 0)}));
    // An empty list counts as all stops.
    EXPECT_TRUE(kel::are_all_tasks_stop_type({}));
    EXPECT_FALSE(kel::are_all_tasks_stop_type({stop(1, 0, 0), collect(1, 1, 0)}));

    // Keys keep the order they were first seen (a, type, b), and a key seen again takes the later
    // value, so a becomes 3.
    kel::Value merged = kel::merge_tasks({kel::Map{{"a", 1}, {"type", "x"}}, kel::Map{{"b", 2}, {"a", 3}}});
    std::vector<std::string> keys;
    for (const auto& [k, v] : merged.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"a", "type", "b"}));
    EXPECT_EQ(merged.get("a"), Value(3));
    // A synthetic stop has exactly these three keys, with the scan_id passed in, even when it is
    // null, and the given scan_type.
    EXPECT_EQ(kel::synthetic_stop(Value(), "sweep"),
              Value(kel::Map{{"type", "detector_scan_stop"}, {"scan_id", Value()}, {"scan_type", "sweep"}}));
}
