// AlignWorkerStopAck over real sockets: one "stream end ack" per stop of a
// held scan, its forced stop, and its own records.
#include <gtest/gtest.h>

#include "merger_rig.hpp"

using namespace merger_test;
using kel::Value;
using Strings = std::vector<std::string>;

// Each case runs its cycles through a fresh two-input merger and then checks two things: what
// reached the output, and how many "stream end ack" replies each input got. Acks are counted per
// input, apart from the merged output. In the "two stops from one input" case only the start is
// merged, yet input 0 gets two acks.
TEST(AckMerger, AcknowledgesEveryStopOfAHeldScanToItsSender) {
    const Value S = 7;
    struct Case {
        const char* name;
        // Each inner brace list is one Cycle of (input index, message) pairs, and the cycles are
        // handed to rig.cycles in table order.
        std::vector<Cycle> cycles;
        std::vector<std::size_t> acks;  // per input
        // These are the summaries of what rig.drain takes from the output, in order; an empty list
        // means nothing was merged.
        Strings expected;
    };
    std::vector<Case> table = {
        {"each stop at once, also while the other input's stop is missing",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}}, {{0, stop(S, 0, 2)}},
          {{1, stop(S, 1, 2)}}},
         {1, 1},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2"}},
        {"a stop of a scan nobody started: none", {{{0, stop(5, 0, 1)}}}, {0, 0}, {}},
        {"a stop after the scan completed: none",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}}, {{0, stop(S, 0, 2)}}},
         {1, 1},
         {"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1"}},
        {"two stops from one input in two cycles: two acks",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}}, {{0, stop(S, 0, 2)}}},
         {2, 0},
         {"start 7 src1 in0=0 in1=0"}},
        {"starts, collects and stop_force get none; stop_force acts whatever scan it names",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}, {1, stop_force(99, 1)}}},
         {0, 0},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"a stop of a scan the input left for a newer start, after that scan ended: none",
         {{{0, start(1, 0)}, {1, start(1, 1)}}, {{0, stop_force(1, 0)}}, {{0, start(2, 0)}}, {{0, stop(1, 0, 1)}}},
         {0, 0},
         {"start 1 src1 in0=0 in1=0", "stop 1 synthetic sweep"}},
        {"a stop from an input without a queue in the scan: none",
         {{{0, start(S, 0)}}, {{1, stop(S, 1, 1)}}},
         {0, 0},
         {}},
        {"a stop later in the forced cycle is still queued and acknowledged",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop_force(S, 0)}, {1, stop(S, 1, 1)}}},
         {0, 1},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"stop_force as the first message: no stop, as no start went out",
         {{{0, stop_force(S, 0)}}},
         {0, 0},
         {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // A new rig and merger for every case, so no scan state or pending reply carries over from
        // one case to the next.
        Rig rig(2);
        kel::AlignWorkerStopAck merger("acker", rig.input_addresses(), rig.output_triples(), nullptr);
        rig.connect_senders();
        rig.cycles(merger, c.cycles);
        EXPECT_EQ(summaries(rig.drain(merger)), c.expected);
        for (int i = 0; i < 2; ++i) {
            // The number of replies asked for is the expected count, and the size check below
            // fails if fewer arrived.
            std::vector<Value> replies = rig.replies(i, c.acks[i]);
            EXPECT_EQ(replies.size(), c.acks[i]) << "input " << i;
            // Every reply must be the literal ack string, whatever stop it answers.
            for (const Value& r : replies) EXPECT_EQ(r, Value("stream end ack"));
        }
    }
}

// At DEBUG, a stop from input 1 of three, for scan 5 that nobody started, yields one "del for
// index" record per channel (three) and one record for each other step named here.
TEST(AckMerger, WritesItsOwnRecords) {
    Rig rig(3);
    LogCapture log(kel::logging::DEBUG);
    kel::AlignWorkerStopAck merger("ack3", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    rig.cycle(merger, {{1, stop(5, 1, 1)}});
    EXPECT_EQ(log.matching("del for index ack3: channel ").size(), 3u);
    EXPECT_EQ(log.matching("del befor recv ack3: channel 1 ").size(), 1u);
    EXPECT_EQ(log.matching("del befor checkack3: channel 2 task:{").size(), 1u);
    EXPECT_EQ(log.matching("del after checkack3: channel 2 task:{").size(), 1u);
    // The unmatched stop is reported at DEBUG only, and no ERROR record is written for it.
    EXPECT_EQ(log.matching("!!!AlignWorkerStop: no matched task: {", kel::logging::DEBUG).size(), 1u);
    EXPECT_TRUE(log.matching("", kel::logging::ERROR).empty());

    // Inputs 0 and 1 start scan 7 in one cycle and input 2 starts it in the next. The first cycle
    // logs one stream-number mismatch naming 2 streams; the second logs the merge once.
    rig.cycles(merger, {{{0, start(7, 0)}, {1, start(7, 1)}}, {{2, start(7, 2)}}});
    EXPECT_EQ(log.matching("del stream_number is not equal. check3: streams 2 ").size(), 1u);
    EXPECT_EQ(log.matching("del before output. {").size(), 1u);
    EXPECT_EQ(log.matching("del before are_all_tasks_stop_type. ").size(), 1u);
    EXPECT_EQ(log.matching("ack3 merged:{").size(), 1u);
    // No record containing "start type:" may appear.
    EXPECT_TRUE(log.matching("start type:").empty());
    rig.cycle(merger, {{0, collect(7, 0, 1)}});
    // A lone collect from input 0, with inputs 1 and 2 silent, yields one min_length record
    // showing 0.
    EXPECT_EQ(log.matching("del min_length <= 0 check: 0").size(), 1u);

    // a message without type is printed, not logged, and gets no reply
    Value untyped = stop(7, 0, 2);
    // Erasing only the type key keeps every other field of a valid stop intact.
    untyped.as_map().erase("type");
    testing::internal::CaptureStdout();
    rig.cycle(merger, {{0, untyped}});
    std::string printed = testing::internal::GetCapturedStdout();
    // rfind at position 0 is a prefix test: the printed text must begin with the task.
    EXPECT_EQ(printed.rfind("task:{", 0), 0u) << printed;
    EXPECT_NE(printed.find(", error:"), std::string::npos);
    EXPECT_TRUE(rig.replies(0).empty());
}

// With the capture at INFO no record is kept, yet the one-input scan still merges both messages
// and its stop still gets exactly one ack.
TEST(AckMerger, AcknowledgesWithTheLoggerAboveDebug) {
    Rig rig(1);
    LogCapture log(kel::logging::INFO);
    kel::AlignWorkerStopAck merger("quiet", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(1, 0)}}, {{0, stop(1, 0, 1)}}});
    EXPECT_EQ(summaries(rig.drain(merger)), (Strings{"start 1 src0 in0=0", "stop 1 src0 in0=1"}));
    EXPECT_EQ(rig.replies(0, 1).size(), 1u);
    EXPECT_TRUE(log.records.empty());
}
