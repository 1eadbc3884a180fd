// The cycle mergers (AlignWorkerStop_error2, AlignWorkerStop_error) over real
// sockets: per-cycle unions, a stop closing its scan, an input read alone
// until its next start (and what that discards, told), empty unions and
// filters, the time-out lines; and in a host program, a paused consumer past
// the byte budget.
#include <gtest/gtest.h>
#include <signal.h>

#include "kel_test/child_process.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/cut_relay.hpp"
#include "kel_test/ports.hpp"
#include "merger_rig.hpp"

using namespace merger_test;
using namespace std::chrono_literals;
using kel::Map;
using kel::Value;
using Strings = std::vector<std::string>;

namespace {

// Sends one cycle's messages, waits until each input that got one is
// readable, then runs one cycle.
template <typename Merger>
void run_cycle(Rig& rig, Merger& merger, const Cycle& sends) {
    for (const auto& [input, m] : sends) rig.sender(input).send_dumps(m);
    for (const auto& [input, m] : sends) ASSERT_TRUE(merger.inputs[input]->poll_in(5000)) << "input " << input;
    merger.cycle();
}

// Every record at sink `output` before the first one of scan `until`.
std::vector<Value> records_before(Rig& rig, int output, const Value& until) {
    std::vector<Value> got;
    while (auto r = receive(rig.sink(output))) {
        if (r->get("scan_id") == until) return got;
        got.push_back(*r);
    }
    ADD_FAILURE() << "no record of scan " << kel::repr(until);
    return got;
}

// The cycle merger `kind` (AlignWorkerStop_error2, or AlignWorkerStop_error
// with turns long enough never to pass over an input) on the rig's sockets.
std::unique_ptr<kel::CycleMerger> cycle_merger(const std::string& kind, const Rig& rig) {
    if (kind == "AlignWorkerStop_error2")
        return std::make_unique<kel::AlignWorkerStop_error2>("cycler", rig.input_addresses(), rig.output_triples());
    return std::make_unique<kel::AlignWorkerStop_error>("cycler", rig.input_addresses(), rig.output_triples(), 5s);
}

// A cycle merger of `kind` on a rig of two inputs, their senders connected,
// with the WARNINGs of the merger logger captured.
struct CycleRig {
    explicit CycleRig(const char* kind) : merger(cycle_merger(kind, rig)) { rig.connect_senders(); }
    Rig rig{2};
    LogCapture log{kel::logging::WARNING};
    std::unique_ptr<kel::CycleMerger> merger;
};

template <typename Merger>
std::vector<Value> drain(Rig& rig, Merger& merger, int inputs, int output = 0) {
    Cycle sentinel;
    for (int i = 0; i < inputs; ++i) sentinel.emplace_back(i, msg("start", "END", i, 0, "end"));
    run_cycle(rig, merger, sentinel);
    return records_before(rig, output, "END");
}

}  // namespace

TEST(CycleMerger, OneUnionPerCycleAndAStopClosesTheScan) {
    Rig rig(2);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    for (const char* t : {"start", "collect", "stop"}) run_cycle(rig, merger, {{0, msg(t, 7, 0, 1)}, {1, msg(t, 7, 1, 2)}});
    EXPECT_EQ(merger.stream_map.size(), 0u);
    EXPECT_EQ(summaries(drain(rig, merger, 2)),
              (Strings{"start 7 src1 in0=1 in1=2", "collect 7 src1 in0=1 in1=2", "stop 7 src1 in0=1 in1=2"}));
}

