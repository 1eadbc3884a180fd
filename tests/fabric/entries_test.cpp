// The merger entries, the fan-out relay and the command sender, started the
// way operators start them: kel_run as a child process, real sockets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/silent_server.hpp"
#include "kel_test/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kel::Map;
using kel::Value;
using kel::Worker;
using kel_test::ChildProcess;

namespace {

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Returns nothing if no message arrives within the timeout. A ROUTER puts the sender's routing
// identity in front of each message, so exactly two frames are expected: the identity and the
// encoded record, of which only the last is decoded.
std::optional<Value> receive(Worker& sink, long timeout_ms = 10000) {
    if (!sink.poll_in(timeout_ms)) return std::nullopt;
    auto frames = sink.recv_multipart();
    EXPECT_EQ(frames.size(), 2u);
    return kel::decode(frames.back().buf);
}

// The smallest record the mergers take as a scan step. `src` names the sending input, so a merged
// record shows which input won a key both inputs set.
Value scan_message(const char* type, int scan, const char* scan_type, int input) {
    return Map{{"type", type}, {"scan_id", scan}, {"scan_type", scan_type}, {"src", input}};
}

// The start of the debug record a stop merger writes for a message it handles.
std::string handled(int input, const char* type, int scan) {
    // The text must match the DEBUG line's rendering of the record, with `type` and `scan_id`
    // first as scan_message inserts them. For example, handled(0, "detector_scan_start", 3) gives
    // `: channel 0 task:{"type": "detector_scan_start", "scan_id": 3,`.
    return ": channel " + std::to_string(input) + " task:{\"type\": \"" + type + "\", \"scan_id\": " +
           std::to_string(scan) + ",";
}

}  // namespace

