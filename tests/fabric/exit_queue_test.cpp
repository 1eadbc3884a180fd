// A merger ended by SIGTERM mid-scan, one input ahead of the other: what the
// inputs still had queued for open scans (records no aligned step could take
// yet) is never sent, and the exit's one ERROR line counts it exactly, per
// scan and input. The signal_in_call shim makes the SIGTERM land inside the
// merger's receive of the last record fed, so the merger has read every
// record, and handled it, when its exit begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel_test/lines.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/time_factor.hpp"
#include "merger_process.hpp"

using namespace merger_process;

namespace {

struct Row {
    const char* kind;
    // What each input sends, in order.
    std::vector<Value> input0, input1;
    std::size_t merged;  // the records that reach the output
    std::string queued;  // the count the ERROR line gives
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.kind; }

std::vector<Value> scan_records(int scan, int collects) {
    std::vector<Value> records{record("detector_scan_start", scan, 0)};
    for (int n = 1; n <= collects; ++n) records.push_back(record("detector_scan_collect", scan, n));
    return records;
}

std::vector<Value> joined(std::vector<Value> a, const std::vector<Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stop mergers: input 0 sent scan 5's start and 5 collects, then started
// scan 6 (an input may run several scans at once); input 1 sent scan 5's
// start and 2 collects. Three steps of scan 5 align; input 0's last 3
// collects of it and its 2 records of scan 6 are queued.
Row stop_row(const char* kind) {
    return {kind, joined(scan_records(5, 5), scan_records(6, 1)), scan_records(5, 2), 3,
            "5 messages its inputs had queued for open scans were not sent and are given up (scan 5: 3 from input "
            "0; scan 6: 2 from input 0)"};
}

class MergerExitQueue : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(MergerExitQueue, TheExitsErrorLineCountsWhatTheInputsStillQueued) {
    const Row& row = GetParam();
    const std::size_t fed = row.input0.size() + row.input1.size();
    const std::unique_ptr<Worker> sink = sink_of();
    // the SIGTERM lands in the receive of the last record fed
    const kel_test::SignalInCall landing{"zmq_msg_recv", "recv_routed", "first", static_cast<int>(fed) - 1};
    Merger merger(row.kind, 2, {static_cast<int>(sink->port.as_int())},
                  kel_test::signal_in_call_env(landing, {{"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(60s)}}));
    const auto in0 = merger.sender(0);
    const auto in1 = merger.sender(1);
    for (const Value& r : row.input0) in0->send_dumps(r);
    for (const Value& r : row.input1) in1->send_dumps(r);
    ASSERT_EQ(merger.process->wait(kel_test::scaled(60s)), 0) << merger.process->err();
    const std::string err = merger.process->err();
    ASSERT_NE(err.find(kel_test::kSignalLanded), std::string::npos) << err;

    const std::string line = "bp: at the exit, " + row.queued;
    EXPECT_EQ(kel_test::occurrences(err, "ERROR"), 1u) << err;
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("ran out"), std::string::npos) << "the output took everything sent\n" << err;
    for (std::size_t got = 0; got < row.merged; ++got) ASSERT_TRUE(receive(*sink)) << got << "\n" << err;
    EXPECT_FALSE(receive(*sink, 200)) << "only the steps that aligned went out";
}

INSTANTIATE_TEST_SUITE_P(
    EveryMergerWithInputQueues, MergerExitQueue,
    ::testing::Values(stop_row("AlignWorkerStopRun"), stop_row("AlignWorkerStopRunAck"), stop_row("kel_fabric"),
                      // the plain merger read input 0's third record and waits for input 1's
                      Row{"AlignWorkerRun", scan_records(5, 2), scan_records(5, 1), 2,
                          "1 message its inputs had queued for open scans was not sent and is given up (scan 5: 1 from "
                          "input 0)"}),
    [](const auto& info) { return std::string(info.param.kind); });
