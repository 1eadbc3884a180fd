// AlignWorkerStopDynamic in process over real sockets: the merging rules it
// shares with the stop merger, inputs added while a scan is open, resets that
// drop open scans, the pass order (one control command before the data) and
// an output where nothing listens.
#include <gtest/gtest.h>

#include <algorithm>

#include "kel_test/ports.hpp"
#include "merger_rig.hpp"

using namespace merger_test;
using namespace std::chrono_literals;
using kel::AlignWorkerStopDynamic;
using kel::Map;
using kel::Value;
using Strings = std::vector<std::string>;

namespace {

std::unique_ptr<AlignWorkerStopDynamic> dynamic_merger(Rig& rig, std::size_t initial_inputs) {
    std::vector<kel::InputAddress> inputs = rig.input_addresses();
    inputs.resize(initial_inputs);
    return std::make_unique<AlignWorkerStopDynamic>("dyn", "127.0.0.1", kel_test::free_port(), nullptr, inputs,
                                                    rig.output_triples());
}

// A REQ client of the merger's control endpoint; the test runs the passes.
class Control {
public:
    explicit Control(AlignWorkerStopDynamic& m)
        : merger_(m), req_(kel::REQ, "127.0.0.1", m.control_worker->port, true, nullptr, std::nullopt,
                           {{ZMQ_LINGER, 0}}) {}
    // Sends `command`, runs passes until the reply is there, returns it.
    Value ask(const Value& command) {
        req_.send_dumps(command);
        return await_reply();
    }
    void send_raw(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            req_.send(frames[i], i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    }
    // Every pass serves a waiting command first: one pass answers it.
    Value await_reply() {
        EXPECT_TRUE(merger_.control_worker->poll_in(5000)) << "the command never arrived";
        merger_.poll_once(0ms);
        EXPECT_TRUE(req_.poll_in(5000)) << "no reply";
        return req_.recv_loads();
    }
    kel::Worker& req() { return req_; }

private:
    AlignWorkerStopDynamic& merger_;
    kel::Worker req_;
};

}  // namespace

TEST(DynamicMerger, MergesForcesAndEndsScansAsTheStopMerger) {
    const Value S = 7;
    struct Scenario {
        const char* name;
        std::vector<Cycle> cycles;
        Strings expected;
    };
    std::vector<Scenario> table = {
        {"aligned steps, the later start winning equal keys; an all-stop step ends the scan",
         {{{1, start(S, 1)}}, {{0, start(S, 0)}}, {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}},
          {{0, stop(S, 0, 2)}, {1, stop(S, 1, 2)}}, {{0, collect(S, 0, 3)}}},
         {"start 7 src0 in1=0 in0=0", "collect 7 src0 in1=1 in0=1", "stop 7 src0 in1=2 in0=2"}},
        {"unequal counts: the stop pairs with a collect and the scan stays held",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, collect(S, 1, 1)}}, {{1, stop(S, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1"}},
        {"forced, one input two collects ahead: the synthetic stop only, later messages unmatched",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}}, {{0, collect(S, 0, 2)}},
          {{0, collect(S, 0, 3)}, {1, stop_force(S, 1)}}, {{0, collect(S, 0, 4)}, {1, collect(S, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"forced while incomplete: the synthetic stop",
         {{{0, start(S, 0)}}, {{0, msg("collect", S, 0, 1, "ladder")}}, {{1, stop_force(S, 1)}}},
         {"stop 7 synthetic ladder"}},
        {"forced after the normal end: one more synthetic stop",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}}, {{0, stop_force(S, 0)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1", "stop 7 synthetic sweep"}},
        {"a stop_force naming another scan changes nothing, the same one right after acts",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop_force(9, 0)}}, {{1, stop_force(9, 1)}},
          {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 9 synthetic forced"}},
    };
    for (const auto& s : table) {
        SCOPED_TRACE(s.name);
        Rig rig(2);
        auto merger = dynamic_merger(rig, 2);
        rig.connect_senders();
        rig.cycles(*merger, s.cycles);
        EXPECT_EQ(summaries(rig.drain(*merger)), s.expected);
    }
}

TEST(DynamicMerger, AnInputAddedMidScanHoldsTheScanUntilItStartsIt) {
    Rig rig(2);
    auto merger = dynamic_merger(rig, 1);
    rig.connect_senders(1);
    rig.cycles(*merger, {{{0, start(7, 0)}}, {{0, collect(7, 0, 1)}}});
    Control control(*merger);
    Value reply = control.ask(Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", rig.input_addresses()[1].port}});
    ASSERT_EQ(reply.get("status"), Value("success")) << kel::repr(reply);
    rig.connect_senders();
    EXPECT_EQ(merger->stream_number, 2u);
    rig.cycles(*merger, {{{0, collect(7, 0, 2)}}, {{1, start(7, 1)}}, {{1, collect(7, 1, 1)}},
                         {{0, stop(7, 0, 3)}, {1, stop(7, 1, 2)}}});
    // input 0 merged alone while it was the only input; then nothing until input 1's start,
    // which pairs with input 0's oldest waiting message
    EXPECT_EQ(summaries(rig.drain(*merger)),
              (Strings{"start 7 src0 in0=0", "collect 7 src0 in0=1", "start 7 src1 in0=2 in1=0",
                       "collect 7 src1 in0=3 in1=1"}));
}

TEST(DynamicMerger, ResetInputsDropsOpenScansWithNothingDownstream) {
    Rig rig(2);
    auto merger = dynamic_merger(rig, 2);
    rig.connect_senders();
    rig.cycles(*merger, {{{0, start(7, 0)}}, {{0, collect(7, 0, 1)}}});
    Control control(*merger);
    EXPECT_EQ(control.ask(Map{{"type", "status"}}).get("stream_count"), Value(1));
    Value reply = control.ask(Map{{"type", "reset_inputs"}});
    EXPECT_EQ(reply, Value(Map{{"status", "success"}, {"message", "Input endpoints reset successfully"}}));
    Value status = control.ask(Map{{"type", "status"}});
    EXPECT_EQ(status.get("stream_count"), Value(0));
    EXPECT_EQ(status.get("inputs"), Value(kel::List{}));
    EXPECT_EQ(status.get("outputs").as_list().size(), 1u);
    EXPECT_EQ(merger->stream_number, 0u);
    EXPECT_TRUE(merger->last_scan_id.is_null());
    // the same addresses again, new senders, a fresh scan: only it reaches the output
    for (const auto& in : rig.input_addresses())
        ASSERT_EQ(merger->add_input_endpoint(in.ip, in.port).first, true);
    std::vector<std::unique_ptr<kel::Worker>> upstream;
    for (const auto& in : rig.input_addresses())
        upstream.push_back(std::make_unique<kel::Worker>(kel::DEALER, in.ip, in.port, true, nullptr, std::nullopt,
                                                         kel::Worker::Options{{ZMQ_LINGER, 0}}));
    auto pass = [&](int input, const Value& m) {
        upstream[input]->send_dumps(m);
        ASSERT_TRUE(merger->inputs[input]->poll_in(10000));
        ASSERT_TRUE(merger->poll_once(0ms));
    };
    pass(0, stop(7, 0, 2));
    pass(0, start(8, 0));
    pass(1, start(8, 1));
    auto first = receive(rig.sink(0), 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(summary(*first), "start 8 src1 in0=0 in1=0");
}

TEST(DynamicMerger, OneControlCommandPerPassAndBeforeTheData) {
    Rig rig(1);
    auto merger = dynamic_merger(rig, 1);
    rig.connect_senders();
    Control control(*merger);
    // a reset and a message wait together: the reset comes first, so the
    // message is never read and nothing of it goes out
    rig.sender(0).send_dumps(start(7, 0));
    ASSERT_TRUE(merger->inputs[0]->poll_in(5000));
    control.req().send_dumps(Map{{"type", "reset_inputs"}});
    ASSERT_TRUE(merger->control_worker->poll_in(5000));
    ASSERT_TRUE(merger->poll_once(0ms));
    ASSERT_TRUE(control.req().poll_in(5000));
    EXPECT_EQ(control.req().recv_loads().get("status"), Value("success"));
    EXPECT_EQ(merger->stream_map.size(), 0u);
}

TEST(DynamicMerger, UndecodableAndMultiFrameControlRequestsGetAnErrorReply) {
    Rig rig(1);
    auto merger = dynamic_merger(rig, 0);
    Control control(*merger);
    LogCapture log(kel::logging::ERROR);
    control.send_raw({"not an encoded record \xff"});
    Value bad = control.await_reply();
    EXPECT_EQ(bad.get("status"), Value("error"));
    control.send_raw({"two", "frames"});
    EXPECT_EQ(control.await_reply().get("status"), Value("error"));
    // the endpoint still serves
    EXPECT_EQ(control.ask(Map{{"type", "status"}}).get("status"), Value("success"));
    EXPECT_EQ(log.matching("Error processing control command: ").size(), 2u);
}

TEST(DynamicMerger, AnUnheardOutputHoldsTheDataPathButNotTheControlChannel) {
    Rig rig(1);
    auto merger = dynamic_merger(rig, 1);
    const int unheard = kel_test::free_port();
    ASSERT_TRUE(merger->add_output_endpoint("127.0.0.1", unheard).first);
    auto* held = merger->output_endpoints.back().second;
    rig.connect_senders();
    rig.cycle(*merger, {{0, start(1, 0)}});
    // collects until the unheard output's queue is full and it holds a frame
    int n = 0;
    while (!held->holding() && n < 200000) rig.cycle(*merger, {{0, collect(1, 0, ++n)}});
    ASSERT_TRUE(held->holding()) << "the output never filled";
    // the data path waits: a further message stays unread
    rig.sender(0).send_dumps(collect(1, 0, ++n));
    ASSERT_TRUE(merger->inputs[0]->poll_in(5000));
    merger->poll_once(0ms);
    EXPECT_TRUE(merger->inputs[0]->poll_in(0)) << "an input was read while an output held frames";
    // the control channel still answers, and a reset of everything frees the data path
    Control control(*merger);
    EXPECT_EQ(control.ask(Map{{"type", "status"}}).get("outputs").as_list().size(), 2u);
    EXPECT_EQ(control.ask(Map{{"type", "reset"}}).get("status"), Value("success"));
    for (const auto& out : rig.output_triples())
        ASSERT_TRUE(merger->add_output_endpoint(out.ip, out.port, out.filter).first);
    const int port = static_cast<int>(rig.input_addresses()[0].port);
    ASSERT_TRUE(merger->add_input_endpoint("127.0.0.1", port).first);
    kel::Worker upstream(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
    upstream.send_dumps(start(2, 0));
    ASSERT_TRUE(merger->inputs[0]->poll_in(10000));
    ASSERT_TRUE(merger->poll_once(0ms));
    // the live sink gets the new scan (what it was sent before the reset comes on its old
    // connection, in no fixed order with it)
    Strings seen;
    while (std::find(seen.begin(), seen.end(), "start 2 src0 in0=0") == seen.end()) {
        auto r = receive(rig.sink(0), 10s);
        if (!r) break;
        seen.push_back(summary(*r));
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "start 2 src0 in0=0"), seen.end());
}