// Two inputs and two outputs: one output takes every scan, the other only ladder scans. The
// frame_sum function is loaded from the example plugin folder, and logging is at DEBUG so the test
// can see when input 0's start was handled.
TEST(MergerEntries, AckMergerFromTheShellMergesFiltersProcessesAndAcknowledges) {
    // The child runs with a fresh HOME of its own.
    kel_test::TempDir home;
    int in0 = kel_test::free_port(), in1 = kel_test::free_port();
    Worker filtered(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    Worker all(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    // An output address with a list of scan types after it; only scans of those types reach that
    // output, as the checks against `filtered` below confirm.
    std::string filtered_out = addr(filtered.port.as_int()) + ":['ladder']";
    // at DEBUG the merger logs every message it handles: the test waits for input 0's start there
    ChildProcess merger(kel_test::bin("kel_run"),
                        {"AlignWorkerStopRunAck", "-n", "e2e", "-i", addr(in0), addr(in1), "-o", filtered_out,
                         addr(all.port.as_int()), "-p", std::string(EXAMPLE_PLUGIN_DIR) + ":frame_sum", "--log-level",
                         "DEBUG"},
                        {{"HOME", home.str()}});
    // a text holding ' shows in double quotes
    std::string startup = "AlignWorkerRun name:e2e, inputs:['" + addr(in0) + "', '" + addr(in1) + "'], outputs:[\"" +
                          filtered_out + "\", '" + addr(all.port.as_int()) + "']";
    // The start-up line on standard output lists every input and output. The filtered output's
    // text holds single quotes, so it is printed in double quotes.
    ASSERT_TRUE(merger.wait_for_output(startup, 10s)) << merger.out() << merger.err();

    // The senders connect to the merger's two inputs; the sinks above wait at their own ports for
    // the merger's outputs.
    Worker s0(kel::DEALER, "127.0.0.1", in0), s1(kel::DEALER, "127.0.0.1", in1);
    // Sends the same step from both inputs. Each collect carries a different array, frame0 from
    // input 0 and frame1 from input 1, so the merged record shows that fields from both inputs
    // survive.
    auto both = [&](const char* type, int scan, const char* scan_type) {
        Value m0 = scan_message(type, scan, scan_type, 0), m1 = scan_message(type, scan, scan_type, 1);
        if (std::string(type) == "detector_scan_collect") {
            m0["frame0"] = kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3}, {3});
            m1["frame1"] = kel::NdArray::from(std::vector<std::uint16_t>{10, 20}, {2});
        }
        s0.send_dumps(m0);
        // Only the starts need an order: the input whose start the merger handles last wins equal
        // keys for the whole scan, so collects and stops can race freely.
        if (std::string(type) == "detector_scan_start") {
            // input 1 starts last, so it wins equal keys; messages of two connections
            // arrive in no fixed order, so wait until the merger has handled input 0's
            ASSERT_TRUE(merger.wait_for_error(handled(0, type, scan), 10s)) << merger.err();
        }
        s1.send_dumps(m1);
    };
    // Scan 1 is a ladder and passes the filter; scan 2 is a sweep and reaches only the unfiltered
    // output.
    for (auto [scan, scan_type] : {std::pair{1, "ladder"}, std::pair{2, "sweep"}}) {
        both("detector_scan_start", scan, scan_type);
        both("detector_scan_collect", scan, scan_type);
        both("detector_scan_stop", scan, scan_type);
        // Reading both acks before the next start ensures scan 1 has ended before scan 2 begins.
        // Without it, scan 2's start could reach the merger while scan 1 is still open.
        for (Worker* sender : {&s0, &s1}) {  // one ack per stop, before the next scan starts
            ASSERT_TRUE(sender->poll_in(10000)) << merger.err();
            EXPECT_EQ(sender->recv_loads(), Value("stream end ack"));
        }
    }

    std::vector<Value> got;
    // Three steps per scan over two scans: six records at the unfiltered output, in order.
    for (int i = 0; i < 6; ++i) {
        auto r = receive(all);
        ASSERT_TRUE(r.has_value()) << merger.err();
        got.push_back(*r);
    }
    std::vector<std::string> kinds;
    // Each record is summarised as its type and the printed scan id, for example
    // "detector_scan_start 1".
    for (const Value& r : got) kinds.push_back(r.get("type").as_text() + " " + kel::repr(r.get("scan_id")));
    EXPECT_EQ(kinds, (std::vector<std::string>{"detector_scan_start 1", "detector_scan_collect 1", "detector_scan_stop 1",
                                               "detector_scan_start 2", "detector_scan_collect 2",
                                               "detector_scan_stop 2"}));
    // The frame_sum function adds one sum per array: frame0 holds 1+2+3 = 6.0 and frame1 holds
    // 10+20 = 30.0. The arrays themselves are kept.
    const Value& collect = got[1];
    EXPECT_EQ(collect.get("src"), Value(1)) << "the input that started last wins";
    EXPECT_TRUE(collect.get("frame0").is_array());
    EXPECT_EQ(collect.get("frame0_sum"), Value(6.0));
    EXPECT_EQ(collect.get("frame1_sum"), Value(30.0));
    // The function also runs on the start step, which it marks with processed_by.
    EXPECT_EQ(got[0].get("processed_by"), Value("frame_sum"));

    // Exactly the three ladder steps come out at the filtered output.
    for (int i = 0; i < 3; ++i) {
        auto r = receive(filtered);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->get("scan_type"), Value("ladder"));
    }
    // A short wait is enough here: the sweep records went out to the other output long ago.
    EXPECT_FALSE(receive(filtered, 300).has_value()) << "the sweep scan is filtered out";
    // The senders get nothing back but the two acks already read.
    EXPECT_FALSE(s0.poll_in(100)) << "nothing but the acks is answered";
    // A zero wait returns no status while the child is still alive.
    EXPECT_FALSE(merger.wait(0ms).has_value()) << "the merger keeps running";
}