TEST(CycleMerger, AStopOfAClosedScanSendsItsInputAloneUntilAStart) {
    Rig rig(2);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    run_cycle(rig, merger, {{0, start(7, 0)}, {1, start(7, 1)}});
    // input 0 stops while input 1 still collects: the stop record carries the collect's keys
    run_cycle(rig, merger, {{0, stop(7, 0, 1)}, {1, collect(7, 1, 1)}});
    EXPECT_FALSE(merger.stream_map.contains(7));
    // input 1's stop meets no scan: input 1 is read alone, past a collect, up to its start of 8
    rig.sender(0).send_dumps(start(8, 0, 1));
    rig.sender(1).send_dumps(stop(7, 1, 2));
    rig.sender(1).send_dumps(collect(8, 1, 5));
    rig.sender(1).send("not an encoded record");
    rig.sender(1).send_dumps(start(8, 1, 6));
    for (auto& input : merger.inputs) ASSERT_TRUE(input->poll_in(5000));
    merger.cycle();
    EXPECT_EQ(summaries(drain(rig, merger, 2)),
              (Strings{"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1", "start 8 src1 in0=1 in1=6",
                       "null -"}));  // scan 8 got nothing in the sentinel's cycle
}

TEST(CycleMerger, WhatAGivenUpConnectionStillSendsOfAScanRunAgainIsNeverFiledWithTheNewRun) {
    Rig rig(2);
    LogCapture log(kel::logging::WARNING);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    run_cycle(rig, merger, {{0, start(7, 0)}, {1, start(7, 1)}});
    // input 1's sender gave the merger up and runs scan 7 again from a socket made anew
    kel::Worker& earlier = rig.connect_anew(1);
    run_cycle(rig, merger, {{0, collect(7, 0, 1)}, {1, start(7, 1, 5)}});
    rig.sender(0).send_dumps(collect(7, 0, 2));
    earlier.send_dumps(collect(7, 1, 2));  // what the given-up connection still held
    for (auto& input : merger.inputs) ASSERT_TRUE(input->poll_in(5000));
    merger.cycle();
    run_cycle(rig, merger, {{0, stop(7, 0, 3)}, {1, stop(7, 1, 6)}});
    EXPECT_EQ(summaries(drain(rig, merger, 2)), (Strings{"start 7 src1 in0=0 in1=0", "start 7 src1 in0=1 in1=5",
                                                         "collect 7 src0 in0=2", "stop 7 src1 in0=3 in1=6"}));
    EXPECT_EQ(log.matching("", kel::logging::WARNING),
              (Strings{"cycler: channel 1: scan 7 was replaced by a new run of it (a start over another connection): "
                       "1 record of it that came after were dropped, none mixed into the new run"}));
}

// Input 0's sender reaches the merger through a relay that cuts its
// connection under the open scan 7; its socket is kept, so ZeroMQ reconnects
// it. Its next record of the scan crossed the cut: the scan goes out as
// stopped at that cycle's end, with one WARNING, and what still comes of it
// is never filed with it.
TEST(CycleMerger, AScanWhoseRecordsCrossedACutIsStoppedThere) {
    for (const char* kind : {"AlignWorkerStop_error2", "AlignWorkerStop_error"}) {
        SCOPED_TRACE(kind);
        CycleRig c(kind);
        auto& [rig, log, merger] = c;
        kel_test::CutRelay relay(rig.input_addresses()[0].port);
        kel::Worker a(kel::DEALER, "127.0.0.1", relay.port());
        a.setsockopt(ZMQ_LINGER, 0);
        auto cycle = [&](const Value& m0, const Value& m1) {
            a.send_dumps(m0);
            rig.sender(1).send_dumps(m1);
            for (auto& input : merger->inputs) ASSERT_TRUE(input->poll_in(60000));
            merger->cycle();
        };
        cycle(start(7, 0), start(7, 1));
        cycle(collect(7, 0, 1), collect(7, 1, 1));
        relay.cut();
        ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
        cycle(collect(7, 0, 2), collect(7, 1, 2));
        EXPECT_EQ(merger->stream_map.size(), 0u);
        EXPECT_EQ(summaries(drain(rig, *merger, 2)),
                  (Strings{"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in1=2"}));
        const Strings warnings = log.matching("scan 7 crossed a cut connection", kel::logging::WARNING);
        EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.matching("", kel::logging::WARNING));
    }
}

