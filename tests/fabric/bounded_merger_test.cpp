// What keeps a merger's memory bounded and its frames uncopied: queue bounds
// on its endpoints, a byte budget past which an input far ahead of a slower
// one is held back (and below which every input is read at once), and a step
// made of one received record sent on as the frame it came in.
#include <gtest/gtest.h>

#include "merger_rig.hpp"

using namespace merger_test;
using namespace std::chrono_literals;
using kel::Value;
using Strings = std::vector<std::string>;

namespace {

kel::MergerSettings queue_of(int queue) {
    kel::MergerSettings s;
    s.queue = queue;
    return s;
}

kel::MergerSettings budget_of(std::size_t bytes, std::chrono::milliseconds peer_wait = kel::kDefaultPeerWait) {
    kel::MergerSettings s;
    s.queue_bytes = bytes;
    s.peer_wait = peer_wait;
    return s;
}

std::size_t encoded_size(const Value& v) { return kel::encode(v).size(); }

// A CBOR text string of fewer than 24 bytes.
std::string text(const std::string& t) { return std::string(1, static_cast<char>(0x60 + t.size())) + t; }

// A record encoded as a sender may encode it but this system's encoder does
// not: the scan identifier as a two-byte integer.
std::string wide_record(const std::string& type, int scan_id) {
    std::string out(1, static_cast<char>(0xA3));  // a map of three
    out += text("type") + text(type) + text("scan_id");
    out += std::string{static_cast<char>(0x19), 0, static_cast<char>(scan_id)};
    return out + text("scan_type") + text("sweep");
}

// The payload of the next message at a ROUTER sink, as bytes.
std::string next_frame(kel::Worker& sink) {
    if (!sink.poll_in(5000)) return "(nothing)";
    auto frames = sink.recv_multipart();
    return frames.size() == 2 ? frames[1].buf.str() : "(a message of " + std::to_string(frames.size()) + " frames)";
}

}  // namespace

TEST(BoundedMerger, EndpointsHoldAtMostTheQueueSetting) {
    Rig rig(2);
    kel::AlignWorkerStop merger("bounded", rig.input_addresses(), rig.output_triples(), nullptr, queue_of(3));
    for (const auto& in : merger.inputs) EXPECT_EQ(in->sock.get(zmq::sockopt::rcvhwm), 3);
    for (const auto& out : merger.outputs) EXPECT_EQ(out->sock.get(zmq::sockopt::sndhwm), 3);
}

TEST(BoundedMerger, BelowTheBudgetAnInputRunningAheadIsReadAtOnceAndItsStopAcknowledged) {
    Rig rig(2);
    kel::AlignWorkerStopAck merger("bounded", rig.input_addresses(), rig.output_triples(), nullptr);
    rig.connect_senders();
    rig.cycles(merger, {{{1, start(7, 1)}}, {{1, collect(7, 1, 1)}}, {{1, collect(7, 1, 2)}}, {{0, start(7, 0)}}});
    for (int n = 1; n <= 30; ++n) rig.sender(0).send_dumps(collect(7, 0, n));
    rig.sender(0).send_dumps(stop(7, 0, 31));
    // input 1 sends nothing more: every message of input 0 is read all the same
    std::size_t acks = 0;
    for (int pass = 0; pass < 200 && acks == 0; ++pass) {
        merger.poll_once(100ms);
        acks = rig.replies(0).size();
    }
    EXPECT_EQ(acks, 1u) << "the stop of the input running ahead was not read";
    EXPECT_EQ(merger.stream_map[7][0].size(), 29u) << "collects 3 to 30 and the stop wait for input 1";
}

TEST(BoundedMerger, PastTheBudgetAnInputFarAheadIsNotReadUntilTheSlowerInputCatchesUp) {
    Rig rig(2);
    kel::AlignWorkerStop merger("bounded", rig.input_addresses(), rig.output_triples(), nullptr,
                                budget_of(encoded_size(start(7, 0)) + encoded_size(collect(7, 0, 1))));
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(7, 0)}}, {{0, collect(7, 0, 1)}}});
    // Input 0's two messages in scan 7 fill the budget, input 1 has not started it: input 0 is held back,
    // read one message ahead (a stop_force would act at once), and no further.
    rig.sender(0).send_dumps(collect(7, 0, 2));
    ASSERT_TRUE(merger.inputs[0]->poll_in(5000));
    EXPECT_TRUE(merger.poll_once(5000ms)) << "the message ahead was not read";
    rig.sender(0).send_dumps(collect(7, 0, 3));
    ASSERT_TRUE(merger.inputs[0]->poll_in(5000));
    EXPECT_FALSE(merger.poll_once(200ms)) << "the input ahead was read";
    EXPECT_EQ(merger.stream_map[7][0].size(), 2u);

    rig.cycles(merger, {{{1, start(7, 1)}}});  // a step goes out, below the budget again: input 0 is read
    ASSERT_TRUE(merger.poll_once(5000ms));
    EXPECT_EQ(merger.stream_map[7][0].size(), 3u) << "collects 1 to 3";
    rig.cycles(merger, {{{1, collect(7, 1, 1)}}, {{1, collect(7, 1, 2)}}, {{1, collect(7, 1, 3)}},
                        {{0, stop(7, 0, 4)}, {1, stop(7, 1, 4)}}});
    EXPECT_EQ(summaries(rig.drain(merger)),
              (Strings{"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "collect 7 src1 in0=2 in1=2",
                       "collect 7 src1 in0=3 in1=3", "stop 7 src1 in0=4 in1=4"}));
    EXPECT_EQ(merger.queued_bytes(), 0u);
}

