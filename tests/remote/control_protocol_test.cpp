// The control channel of a running kel_fabric, through MergerRemote: every
// reply text, duplicates, taken ports, missing values, filters, resets while a
// scan is open, a garbage frame, an output where nothing listens, and a scan
// whose merger was wired by commands alone.
#include <gtest/gtest.h>

#include "kel_test/ports.hpp"
#include "running_merger.hpp"

using namespace remote_test;
using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// Builds the two-key reply that add, reset and error answers take, so a table row can compare such
// an answer whole.
Value reply(const char* status, const std::string& message) { return Map{{"status", status}, {"message", message}}; }

// Builds the full status reply; stream_count is the count the later tests treat as open scans, 1
// while a scan is held and 0 once it ends or is dropped.
Value status(List inputs, List outputs, int scans) {
    return Map{{"status", "success"}, {"inputs", std::move(inputs)}, {"outputs", std::move(outputs)},
               {"stream_count", scans}};
}

// ip and port are Values rather than text and int, so rows can send a port as text, integer,
// false, null or empty and see how each is read.
Value add(const char* type, const Value& ip, const Value& port) { return Map{{"type", type}, {"ip", ip}, {"port", port}}; }

}  // namespace

// One merger serves the whole table in order, so later rows rely on what earlier ones added;
// reordering the rows changes the expected replies.
TEST(ControlProtocol, RepliesOfEveryCommandInTurn) {
    RunningMerger merger;
    // Holds a port so that the merger's own add_input on it cannot bind and must report a failure.
    kel::Worker taken(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    const int in = kel_test::free_port(), out = kel_test::free_port(), unheard = kel_test::free_port();
    const std::string in_text = addr(in), out_text = addr(out), unheard_text = addr(unheard);
    // Nothing listens on unheard, yet adding it as an output must still succeed and log its
    // one-entry filter.
    Value with_filter = add("add_output", "127.0.0.1", unheard);
    with_filter["filter"] = List{"ladder"};
    // A filter given as a bare text instead of a list, expected to be refused.
    Value text_filter = add("add_output", "127.0.0.1", kel_test::free_port());
    text_filter["filter"] = "ladder";
    // A list holding a number instead of texts, also expected to be refused.
    Value number_filter = add("add_output", "127.0.0.1", kel_test::free_port());
    number_filter["filter"] = List{1};
    // add_input also takes a filter key, and the row expects it to be accepted without complaint.
    Value input_with_filter = add("add_input", "127.0.0.1", kel_test::free_port());
    input_with_filter["filter"] = List{"ladder"};
    // One shared reply, because port 0, empty text, false, null, no port at all and an empty ip
    // are all expected to read as missing.
    const Value missing = reply("error", "Missing ip or port");

    // With expected null and error_prefix empty, a row checks only that the status is success.
    struct Row {
        const char* name;
        Value command;
        Value expected;             // the whole reply, or
        std::string error_prefix;  // an error reply whose message starts so
    };
    // Example: "port as text" adds in as the text of the number, and the next row sends the same
    // number as an integer and gets "already exists", so both forms reach the same addr(in) key.
    std::vector<Row> table = {
        {"nothing wired yet", Map{{"type", "status"}}, status({}, {}, 0), ""},
        {"port as text", add("add_input", "127.0.0.1", std::to_string(in)),
         reply("success", "Successfully added input endpoint " + in_text), ""},
        {"the same port as an integer is the same key", add("add_input", "127.0.0.1", in),
         reply("error", "Input endpoint " + in_text + " already exists"), ""},
        {"a port bound elsewhere", add("add_input", "127.0.0.1", taken.port), Value(),
         "Failed to add input endpoint: "},
        {"port 0", add("add_input", "127.0.0.1", 0), missing, ""},
        {"port empty text", add("add_input", "127.0.0.1", ""), missing, ""},
        {"port false", add("add_input", "127.0.0.1", false), missing, ""},
        {"port null", add("add_input", "127.0.0.1", Value()), missing, ""},
        {"no port", Map{{"type", "add_input"}, {"ip", "127.0.0.1"}}, missing, ""},
        {"ip empty", add("add_output", "", out), missing, ""},
        {"port of letters", add("add_input", "127.0.0.1", "50x1"), Value(), "port '50x1' of the add_input command is not an integer"},
        {"unknown type", Map{{"type", "Status"}}, reply("error", "Unknown command type: Status"), ""},
        {"no type", Map{{"ip", "127.0.0.1"}}, reply("error", "Unknown command type: None"), ""},
        {"the input's key as an output", add("add_output", "127.0.0.1", in),
         reply("success", "Successfully added output endpoint " + in_text), ""},
        {"an output where nothing listens, filtered", with_filter,
         reply("success", "Successfully added output endpoint " + unheard_text), ""},
        {"duplicate output", add("add_output", "127.0.0.1", unheard),
         reply("error", "Output endpoint " + unheard_text + " already exists"), ""},
        {"filter that is a text", text_filter, Value(), "filter must be None or a list of scan_type texts"},
        {"filter holding a number", number_filter, Value(), "filter must be None or a list of scan_type texts"},
        {"a filter in add_input is ignored", input_with_filter, Value(), ""},
        {"everything listed in order", Map{{"type", "status"}}, Value(), ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Sends the raw map as given, with no checks on the client side, so malformed commands
        // reach the merger unchanged.
        Value got = merger.remote()._send_command(row.command);
        // Exactly one branch applies per row: a full reply, an error prefix, or a bare success.
        if (!row.expected.is_null()) {
            EXPECT_EQ(kel::repr(got), kel::repr(row.expected));
        } else if (!row.error_prefix.empty()) {
            EXPECT_EQ(got.get("status"), Value("error")) << kel::repr(got);
            // rfind with position 0 only tries a match at index 0, so this is a starts-with test
            // on the message.
            EXPECT_EQ(got.get("message").as_text().rfind(row.error_prefix, 0), 0u) << kel::repr(got);
        } else {
            EXPECT_EQ(got.get("status"), Value("success")) << kel::repr(got);
        }
    }
    // Two inputs remain: in and the filtered add_input port; the taken port and every
    // missing-value row added nothing.
    Value last = merger.remote().get_status();
    EXPECT_EQ(last.get("inputs").as_list().size(), 2u);
    EXPECT_EQ(last.get("inputs").as_list().front(), Value(in_text));
    // Outputs keep the order they were added in, and the two refused filters left no entry behind.
    EXPECT_EQ(last.get("outputs"), Value(List{in_text, unheard_text}));
    // the failed bind left nothing, and the merger still holds its own port
    EXPECT_TRUE(merger.process().wait_for_error("Failed to add input endpoint " + addr(taken.port.as_int()) + ": ", 10s));
    // The filter list appears in the log in the form ['ladder'].
    EXPECT_TRUE(merger.process().wait_for_error("Added output endpoint " + unheard_text + " with filter ['ladder']", 10s));
    // The merger logs the non-integer port error under its generic control-command heading.
    EXPECT_TRUE(merger.process().wait_for_error("Error processing control command: port '50x1' of the add_input command", 10s));
}

TEST(ControlProtocol, ResetInputsMidScanSendsNothingOfTheScan) {
    RunningMerger merger;
    kel::Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    const int in0 = kel_test::free_port(), in1 = kel_test::free_port();
    // Two inputs feed one scan, so a scan stays open until both have sent; only in0 sends below.
    auto wire = [&] {
        return merger.remote().setup_endpoints(List{List{"127.0.0.1", in0}, List{"127.0.0.1", in1}},
                                               List{List{"127.0.0.1", sink.port}});
    };
    // Each step of setup_endpoints carries the reply and the action it answers, and the action is
    // printed on failure.
    for (const auto& step : wire()) EXPECT_EQ(step.reply.get("status"), Value("success")) << step.action;
    kel::Worker s0(kel::DEALER, "127.0.0.1", in0);
    // Only input 0 starts scan 1, so the merger holds it open and cannot forward anything of it
    // yet.
    s0.send_dumps(scan_message("detector_scan_start", 1, 0));
    s0.send_dumps(scan_message("detector_scan_collect", 1, 0));
    // the scan is open once the merger has read the start
    bool open = false;
    // Polls status up to 500 times, one round trip each, until the start has been read and the
    // scan counts as open.
    for (int i = 0; i < 500 && !open; ++i) open = merger.remote().get_status().get("stream_count") == Value(1);
    ASSERT_TRUE(open);
    // Dropping the inputs must also drop the open scan, as stream_count 0 shows next.
    EXPECT_EQ(merger.remote().reset_endpoints_input(), reply("success", "Input endpoints reset successfully"));
    Value after = merger.remote().get_status();
    EXPECT_EQ(after.get("stream_count"), Value(0));
    EXPECT_EQ(after.get("inputs"), Value(List{}));
    // The output survives an input reset, so the sink stays wired for the next scan.
    EXPECT_EQ(after.get("outputs"), Value(List{addr(sink.port.as_int())}));
    // wired again, a new scan: the first record at the sink is the new scan's start
    auto again = merger.remote().setup_endpoints(List{List{"127.0.0.1", in0}, List{"127.0.0.1", in1}}, List{}, false);
    for (const auto& step : again) EXPECT_EQ(step.reply.get("status"), Value("success")) << kel::repr(step.reply);
    kel::Worker t0(kel::DEALER, "127.0.0.1", in0), t1(kel::DEALER, "127.0.0.1", in1);
    t0.send_dumps(scan_message("detector_scan_start", 2, 0));
    t1.send_dumps(scan_message("detector_scan_start", 2, 1));
    // If any part of scan 1 were still queued it would reach the sink before scan 2's start.
    auto first = receive(sink);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get("scan_id"), Value(2)) << kel::repr(*first);
    EXPECT_EQ(first->get("type"), Value("detector_scan_start"));
}

TEST(ControlProtocol, AGarbageFrameGetsAnErrorAndTheNextCommandIsServed) {
    RunningMerger merger;
    {
        // ZMQ_LINGER 0 lets the socket close at the end of the block without waiting on unsent
        // data.
        kel::Worker req(kel::REQ, "127.0.0.1", merger.control_port(), true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
        // These bytes do not decode to a command, so the merger must still answer the REQ with an
        // error reply.
        req.send("\x01\x02 garbage");
        ASSERT_TRUE(req.poll_in(10000));
        Value bad = req.recv_loads();
        EXPECT_EQ(bad.get("status"), Value("error")) << kel::repr(bad);
    }
    // A fresh client still gets the full empty status, so the bad frame neither stopped the
    // channel nor changed any state.
    EXPECT_EQ(merger.remote().get_status(), status({}, {}, 0));
}

TEST(ControlProtocol, AScanThroughAMergerWiredOnlyByTheTool) {
    RunningMerger merger;
    kel::Worker all(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    kel::Worker ladder(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    const int in0 = kel_test::free_port(), in1 = kel_test::free_port();
    const std::string c = addr(merger.control_port());
    // Runs the merger_remote binary with -c and the control address put first, expects exit 0
    // within 20 s and returns its stdout.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", c});
        kel_test::ChildProcess p(kel_test::bin("merger_remote"), args);
        EXPECT_EQ(p.wait(20s), 0);
        return p.out();
    };
    EXPECT_NE(tool({"--add-input", "127.0.0.1", std::to_string(in0)}).find("Successfully added input"), std::string::npos);
    EXPECT_NE(tool({"--add-input", "127.0.0.1", std::to_string(in1)}).find("Successfully added input"), std::string::npos);
    tool({"--add-output", "127.0.0.1", std::to_string(all.port.as_int())});
    // The trailing "ladder" argument gives this output a filter, so only ladder scans may reach
    // it.
    tool({"--add-output", "127.0.0.1", std::to_string(ladder.port.as_int()), "ladder"});
    kel::Worker s0(kel::DEALER, "127.0.0.1", in0), s1(kel::DEALER, "127.0.0.1", in1);
    for (const char* type : {"detector_scan_start", "detector_scan_collect", "detector_scan_stop"}) {
        s0.send_dumps(scan_message(type, 5, 0));
        s1.send_dumps(scan_message(type, 5, 1));
        // Each stage is sent by both inputs, and the merged record at the unfiltered output must
        // carry both parts, in0 and in1.
        auto merged = receive(all);
        ASSERT_TRUE(merged) << type;
        EXPECT_EQ(merged->get("type"), Value(type));
        EXPECT_TRUE(merged->contains("in0") && merged->contains("in1")) << kel::repr(*merged);
    }
    // the scan has ended: nothing held, and the "sweep" scan never reached the ladder output
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) ended = merger.remote().get_status().get("stream_count") == Value(0);
    EXPECT_TRUE(ended);
    // Scan 6 has the ladder type, so the first record at the ladder output being scan 6 shows scan
    // 5 was never sent there.
    s0.send_dumps(scan_message("detector_scan_start", 6, 0, "ladder"));
    s1.send_dumps(scan_message("detector_scan_start", 6, 1, "ladder"));
    auto first = receive(ladder);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get("scan_id"), Value(6));
}

TEST(ControlProtocol, AnOutputWhereNothingListensLeavesTheControlChannelServing) {
    const int in = kel_test::free_port(), unheard = kel_test::free_port();
    // Here the input and the unheard output are given on the command line, not by control
    // commands.
    RunningMerger merger({"-i", addr(in), "-o", addr(unheard), "--log-level", "INFO"});
    merger.remote().get_status();  // answered: the input is bound, so the sender cannot meet a free port
    // Linger 0 keeps teardown from blocking on messages the merger has not read.
    kel::Worker sender(kel::DEALER, "127.0.0.1", in, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
    sender.send_dumps(scan_message("detector_scan_start", 1, 0));
    // the merger reads on while its output holds what nothing takes, and answers commands
    for (int n = 0; n < 50; ++n) sender.send_dumps(scan_message("detector_scan_collect", 1, 0));
    EXPECT_EQ(merger.remote().get_status().get("status"), Value("success"));
    // once it has had no connection for the peer wait its consumer is given up, named, with what it did not get
    ASSERT_TRUE(merger.process().wait_for_error("127.0.0.1:" + std::to_string(unheard) +
                                                    " had no connection for 10000 ms; given up for scan 1: 51 "
                                                    "messages it did not get",
                                                60s))
        << merger.process().err();
    Value held = merger.remote().get_status();
    // A consumer that has been given up stays listed among the outputs until it is reset.
    EXPECT_EQ(held.get("outputs"), Value(List{addr(unheard)}));
    // A full reset clears inputs and outputs together, leaving the empty status checked next.
    EXPECT_EQ(merger.remote().reset_all_endpoints(), reply("success", "All endpoints reset successfully"));
    EXPECT_EQ(merger.remote().get_status(), status({}, {}, 0));
}
