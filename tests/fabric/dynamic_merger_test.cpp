// AlignWorkerStopDynamic in process over real sockets: the merging rules it
// shares with the stop merger, inputs added while a scan is open, resets that
// drop open scans, the pass order (one control command before the data) and
// an output where nothing listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "merger_rig.hpp"

using namespace merger_test;
using namespace std::chrono_literals;
using kel::AlignWorkerStopDynamic;
using kel::Map;
using kel::Value;
using Strings = std::vector<std::string>;

namespace {

std::unique_ptr<AlignWorkerStopDynamic> dynamic_merger(Rig& rig, std::size_t initial_inputs,
                                                       const kel::MergerSettings& settings = {}) {
    std::vector<kel::InputAddress> inputs = rig.input_addresses();
    inputs.resize(initial_inputs);
    return std::make_unique<AlignWorkerStopDynamic>("dyn", "127.0.0.1", kel_test::free_port(), nullptr, inputs,
                                                    rig.output_triples(), kel::kFabricLoggerName, settings);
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
    // The same for a command that may be answered in a later pass.
    Value await_later_reply() {
        EXPECT_TRUE(merger_.control_worker->poll_in(5000)) << "the command never arrived";
        for (int pass = 0; pass < 6000 && !req_.poll_in(0); ++pass) merger_.poll_once(10ms);
        EXPECT_TRUE(req_.poll_in(0)) << "no reply";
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
        {"unequal counts: the stop pairs with a collect; once every input stopped the scan ends with one stop",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, collect(S, 1, 1)}}, {{1, stop(S, 1, 2)}}},
         {"start 7 src1 in0=0 in1=0", "collect 7 src1 in0=1 in1=1", "stop 7 synthetic sweep"}},
        {"forced, one input two collects ahead: the synthetic stop only, later messages unmatched",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, collect(S, 0, 1)}}, {{0, collect(S, 0, 2)}},
          {{0, collect(S, 0, 3)}, {1, stop_force(S, 1)}}, {{0, collect(S, 0, 4)}, {1, collect(S, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic sweep"}},
        {"forced while incomplete: no stop, as its start never went out",
         {{{0, start(S, 0)}}, {{0, msg("collect", S, 0, 1, "ladder")}}, {{1, stop_force(S, 1)}}},
         {}},
        {"forced while complete: the synthetic stop with the scan_type of the message before",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, msg("collect", S, 0, 1, "ladder")}}, {{1, stop_force(S, 1)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 synthetic ladder"}},
        {"forced after the normal end: no second stop",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop(S, 0, 1)}, {1, stop(S, 1, 1)}}, {{0, stop_force(S, 0)}}},
         {"start 7 src1 in0=0 in1=0", "stop 7 src1 in0=1 in1=1"}},
        {"a stop_force naming another scan changes nothing, the same one right after acts: the scans held are "
         "dropped, and no stop goes out for scan 9, whose start never did",
         {{{0, start(S, 0)}, {1, start(S, 1)}}, {{0, stop_force(9, 0)}}, {{1, stop_force(9, 1)}},
          {{0, collect(S, 0, 1)}, {1, collect(S, 1, 1)}}},
         {"start 7 src1 in0=0 in1=0"}},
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
    // which pairs with input 0's oldest waiting message; input 1's stop is left over once both
    // stopped, and the scan ends with one stop
    EXPECT_EQ(summaries(rig.drain(*merger)),
              (Strings{"start 7 src0 in0=0", "collect 7 src0 in0=1", "start 7 src1 in0=2 in1=0",
                       "collect 7 src1 in0=3 in1=1", "stop 7 synthetic sweep"}));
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
    // the same addresses again (a port still let go of is tried in later passes), new
    // senders, a fresh scan: only it reaches the output
    for (const auto& in : rig.input_addresses()) {
        control.req().send_dumps(Map{{"type", "add_input"}, {"ip", in.ip}, {"port", in.port}});
        ASSERT_EQ(control.await_later_reply().get("status"), Value("success"));
    }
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
    auto first = receive(*merger, rig.sink(0), 10s);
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

// Nothing listens at one output: it has no connection, so once the peer wait
// has passed it is given up (a connected consumer never is, however long it
// takes nothing: see backpressure_test). What ZeroMQ queued for it counts
// among what it did not get.
TEST(DynamicMerger, AnOutputWithoutConnectionIsGivenUpAfterTheWaitAndHoldsUpNobody) {
    Rig rig(1);
    kel::MergerSettings settings;
    settings.peer_wait = 500ms;
    auto merger = dynamic_merger(rig, 1, settings);
    const int unheard = kel_test::free_port();
    ASSERT_TRUE(merger->add_output_endpoint("127.0.0.1", unheard).first);
    auto* held = merger->output_endpoints.back().second;
    LogCapture log(kel::logging::ERROR);
    rig.connect_senders();
    // the live output gets every message in order while the unheard one holds what it cannot take
    std::vector<Value> sent{start(1, 0)};
    for (int n = 1; n <= 40; ++n) sent.push_back(collect(1, 0, n));
    sent.push_back(stop(1, 0, 41));
    Strings got;
    for (const Value& m : sent) {
        rig.cycle(*merger, {{0, m}});
        auto r = receive(*merger, rig.sink(0));
        ASSERT_TRUE(r) << "the live output was held up";
        got.push_back(summary(*r));
    }
    EXPECT_EQ(got.front(), "start 1 src0 in0=0");
    EXPECT_EQ(got.back(), "stop 1 src0 in0=41");
    const std::size_t holding = held->held();
    ASSERT_GT(holding, 0u) << "the unheard output took everything";
    // the control channel answers while the output is held; after the peer wait it is given up
    Control control(*merger);
    EXPECT_EQ(control.ask(Map{{"type", "status"}}).get("outputs").as_list().size(), 2u);
    for (int pass = 0; pass < 600 && held->holding(); ++pass) merger->poll_once(100ms);
    EXPECT_FALSE(held->holding());
    const std::string line = "dyn: output 127.0.0.1:" + std::to_string(unheard) +
                             " had no connection for 500 ms; given up for scan 1: " +
                             std::to_string(holding + static_cast<std::size_t>(settings.queue)) +
                             " messages it did not get";
    EXPECT_EQ(log.matching(line, kel::logging::ERROR).size(), 1u) << line;
    EXPECT_EQ(merger->budget_bytes(), 0u);
    // a further scan goes to the live output at once, and nothing more is logged for the gone one
    rig.cycle(*merger, {{0, start(2, 0)}});
    auto r = receive(*merger, rig.sink(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(summary(*r), "start 2 src0 in0=0");
    EXPECT_EQ(log.matching("given up", kel::logging::ERROR).size(), 1u);
}

TEST(DynamicMerger, AnAddInputOnAPortAnotherProcessHoldsFailsAtOnce) {
    Rig rig(1);
    auto merger = dynamic_merger(rig, 1);
    rig.connect_senders();
    const int port = static_cast<int>(rig.input_addresses()[0].port);
    Control control(*merger);
    ASSERT_EQ(control.ask(Map{{"type", "reset_inputs"}}).get("status"), Value("success"));
    // another process takes the port once this merger has let go of it
    for (int wait = 0; wait < 1000 && kel_test::listening(port); ++wait) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(kel_test::listening(port)) << "the closed input never let go of its port";
    kel_test::ChildProcess other(kel_test::bin("kel_run"), {"AlignWorkerRun", "-i", "127.0.0.1:" + std::to_string(port),
                                                            "-o", "127.0.0.1:" + std::to_string(kel_test::free_port())});
    ASSERT_TRUE(kel_test::wait_listening(port, 20s)) << other.err();
    // answered in the pass that reads it, and the merger goes on serving
    Value reply = control.ask(Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", port}});
    EXPECT_EQ(reply.get("status"), Value("error"));
    EXPECT_NE(kel::repr(reply).find("Failed to add input endpoint: "), std::string::npos) << kel::repr(reply);
    EXPECT_EQ(control.ask(Map{{"type", "status"}}).get("inputs"), Value(kel::List{}));
    const int fresh = kel_test::free_port();
    EXPECT_EQ(control.ask(Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", fresh}}).get("status"),
              Value("success"));
}