TEST(BoundedMerger, PastTheBudgetAStopForceOfAHeldInputActsAtOnce) {
    Rig rig(2);
    LogCapture log(kel::logging::WARNING);
    kel::AlignWorkerStopAck merger("bounded", rig.input_addresses(), rig.output_triples(), nullptr,
                                   budget_of(1, 300ms));
    rig.connect_senders();
    rig.cycles(merger, {{{0, start(7, 0)}, {1, start(7, 1)}}, {{0, collect(7, 0, 1)}}});
    // input 0 is past the budget and input 1 can still catch up: input 0 is
    // read one message ahead, and its stop_force acts in that cycle
    rig.cycle(merger, {{0, stop_force(7, 0)}});
    EXPECT_TRUE(merger.stream_map.empty()) << "the stop_force did not act";
    EXPECT_EQ(summaries(rig.drain(merger)), (Strings{"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}));
    EXPECT_EQ(log.matching("", kel::logging::WARNING), Strings{});
}

TEST(BoundedMerger, PastTheBudgetNoScanIsEndedWhileItsInputsAreConnected) {
    struct Row {
        const char* name;
        Cycle before;      // one message per cycle
        Cycle after;       // one message per cycle
        Strings expected;  // what reaches the output
        std::size_t held;  // scans still held at the end
    };
    const std::size_t collect_bytes = encoded_size(collect(1, 0, 1));
    const std::vector<Row> table = {
        {"the other input went on to a newer scan over the same connection: both stay open",
         {{0, start(1, 0)}, {1, start(1, 1)}, {1, start(2, 1)}, {0, start(2, 0)}, {0, collect(1, 0, 1)}},
         {{0, stop(1, 0, 2)}, {0, stop(2, 0, 1)}, {1, stop(2, 1, 1)}},
         {"start 1 src1 in0=0 in1=0", "start 2 src0 in1=0 in0=0", "stop 2 src0 in1=1 in0=1"},
         1},
        {"the other input has not started it for longer than the peer wait: it is waited for",
         {{0, start(7, 0)}, {0, collect(7, 0, 1)}},
         {{1, start(7, 1)}, {1, collect(7, 1, 1)}, {0, stop(7, 0, 2)}, {1, stop(7, 1, 2)}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 src1 in0=2 in1=2"},
         0},
    };
    for (StopKind kind : {StopKind::Stop, StopKind::Ack, StopKind::Dynamic}) {
        for (const Row& row : table) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + row.name);
            Rig rig(2);
            LogCapture log(kel::logging::WARNING);
            auto merger = stop_merger(kind, rig, "bounded", budget_of(collect_bytes, 300ms));
            rig.connect_senders();
            for (const auto& send : row.before) rig.cycle(*merger, {send});
            // cycles over more than the peer wait, with nothing to read: nothing ends
            const auto until = std::chrono::steady_clock::now() + 3 * 300ms;
            while (std::chrono::steady_clock::now() < until) merger->poll_once(100ms);
            for (const auto& send : row.after) rig.cycle(*merger, {send});
            EXPECT_EQ(merger->stream_map.size(), row.held);
            EXPECT_EQ(summaries(rig.drain(*merger)), row.expected);
            EXPECT_EQ(log.matching("", kel::logging::WARNING), Strings{});
        }
    }
}

TEST(BoundedMerger, ARecordThatIsExactlyOneReceivedRecordGoesOnAsItCame) {
    struct Case {
        const char* name;
        kel::UserFunction fun;
        bool as_sent;
    };
    const std::vector<Case> table = {
        {"one input, no function: the frame as sent", nullptr, true},
        {"one input and a function: encoded anew", [](Value&) {}, false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Rig rig(1);
        kel::AlignWorkerStop merger("as-is", rig.input_addresses(), rig.output_triples(), c.fun);
        rig.connect_senders();
        for (const char* type : {"detector_scan_start", "detector_scan_collect"}) {
            const std::string sent = wide_record(type, 7);
            rig.sender(0).send(sent);
            ASSERT_TRUE(merger.inputs[0]->poll_in(5000));
            ASSERT_TRUE(merger.poll_once(0ms));
            const std::string got = next_frame(rig.sink(0));
            EXPECT_EQ(got == sent, c.as_sent) << type;
            EXPECT_EQ(kel::decode(kel::Buffer::copy_of(got)), kel::decode(kel::Buffer::copy_of(sent)));
        }
    }
}

TEST(BoundedMerger, ThePlainMergerOfOneInputSendsTheFrameAsItCame) {
    Rig rig(1);
    kel::AlignWorker merger("as-is", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    const std::string sent = wide_record("detector_scan_collect", 9);
    rig.sender(0).send(sent);
    ASSERT_TRUE(merger.poll_once(5000ms));
    EXPECT_EQ(next_frame(rig.sink(0)), sent);
}
