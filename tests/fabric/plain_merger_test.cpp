// AlignWorker over real sockets: strict turn over the inputs, key order,
// filters, and refused payloads.
#include <gtest/gtest.h>

#include "kel_test/cut_relay.hpp"
#include "kel_test/ports.hpp"
#include "merger_rig.hpp"
#include "kel_test/records.hpp"

using namespace merger_test;
using kel::Map;
using kel::Value;
using kel::Worker;

namespace {

using kel_test::keys_of;

// The rig is declared before the merger because members are made in declaration order, and the
// merger is built from the rig's input addresses and output triples. The senders connect only in
// the constructor body, once the merger exists.
struct PlainRig {
    Rig rig;
    kel::AlignWorker merger;
    // The rig gets one output per entry of `filters`. The default is a single output with no
    // filter.
    PlainRig(int inputs, std::vector<Worker::Filter> filters = {std::nullopt})
        : rig(inputs, filters), merger("plain", rig.input_addresses(), rig.output_triples()) {
        rig.connect_senders();
    }
    // Runs passes until `n` merged records went out.
    void passes(int n) {
        // An ASSERT here returns only from this helper, not from the test. The test is still
        // marked failed, but the caller goes on to read the sinks.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(merger.poll_once(std::chrono::milliseconds(5000)));
    }
};

}  // namespace

TEST(PlainMerger, MergesOneMessagePerInputInStrictTurn) {
    struct Case {
        const char* name;
        int inputs;
        std::vector<std::pair<int, Value>> sends;  // in sending order
        std::vector<Value> expected;               // merged records, key order included
    };
    // In the second case, input 1 overrides type and scan_id. The keys stay in the order they were
    // first seen (type, scan_id, a), and b is appended last.
    std::vector<Case> table = {
        {"one input: every record unchanged",
         1,
         {{0, Map{{"type", "a"}, {"x", 1}}}, {0, Map{{"type", "b"}}}},
         {Map{{"type", "a"}, {"x", 1}}, Map{{"type", "b"}}}},
        {"the later input wins equal keys; keys keep their first place",
         2,
         {{0, Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"a", 0}}},
          {1, Map{{"b", 1}, {"type", "detector_scan_collect"}, {"scan_id", 2}}}},
         {Map{{"type", "detector_scan_collect"}, {"scan_id", 2}, {"a", 0}, {"b", 1}}}},
        {"the k-th message of every input meets in the k-th pass, whatever its kind",
         2,
         {{1, Map{{"n1", 1}}}, {1, Map{{"n1", 2}}}, {0, Map{{"n0", 1}}}, {0, Map{{"n0", 2}}}},
         {Map{{"n0", 1}, {"n1", 1}}, Map{{"n0", 2}, {"n1", 2}}}},
        {"empty records add no key; all empty gives an empty record",
         2,
         {{0, Map{}}, {1, Map{{"k", 1}}}, {0, Map{}}, {1, Map{}}},
         {Map{{"k", 1}}, Map{}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh rig and merger, so no message or turn carries over from the
        // previous case.
        PlainRig p(c.inputs);
        for (const auto& [input, m] : c.sends) p.rig.sender(input).send_dumps(m);
        p.passes(static_cast<int>(c.expected.size()));
        for (const Value& want : c.expected) {
            auto got = receive(p.rig.sink(0));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, want);
            // Keys are compared on their own so that a record with the right content but the wrong
            // key order still fails.
            EXPECT_EQ(keys_of(*got), keys_of(want));
        }
        // After the expected passes, nothing may remain pending in the merger.
        EXPECT_TRUE(p.merger.buffer.empty());
    }
}