// Each function adds an array to the collect. mark_hot's array can be encoded; add_complex's
// `spectrum` cannot, so that merged step must go out without what the function added, and the
// merger must not stop.
TEST(MergerEntries, AProcessingFunctionsArraysNeverEndTheMerger) {
    struct Case {
        const char* function;
        bool carried;  // whether what the function adds can travel
    };
    for (const Case& c : {Case{"mark_hot", true}, Case{"add_complex", false}}) {
        SCOPED_TRACE(c.function);
        int in0 = kel_test::free_port();
        Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
        ChildProcess merger(kel_test::bin("kel_run"),
                            {"AlignWorkerStopRun", "-n", "pf", "-i", addr(in0), "-o", addr(sink.port.as_int()), "-p",
                             std::string(OPTIONS_PLUGIN_DIR) + ":" + c.function});
        ASSERT_TRUE(merger.wait_for_output("AlignWorkerRun name:pf", 10s)) << merger.err();
        Worker s0(kel::DEALER, "127.0.0.1", in0);
        // The same scan id is used in both rounds. The first round's stop ended the scan, so the
        // second start opens a new scan rather than being taken as a step of the old one.
        for (int round = 0; round < 2; ++round) {  // the same scan id again: the first scan ended
            s0.send_dumps(scan_message("detector_scan_start", 4, "sweep", 0));
            Value collect = scan_message("detector_scan_collect", 4, "sweep", 0);
            // A 2x2 array of 1 to 4. The expected mark below is false, false, true, true, the last
            // two values flagged.
            collect["frame"] = kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3, 4}, {2, 2});
            s0.send_dumps(collect);
            s0.send_dumps(scan_message("detector_scan_stop", 4, "sweep", 0));
            std::vector<std::string> types;
            // Only the collect carries arrays; the start and stop are checked just for their type
            // and order.
            for (int i = 0; i < 3; ++i) {
                auto r = receive(sink);
                ASSERT_TRUE(r.has_value()) << merger.err();
                types.push_back(r->get("type").as_text());
                if (types.back() != "detector_scan_collect") continue;
                EXPECT_TRUE(r->get("frame").is_array());
                if (c.carried) {
                    EXPECT_EQ(r->get("frame_hot"), Value(kel::NdArray("|b1", {2, 2}, kel::Buffer::copy_of(
                                                                           std::string("\x00\x00\x01\x01", 4)))));
                } else {
                    EXPECT_FALSE(r->contains("spectrum")) << "the step goes out as merged";
                }
            }
            EXPECT_EQ(types, (std::vector<std::string>{"detector_scan_start", "detector_scan_collect",
                                                       "detector_scan_stop"}));
        }
        // For the unencodable case, two lines must appear: an ERROR naming the scan, and a line
        // saying the merged message was sent without the user function.
        if (!c.carried) {
            EXPECT_NE(merger.err().find("ERROR kel.core.kel_fabric: pf: merged record of scan 4 cannot be encoded"),
                      std::string::npos)
                << merger.err();
            EXPECT_NE(merger.err().find("pf: merged message of scan 4 sent without the user function"),
                      std::string::npos);
        }
        EXPECT_FALSE(merger.wait(0ms).has_value()) << "the merger keeps running";
    }
}

// In both entries, input 1's start reaches the merger last, so its `src` must win.
TEST(MergerEntries, PlainAndStopMergersStartFromTheShell) {
    for (const char* entry : {"AlignWorkerRun", "AlignWorkerStopRun"}) {
        SCOPED_TRACE(entry);
        int in0 = kel_test::free_port(), in1 = kel_test::free_port();
        Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
        // the stop merger merges in the order the inputs' starts arrived: it logs at DEBUG
        // what it handled, so input 1 sends once input 0's start was handled; the plain
        // merger merges in input order anyway
        const bool stop_merger = std::string(entry) == "AlignWorkerStopRun";
        // Only the stop merger gets DEBUG logging, since only its wait below needs the handled()
        // line.
        std::vector<std::string> args{entry, "-i", addr(in0), addr(in1), "-o", addr(sink.port.as_int()), "-n", "m1"};
        if (stop_merger) args.insert(args.end(), {"--log-level", "DEBUG"});
        ChildProcess merger(kel_test::bin("kel_run"), args);
        ASSERT_TRUE(merger.wait_for_output("AlignWorkerRun name:m1, inputs:", 10s)) << merger.err();
        Worker s0(kel::DEALER, "127.0.0.1", in0), s1(kel::DEALER, "127.0.0.1", in1);
        s0.send_dumps(scan_message("detector_scan_start", 3, "sweep", 0));
        if (stop_merger) {
            ASSERT_TRUE(merger.wait_for_error(handled(0, "detector_scan_start", 3), 10s)) << merger.err();
        }
        s1.send_dumps(scan_message("detector_scan_start", 3, "sweep", 1));
        auto r = receive(sink);
        ASSERT_TRUE(r.has_value()) << merger.err();
        // src 1 wins in both cases: the stop merger by start order, the plain merger by input
        // order.
        EXPECT_EQ(r->get("src"), Value(1));
        EXPECT_EQ(r->get("type"), Value("detector_scan_start"));
    }
}