TEST(CycleMerger, ReadUntilStartOpensAScanWithoutEntryAndSkipsWhatItCannotRead) {
    Rig rig(1);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    rig.sender(0).send_dumps(Map{{"scan_id", 3}});  // no type
    rig.sender(0).send("\xff\xfe");                  // does not decode
    rig.sender(0).send_dumps(kel::List{1, 2});       // not a record
    rig.sender(0).send_dumps(stop(3, 0, 1));
    rig.sender(0).send_dumps(start(3, 0, 2));
    testing::internal::CaptureStdout();
    kel::read_until_start(merger.stream_map, *merger.inputs[0]);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(merger.stream_map.contains(3));
    EXPECT_EQ(summaries(merger.stream_map.find(3)->buffer), (Strings{"start 3 src0 in0=2"}));
    EXPECT_NE(out.find("task:{\"scan_id\": 3}, error:"), std::string::npos) << out;
    EXPECT_NE(out.find("task:[1, 2], error:"), std::string::npos) << out;
}

// A stray message without scan_id on input 0 mid-scan (20 collects a scan,
// the stray after the 10th) sends that input to read alone until its next
// start, as both inputs stream their scans: it discards the rest of scan 1
// on input 0; input 0 then runs a scan ahead, so its stop of scan 2 closes
// scan 2 while input 1 still sends it, and input 1 is read alone in turn,
// discarding the rest of its scan 2. Each input and scan gets one WARNING
// with exact counts, why the input was read alone and what ended the wait.
TEST(CycleMerger, WhatAnInputReadAloneUntilAStartDiscardsIsToldPerInputAndScan) {
    constexpr int kCollects = 20, kStray = 10;
    for (const char* kind : {"AlignWorkerStop_error2", "AlignWorkerStop_error"}) {
        SCOPED_TRACE(kind);
        CycleRig c(kind);
        auto& [rig, log, merger] = c;
        // The cycles as both senders stream: one message of each input per
        // cycle, and all that an input read alone takes in the cycle it is
        // sent there.
        std::vector<Cycle> cycles{{{0, start(1, 0)}, {1, start(1, 1)}}};
        for (int n = 1; n <= kStray; ++n) cycles.push_back({{0, collect(1, 0, n)}, {1, collect(1, 1, n)}});
        Cycle stray{{0, Map{{"type", "ping"}}}};
        for (int n = kStray + 1; n <= kCollects; ++n) stray.emplace_back(0, collect(1, 0, n));
        stray.emplace_back(0, stop(1, 0, kCollects + 1));
        stray.emplace_back(0, start(2, 0));
        stray.emplace_back(1, collect(1, 1, kStray + 1));
        cycles.push_back(stray);
        // input 0 sends scan 2 while input 1 ends scan 1 and begins scan 2
        std::vector<Value> behind;
        for (int n = kStray + 2; n <= kCollects; ++n) behind.push_back(collect(1, 1, n));
        behind.push_back(stop(1, 1, kCollects + 1));
        behind.push_back(start(2, 1));
        for (int n = 1; n <= kCollects; ++n) behind.push_back(collect(2, 1, n));
        behind.push_back(stop(2, 1, kCollects + 1));
        std::size_t b = 0;
        for (int n = 1; n <= kCollects; ++n) cycles.push_back({{0, collect(2, 0, n)}, {1, behind[b++]}});
        cycles.push_back({{0, stop(2, 0, kCollects + 1)}, {1, behind[b++]}});  // scan 2 closes here
        Cycle last{{0, start("END", 0)}};  // input 1's next record of scan 2 finds it closed
        for (; b < behind.size(); ++b) last.emplace_back(1, behind[b]);
        last.emplace_back(1, start("END", 1));
        cycles.push_back(last);
        for (const Cycle& c : cycles) run_cycle(rig, *merger, c);

        const std::string wait = " discarded while the input was read alone until a detector_scan_start, after ";
        const std::string ping = "a ping of no scan, which no open scan takes; the start of scan 2 ended the wait";
        EXPECT_EQ(log.matching("", kel::logging::WARNING),
                  (Strings{"cycler: channel 0: no scan: 1 ping was" + wait + ping,
                           "cycler: channel 0: scan 1: 10 detector_scan_collect and 1 detector_scan_stop were" + wait + ping,
                           "cycler: channel 1: scan 2: 10 detector_scan_collect and 1 detector_scan_stop were" + wait +
                               "a detector_scan_collect of scan 2, which a detector_scan_stop had closed already; the "
                               "start of scan " + kel::repr(Value("END")) + " ended the wait"}));
    }
}