// The plain merger pairs messages by their place in each input's stream,
// so a sender whose connection was cut and made anew (what was in flight may
// be lost) is told: one WARNING naming the input and the sender, at its first
// message over the new connection; another sender on that input is no cut.
TEST(PlainMerger, ASenderThatSendsOverANewConnectionIsTold) {
    PlainRig p(2);
    LogCapture log(kel::logging::WARNING);
    // The relay sits in front of input 0, so that it can cut sender a's connection while a
    // reconnects through it.
    kel_test::CutRelay relay(p.rig.input_addresses()[0].port);
    Worker a(kel::DEALER, "127.0.0.1", relay.port());
    a.setsockopt(ZMQ_LINGER, 0);
    auto pass = [&](Worker& sender, int n) {
        sender.send_dumps(Map{{"n0", n}});
        p.rig.sender(1).send_dumps(Map{{"n1", n}});
        p.passes(1);
        auto got = receive(p.rig.sink(0));
        ASSERT_TRUE(got.has_value());
    };
    pass(a, 1);
    // This sender is new to input 0 but is not a cut, so it must not raise the warning checked
    // next.
    pass(p.rig.sender(0), 2);  // a second sender of input 0
    EXPECT_TRUE(log.matching("new connection", kel::logging::WARNING).empty());
    relay.cut();
    // A second accept means that a made a new connection through the relay.
    ASSERT_TRUE(relay.wait_accepted(2, std::chrono::seconds(60))) << "the sender did not reconnect through the relay";
    pass(a, 3);
    // A second pass over the same new connection must not warn again, hence exactly one warning
    // below.
    pass(a, 4);
    const auto told = log.matching("plain: channel 0: sender '" + a.routing_id() + "' sends over a new connection",
                                   kel::logging::WARNING);
    EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(log.matching("", kel::logging::WARNING));
}

TEST(PlainMerger, WaitsForTheInputWhoseTurnItIs) {
    PlainRig p(2);
    p.rig.sender(1).send_dumps(Map{{"late", 1}});
    // Input 1's message has surely arrived, so the false poll below is due to input 0's turn and
    // not to late delivery.
    ASSERT_TRUE(p.merger.inputs[1]->poll_in(5000));
    EXPECT_FALSE(p.merger.poll_once(std::chrono::milliseconds(50)));  // input 0 has sent nothing
    EXPECT_TRUE(p.merger.buffer.empty());
    p.rig.sender(0).send_dumps(Map{{"first", 0}});
    p.passes(1);
    EXPECT_EQ(receive(p.rig.sink(0)), Value(Map{{"first", 0}, {"late", 1}}));
}

TEST(PlainMerger, OutputsApplyTheirFiltersAndNoSenderGetsAReply) {
    // Sink 0 keeps only the scan types sweep and ladder; sink 1 takes every record.
    PlainRig p(1, {kel::List{"sweep", "ladder"}, std::nullopt});
    for (const char* t : {"sweep", "step", "ladder"}) p.rig.sender(0).send_dumps(Map{{"scan_type", t}});
    p.passes(3);
    std::vector<Value> filtered, all;
    for (int i = 0; i < 2; ++i) filtered.push_back(*receive(p.rig.sink(0)));
    for (int i = 0; i < 3; ++i) all.push_back(*receive(p.rig.sink(1)));
    EXPECT_EQ(filtered[0].get("scan_type"), Value("sweep"));
    EXPECT_EQ(filtered[1].get("scan_type"), Value("ladder"));
    EXPECT_EQ(all[1].get("scan_type"), Value("step"));
    // The sender reads nothing back, so the merger never replies on an input.
    EXPECT_FALSE(p.rig.sender(0).poll_in(100));
}

TEST(PlainMerger, RefusedPayloadsAreLoggedAndThePassWaitsForTheNextRecord) {
    LogCapture log(kel::logging::ERROR);
    PlainRig p(2);
    // Neither the plain string nor the list is a map. Both are refused and logged, and input 0's
    // turn passes to the map that follows.
    p.rig.sender(0).send(std::string("plain text"));
    p.rig.sender(0).send_dumps(Value(kel::List{1, 2}));
    p.rig.sender(0).send_dumps(Map{{"a", 0}});
    p.rig.sender(1).send_dumps(Map{{"b", 1}});
    p.passes(1);
    EXPECT_EQ(receive(p.rig.sink(0)), Value(Map{{"a", 0}, {"b", 1}}));
    EXPECT_EQ(log.matching("plain: channel 0: message refused").size(), 2u);
}

TEST(PlainMerger, RunsWithoutOutputs) {
    // With no filters the rig has no outputs, yet a pass still returns true.
    Rig rig(1, {});
    kel::AlignWorker merger("nowhere", rig.input_addresses(), rig.output_triples());
    rig.connect_senders();
    rig.sender(0).send_dumps(Map{{"x", 1}});
    EXPECT_TRUE(merger.poll_once(std::chrono::milliseconds(5000)));
}