// A collect for scan 5, which was never started, has no open scan to join. The resulting ERROR
// line is the sign that the message was handled and that stderr now holds the DEBUG lines.
TEST(MergerEntries, StopEntryLogsAtTheChosenLevel) {
    int in0 = kel_test::free_port();
    Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    ChildProcess merger(kel_test::bin("kel_run"), {"AlignWorkerStopRun", "-i", addr(in0), "-o",
                                                   addr(sink.port.as_int()), "--log-level", "DEBUG", "-n", "dbg"});
    ASSERT_TRUE(merger.wait_for_output("AlignWorkerRun name:dbg", 10s));
    Worker s0(kel::DEALER, "127.0.0.1", in0);
    s0.send_dumps(scan_message("detector_scan_collect", 5, "sweep", 0));
    EXPECT_TRUE(merger.wait_for_error("no matched task", 10s));
    std::string err = merger.err();
    // At DEBUG, the start-up line shows the chosen level with its number, and every handled
    // message gets a channel line.
    EXPECT_NE(err.find("DEBUG kel.core.kel_fabric: vup hellooo DEBUG:10"), std::string::npos) << err;
    EXPECT_NE(err.find("DEBUG kel.core.kel_fabric: dbg: channel 0 task:{"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR kel.core.kel_fabric: !!!AlignWorkerStop: no matched task: {"), std::string::npos) << err;
}

// The same value sits under several keys and at different depths: a map, maps inside lists and a
// list inside a list, and a tagged value. It must appear nowhere in stdout or stderr. The masked
// forms must still show, so the records were printed rather than left out.
TEST(MergerEntries, NoPrintedOrLoggedLineShowsASecretOfARecord) {
    for (const char* entry : {"AlignWorkerStopRun", "AlignWorkerStopRunAck"}) {
        SCOPED_TRACE(entry);
        int in0 = kel_test::free_port();
        Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
        ChildProcess merger(kel_test::bin("kel_run"), {entry, "-i", addr(in0), "-o", addr(sink.port.as_int()),
                                                       "--log-level", "DEBUG", "-n", "sec"});
        ASSERT_TRUE(merger.wait_for_output("AlignWorkerRun name:sec", 10s)) << merger.err();
        Worker s0(kel::DEALER, "127.0.0.1", in0);
        auto with_secrets = [](Value m) {
            m["auth"] = Map{{"user", "beamline"}, {"password", "hunter2"}};
            m["hosts"] = kel::List{Map{{"api_key", "hunter2"}}, kel::List{Map{{"token", "hunter2"}}}};
            m["signed"] = kel::Tagged(1234, Map{{"clientSecret", "hunter2"}});
            return m;
        };
        for (const char* type : {"detector_scan_start", "detector_scan_collect", "detector_scan_stop"})
            s0.send_dumps(with_secrets(scan_message(type, 5, "sweep", 0)));
        // Scan 6 was never started, so the merger logs this record at ERROR. That puts the error
        // path's printing under the same check.
        s0.send_dumps(with_secrets(scan_message("detector_scan_collect", 6, "sweep", 0)));  // no scan 6: ERROR
        // The three records of scan 5 at the sink, together with the ERROR for scan 6, show that
        // every sent record was handled before the output is searched.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive(sink).has_value()) << merger.err();
        ASSERT_TRUE(merger.wait_for_error("no matched task", 10s)) << merger.err();
        const std::string out = merger.out(), err = merger.err();
        EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        EXPECT_NE(err.find("DEBUG kel.core.kel_fabric: sec: channel 0 task:{"), std::string::npos) << err;
        EXPECT_NE(err.find("sec merged:{"), std::string::npos) << err;
        for (const char* masked : {"\"password\": \"***\"", "\"api_key\": \"***\"", "\"token\": \"***\"",
                                   "\"clientSecret\": \"***\""})
            EXPECT_NE(err.find(masked), std::string::npos) << masked << " in " << err;
    }
}

// A log server that takes the sink's connections and never answers holds up
// neither the merger's loop nor its end: SIGTERM ends it with status 0 after
// its exit flush, and what the sink could not post is counted.
TEST(MergerEntries, KeepsMergingWhileTheLogServerNeverAnswers) {
    // A server that accepts connections and never answers. The timeout is set to the largest
    // 32-bit int, so the log sink's posts never end by timing out; the merger itself must not wait
    // on them.
    kel_test::SilentServer log_server;
    const std::string log_url = "http://127.0.0.1:" + std::to_string(log_server.port());
    int in0 = kel_test::free_port();
    Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    ChildProcess merger(kel_test::bin("kel_run"),
                        {"AlignWorkerStopRun", "-n", "logs", "-i", addr(in0), "-o", addr(sink.port.as_int())},
                        {{"ELASTIC_ENABLE", "1"}, {"ELASTIC_URL", log_url}, {"ELASTIC_TIMEOUT_MS", "2147483647"}});
    ASSERT_TRUE(merger.wait_for_output("AlignWorkerRun name:logs", 10s)) << merger.err();
    ASSERT_TRUE(kel_test::wait_listening(in0, 10s)) << merger.err();
    Worker s0(kel::DEALER, "127.0.0.1", in0);
    for (int scan : {5, 6}) {
        // Scans 105 and 106 were never started, so each yields an ERROR line the log sink tries to
        // post to the silent server.
        s0.send_dumps(scan_message("detector_scan_collect", 100 + scan, "sweep", 0));  // no such scan: an ERROR line
        for (const char* type : {"detector_scan_start", "detector_scan_collect", "detector_scan_stop"}) {
            s0.send_dumps(scan_message(type, scan, "sweep", 0));
            // Each step must come out before the next is sent, which shows that merging keeps pace
            // while every post hangs.
            const std::optional<Value> r = receive(sink);
            ASSERT_TRUE(r.has_value()) << "scan " << scan << " " << type << ": " << merger.err();
            EXPECT_EQ(r->get("type"), Value(type));
            EXPECT_EQ(r->get("scan_id"), Value(scan));
        }
    }
    ::kill(merger.pid(), SIGTERM);
    // Status 0 within the wait shows that the exit flush did not block on the silent server.
    EXPECT_EQ(merger.wait(60s), 0) << merger.err();
    const std::string err = merger.err();
    EXPECT_NE(err.find("ERROR kel.core.kel_fabric: !!!AlignWorkerStop: no matched task"), std::string::npos) << err;
    EXPECT_NE(err.find("kel_logging: Elasticsearch sink: "), std::string::npos) << err;
    // The sink's final count names the server's bulk path and says the messages were not posted
    // before the process ended.
    EXPECT_NE(err.find(" not posted to " + log_url + "/_bulk before the process ended"), std::string::npos) << err;
}

// Argument errors end the process with status 2. Processing-function errors are found after the
// arguments parse and end it with status 1. In every case the process ends before the start-up
// line, and the relay never prints its parameter line.
TEST(MergerEntries, RefusedCommandLinesAndBadWiring) {
    int port = kel_test::free_port();
    std::string in = addr(port), out = addr(kel_test::free_port());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;      // expected in standard error
        bool startup_printed;
    };
    std::vector<Case> table = {
        {{"AlignWorkerStopRun", "-i", in, "-o", out, "--log-level", "debug"}, 2, "invalid choice: 'debug'", false},
        {{"AlignWorkerStopRunAck", "-i", in, "-o", out, "--unknown"}, 2, "unrecognized arguments: --unknown", false},
        {{"AlignWorkerRun", "-i", in, "-o", out, "-n"}, 2, "argument -n/--name: expected one argument", false},
        {{"AlignWorkerRun", "stray", "-i", in, "-o", out}, 2, "unrecognized arguments: stray", false},
        {{"AlignWorkerStopRun", "-i", in}, 2, "the following arguments are required: -o/--outputs", false},
        // what the merger cannot use ends it before its start-up line, which
        // a starter takes as the sign that the merger is being made
        {{"AlignWorkerRun", "-i", "0.0.0.0:5001:7", "-o", out}, 2,
         "argument -i/--inputs: input address '0.0.0.0:5001:7' is not ip:port", false},
        {{"AlignWorkerStopRun", "-i", "0.0.0.0:x", "-o", out}, 2, "is not an integer", false},
        {{"AlignWorkerStopRunAck", "-i", in, "-o", "127.0.0.1"}, 2,
         "argument -o/--outputs: output address '127.0.0.1' has no port", false},
        {{"AlignWorkerStopRun", "-i", in, "-o", out, "-p", "no-colon"}, 1, "is not folder:function", false},
        {{"AlignWorkerStopRunAck", "-i", in, "-o", out, "-p", "/nonexistent:frame_sum"}, 1,
         "processing function option '/nonexistent:frame_sum': no such function in that folder", false},
        {{"AlignWorkerStopRun", "-i", in, "-o", out, "-p", std::string(EXAMPLE_PLUGIN_DIR) + ":no_such_function"}, 1,
         "no such function in that folder", false},
        {{"kel_1pm_wrapper", "127.0.0.1", std::to_string(port), "127.0.0.1"}, 2, "destinations come in ip port pairs", false},
        {{"kel_1pm_wrapper"}, 2, "kel_1pm needs the source ip and port", false},
        {{"kel_1pm_wrapper", "127.0.0.1", "+" + std::to_string(port)}, 2, "of the source is not an integer", false},
        {{"kel_1pm_wrapper", "127.0.0.1", std::to_string(port), "127.0.0.1", "70000"}, 2,
         "port 70000 of destination 1 is outside 1-65535", false},
        {{"NoSuchEntry"}, 2, "unknown entry 'NoSuchEntry'", false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.args.front() + " " + c.err);
        ChildProcess p(kel_test::bin("kel_run"), c.args);
        auto status = p.wait(10s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, c.status);
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
        // `rfind(prefix, 0) == 0` checks that standard error begins with the usage line. The relay
        // has its own usage form, and the unknown entry has none to check.
        if (c.status == 2 && c.args.front() == "kel_1pm_wrapper") {
            EXPECT_EQ(p.err().rfind("usage: kel_1pm_wrapper SRC_IP SRC_PORT [DST_IP DST_PORT ...]\n", 0), 0u) << p.err();
        } else if (c.status == 2 && c.args.front() != "NoSuchEntry") {
            EXPECT_EQ(p.err().rfind("usage: " + c.args.front() + " [-h]", 0), 0u) << p.err();
        }
        // startup_printed is false in every row, so no refused command line may print the start-up
        // line.
        EXPECT_EQ(p.out().find("AlignWorkerRun name:") != std::string::npos, c.startup_printed) << p.out();
        EXPECT_EQ(p.out().find("kel parameter:"), std::string::npos) << p.out();
    }
    // Asking for help exits with 0. The help text lists the log-level choices and puts the
    // description on the next, indented line.
    ChildProcess help(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "--help"});
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_NE(help.out().find("--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}\n                        Set logging level"),
              std::string::npos)
        << help.out();
}

// The relay connects to the PUSH source and to both destinations. The send timeout keeps a send
// from blocking forever if the relay never connects.
TEST(FanOutRelay, ForwardsEveryMultipartMessageToEveryDestination) {
    Worker source(kel::PUSH, "127.0.0.1", kel_test::free_port(), false);
    source.setsockopt(ZMQ_SNDTIMEO, 10000);
    Worker d1(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    Worker d2(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    ChildProcess relay(kel_test::bin("kel_run"),
                       {"kel_1pm_wrapper", "127.0.0.1", std::to_string(source.port.as_int()), "127.0.0.1",
                        std::to_string(d1.port.as_int()), "127.0.0.1", std::to_string(d2.port.as_int())});
    // The relay's start-up line prints its command-line words as a list of quoted texts.
    std::string line = "kel parameter:  ['127.0.0.1', '" + std::to_string(source.port.as_int()) + "', '127.0.0.1', '" +
                       std::to_string(d1.port.as_int()) + "', '127.0.0.1', '" + std::to_string(d2.port.as_int()) + "']";
    ASSERT_TRUE(relay.wait_for_output(line, 10s)) << relay.out();
    // Three parts, one of them binary with zero bytes. Each destination gets the parts as one
    // encoded list of byte strings, in the same order.
    source.send(std::string("header"), ZMQ_SNDMORE);
    source.send(std::string("\x00\x01\x02", 3), ZMQ_SNDMORE);
    source.send(std::string("tail"));
    kel::List expected{kel::Bytes(std::string("header")), kel::Bytes(std::string("\x00\x01\x02", 3)),
                       kel::Bytes(std::string("tail"))};
    for (Worker* d : {&d1, &d2}) {
        auto r = receive(*d);
        ASSERT_TRUE(r.has_value()) << relay.err();
        EXPECT_EQ(*r, Value(expected));
    }
}

// kel_send_cmd runs in this process, so HOME is set here for the scope of the test.
TEST(CommandSender, StampsTheRunIdentifierFromTheFile) {
    kel_test::TempDir home;
    kel_test::ScopedEnv home_env("HOME", home.str());
    Worker node(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    Value cmds = Map{{"type", "gui_scan_start"}, {"scan_id", "old"}};
    // With no run-identifier file, the call throws, leaves `scan_id` unchanged and sends nothing.
    EXPECT_THROW(kel::kel_send_cmd(cmds, "127.0.0.1", node.port), std::system_error) << "no run-identifier file";
    EXPECT_EQ(cmds.get("scan_id"), Value("old"));
    EXPECT_FALSE(node.poll_in(100));

    fs::create_directories(home / ".kel");
    kel_test::write_file(home / ".kel" / "runId.txt", "RUN0000000042\nmore\n");
    // Only the file's first line is used. The call writes it into `cmds` in place, and the node
    // receives just `type` and the stamped `scan_id`.
    kel::kel_send_cmd(cmds, "127.0.0.1", node.port, "ignored", 1);
    EXPECT_EQ(cmds.get("scan_id"), Value("RUN0000000042"));
    auto r = receive(node);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Value(Map{{"type", "gui_scan_start"}, {"scan_id", "RUN0000000042"}}));
    // The run-identifier file is only read: its contents, including the second line, stay as they
    // were.
    EXPECT_EQ(kel_test::read_file(home / ".kel" / "runId.txt"), "RUN0000000042\nmore\n") << "the file is only read";

    Value not_a_record = "text";
    // A value that is not a record is refused with TypeError.
    EXPECT_THROW(kel::kel_send_cmd(not_a_record, "127.0.0.1", node.port), kel::TypeError);
}

namespace {

// The threads of a running process.
std::size_t threads_of(pid_t pid) {
    // Counts the entries under /proc/<pid>/task, one per thread on Linux.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
    return n;
}

// An acknowledging merger started with the environment `env` and a settings
// file holding `settings_file`; running once it has acknowledged one stop.
struct SettledMerger {
    // Members are initialised in declaration order, so the home folder, input port and sink exist
    // before the constructor body starts the child.
    kel_test::TempDir home;
    int input = kel_test::free_port();
    Worker sink{kel::ROUTER, "127.0.0.1", kel_test::free_port(), false};
    std::optional<ChildProcess> process;
    explicit SettledMerger(std::map<std::string, std::string> env, const std::string& settings_file = "",
                           const std::string& entry = "AlignWorkerStopRunAck") {
        fs::create_directories(home / ".kel");
        // The settings file is written even when empty, so the merger always finds one.
        std::ofstream(home / ".kel" / "kel_settings.yaml") << settings_file;
        // HOME always points at this merger's own folder, overriding anything in `env`.
        env["HOME"] = home.str();
        process.emplace(kel_test::bin("kel_run"),
                        std::vector<std::string>{entry, "-i", addr(input), "-o", addr(sink.port.as_int())}, env);
    }
    // Sends a start and a stop of scan 1 from a fresh sender. Returns true only if "stream end
    // ack" comes back within 10 s, the sign that the merger is up and serving.
    bool acknowledges() {
        Worker sender(kel::DEALER, "127.0.0.1", input);
        sender.send_dumps(scan_message("detector_scan_start", 1, "sweep", 0));
        sender.send_dumps(scan_message("detector_scan_stop", 1, "sweep", 0));
        return sender.poll_in(10000) && sender.recv_loads() == Value("stream end ack");
    }
    // The first record at the sink, after a start sent to the input.
    std::optional<Value> forwards() {
        // With a single input, the merger can pass a start straight on, so one message is enough
        // to see forwarding.
        Worker sender(kel::DEALER, "127.0.0.1", input);
        sender.send_dumps(scan_message("detector_scan_start", 1, "sweep", 0));
        return receive(sink);
    }
};

}  // namespace

// Both mergers set one environment variable, but only `one` limits its I/O threads to 1. A
// difference of exactly one thread shows that the variable takes effect and that the default is
// one I/O thread more.
TEST(MergerEntries, MergerIoThreadsComeFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    SettledMerger two(Env{{"KEL_MERGER_QUEUE", "4"}}), one(Env{{"KEL_MERGER_IO_THREADS", "1"}});
    ASSERT_TRUE(two.acknowledges()) << two.process->err();
    ASSERT_TRUE(one.acknowledges()) << one.process->err();
    EXPECT_EQ(threads_of(two.process->pid()), threads_of(one.process->pid()) + 1)
        << "the default gives the merger one more I/O thread";
}

// Each unusable value ends the merger with status 1 and a reason naming the setting. Values that
// are not numbers are quoted, like '0' and 'two'; a number outside 1 to 64, like 65, is not.
TEST(MergerEntries, UnusableMergerSettingsStopTheMergerWithTheReason) {
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> table = {
        {{{"KEL_MERGER_QUEUE", "0"}}, "setting KEL_MERGER_QUEUE='0' is not a positive whole number"},
        {{{"KEL_MERGER_IO_THREADS", "two"}}, "setting KEL_MERGER_IO_THREADS='two' is not a positive whole number"},
        {{{"KEL_MERGER_IO_THREADS", "65"}}, "setting KEL_MERGER_IO_THREADS=65 is out of range: 1 to 64"},
        {{{"KEL_MERGER_QUEUE_BYTES", "1GiB"}}, "setting KEL_MERGER_QUEUE_BYTES='1GiB' is not a positive whole number"},
        {{{"KEL_PEER_WAIT_MS", "-1"}}, "setting KEL_PEER_WAIT_MS='-1' is not a positive whole number"},
    };
    for (const auto& [env, reason] : table) {
        SCOPED_TRACE(reason);
        SettledMerger m(env);
        EXPECT_EQ(m.process->wait(20s), 1);
        EXPECT_NE(m.process->err().find(reason), std::string::npos) << m.process->err();
    }
}

// The files range from empty to invalid YAML to unusable merger values. With any of them, both
// entries still forward a start, so the file has no effect on the mergers.
TEST(MergerEntries, MergersDoNotReadTheSettingsFile) {
    const std::vector<std::string> files = {"", "merger:\n", "merger: null\n", "{{{ not: yaml\n",
                                            "merger:\n  queue: 0\n  ioThreads: two\n"};
    for (const std::string& file : files) {
        for (const char* entry : {"AlignWorkerRun", "AlignWorkerStopRunAck"}) {
            SCOPED_TRACE(std::string(entry) + " with the settings file: " + file);
            SettledMerger m({}, file, entry);
            auto r = m.forwards();
            ASSERT_TRUE(r.has_value()) << m.process->err();
            EXPECT_EQ(r->get("type"), Value("detector_scan_start"));
        }
    }
}