TEST(CycleMerger, ReadUntilStartCountsWhatItDiscardsPerScanAndType) {
    Rig rig(1);
    LogCapture log(kel::logging::WARNING);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    for (const Value& m : {collect(4, 0, 1), collect(4, 0, 2), stop(4, 0, 3), Value(Map{{"type", "ping"}})})
        rig.sender(0).send_dumps(m);
    rig.sender(0).send("\xff\xfe");  // does not decode
    rig.sender(0).send_dumps(start(5, 0, 4));
    testing::internal::CaptureStdout();
    const kel::StartWait started = kel::read_until_start(merger.stream_map, *merger.inputs[0]);
    testing::internal::GetCapturedStdout();
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_TRUE(started.ended());
    EXPECT_EQ(started.discarded(), 5u);
    EXPECT_EQ(started.of_scan(4), (Counts{{"detector_scan_collect", 2}, {"detector_scan_stop", 1}}));
    EXPECT_EQ(started.of_scan(Value()), (Counts{{"ping", 1}, {"unreadable message", 1}}));
    EXPECT_TRUE(merger.stream_map.contains(5));

    // a wait the merger's stop ends before any start came
    rig.sender(0).send_dumps(collect(6, 0, 1));
    int reads = 1;
    const kel::StartWait stopped = kel::read_until_start(merger.stream_map, *merger.inputs[0],
                                                         [&] { return reads-- > 0 && merger.inputs[0]->poll_in(60000); });
    EXPECT_FALSE(stopped.ended());
    stopped.tell(kel::logging::getLogger(kel::kFabricLoggerName), "cycler: channel 0", "a detector_scan_collect of scan 6");
    EXPECT_EQ(log.matching("", kel::logging::WARNING),
              (Strings{"cycler: channel 0: scan 6: 1 detector_scan_collect was discarded while the input was read alone "
                       "until a detector_scan_start, after a detector_scan_collect of scan 6; the merger stopped before "
                       "a start came"}));
}

TEST(CycleMerger, EmptyUnionsReachOnlyUnfilteredOutputsAndTimeOutLinesNameTheInput) {
    Rig rig(2, {kel::List{"sweep", "end"}, std::nullopt});
    kel::AlignWorkerStop_error merger("cycler", rig.input_addresses(), rig.output_triples(), 20ms);
    rig.connect_senders();
    run_cycle(rig, merger, {{0, start(1, 0)}, {1, start(1, 1)}});
    testing::internal::CaptureStdout();
    merger.cycle();  // nothing arrives: an empty union of scan 1
    std::string out = testing::internal::GetCapturedStdout();
    for (int i = 0; i < 2; ++i) {
        std::string line = "!!!!! AlignWorkerStop: timeout read exit tcp://127.0.0.1:" +
                           std::to_string(rig.input_addresses()[i].port) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    run_cycle(rig, merger, {{0, stop(1, 0, 1)}, {1, stop(1, 1, 1)}});
    EXPECT_EQ(summaries(drain(rig, merger, 2, 0)), (Strings{"start 1 src1 in0=0 in1=0", "stop 1 src1 in0=1 in1=1"}));
    std::vector<Value> unfiltered = records_before(rig, 1, "END");
    ASSERT_EQ(unfiltered.size(), 3u);
    EXPECT_EQ(unfiltered[1], Value(Map{}));
}

TEST(CycleMerger, ScansWithoutIdAndStopForceAreFiledLikeAnyRecord) {
    Rig rig(2);
    kel::AlignWorkerStop_error2 merger("cycler", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    run_cycle(rig, merger, {{0, start(Value(), 0)}, {1, start(7, 1)}});
    run_cycle(rig, merger, {{0, collect(Value(), 0, 1)}, {1, stop_force(7, 1)}});
    // scan "none" opened first, so its records go first in every cycle
    EXPECT_EQ(summaries(drain(rig, merger, 2)),
              (Strings{"start - src0 in0=0", "start 7 src1 in1=0", "collect - src0 in0=1", "stop_force 7 src1 in1=0",
                       "null -", "null -"}));  // both open, empty in the sentinel's cycle
}

TEST(CycleMerger, ContainsStopTask) {
    struct Case {
        kel::List buffer;
        bool expected;
    };
    std::vector<Case> table = {
        {{}, false},
        {{collect(1, 0, 1), Map{{"scan_id", 1}}, Value(3)}, false},
        {{collect(1, 0, 1), stop(1, 0, 2)}, true},
    };
    for (const auto& c : table) EXPECT_EQ(kel::contains_stop_task(c.buffer), c.expected) << kel::repr(Value(c.buffer));
}

// Past the byte budget a cycle merger takes nothing more from its inputs
// until its outputs drain: a consumer that stopped mid-scan holds the merger
// (and so its sender) back, and once it goes on it gets every record, in
// order, from either variant in its host program.
TEST(CycleMergerHost, PastTheBudgetAPausedConsumerHoldsTheMergerBackAndThenGetsEveryRecordInOrder) {
    constexpr int kCollects = 40;  // of 1 MB: ten times the budget
    const std::string megabyte(1 << 20, 'x');
    for (const char* variant : {"error", "error2"}) {
        SCOPED_TRACE(variant);
        kel_test::ConsumerPeer consumer({.hwm = 4, .stop_after = 3, .rcvbuf = 4096});
        const int in = kel_test::free_port();
        kel_test::ChildProcess host(kel_test::bin("cycle_merger_host"),
                                    {variant, "-i", "127.0.0.1:" + std::to_string(in), "-o",
                                     "127.0.0.1:" + std::to_string(consumer.port())},
                                    {{"KEL_MERGER_QUEUE_BYTES", std::to_string(4 << 20)}, {"KEL_PEER_WAIT_MS", "600000"}});
        ASSERT_TRUE(host.wait_for_output("cycle_merger_host ready\n", 30s)) << host.err();
        kel::Worker sender(kel::DEALER, "127.0.0.1", Value(in), true, nullptr, std::nullopt, {{ZMQ_LINGER, 60000}});
        sender.send_dumps(Map{{"type", "detector_scan_start"}, {"scan_id", 5}, {"scan_type", "sweep"}, {"n", -1}});
        for (int i = 0; i < kCollects; ++i)
            sender.send_dumps(Map{{"type", "detector_scan_collect"}, {"scan_id", 5}, {"scan_type", "sweep"}, {"n", i},
                                  {"data", kel::Bytes(std::string_view(megabyte))}});
        sender.send_dumps(Map{{"type", "detector_scan_stop"}, {"scan_id", 5}, {"scan_type", "sweep"}, {"n", kCollects}});
        ASSERT_TRUE(consumer.wait_stopped(60s)) << host.err();
        consumer.resume();
        // Every record but the empty unions (no type) of cycles that got nothing.
        auto fed = [](const std::vector<kel_test::ConsumerPeer::Taken>& taken) {
            std::vector<long> n;
            for (const auto& t : taken)
                if (t.type != "?") n.push_back(t.n);
            return n;
        };
        std::vector<long> expected;
        for (long i = -1; i <= kCollects; ++i) expected.push_back(i);
        EXPECT_TRUE(consumer.wait_until([&](const std::vector<Value>&) { return fed(consumer.taken()).size() >= expected.size(); },
                                        120s))
            << fed(consumer.taken()).size() << "\n" << host.err();
        EXPECT_EQ(fed(consumer.taken()), expected);
        ::kill(host.pid(), SIGTERM);
        EXPECT_EQ(host.wait(60s), 0) << host.err();
        EXPECT_EQ(host.err().find("ERROR"), std::string::npos) << host.err();
    }
}
