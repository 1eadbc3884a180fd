// The start and stop hooks, and what the node answers when a scan's start or
// stop fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel/json.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;

// Uses the example hooks, which write one JSON line per call to the trace file, holding "hook",
// "record" and, for stops, "scan_id". Two files give three calls: one start, then one stop per
// file.
TEST(ArchiveNodeHooks, ExampleHooksRunInOrderWithTheStartAndStopRecords) {
    NodeRig rig(with(EXAMPLE_HOOKS_DIR));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/hooked";
    Value gui = gui_start(7, dir, "s7.h5", "m7.h5");
    rig.send(gui);
    ASSERT_TRUE(rig.reply().has_value());
    Value start = message("detector_scan_start", 3);
    start["detector"] = "d1";
    rig.send(start);
    rig.send(collect(3, 0));
    rig.send(collect(3, 1));
    Value stop = message("detector_scan_stop", 3);
    // The stop message's own filepath is expected to reach the hook unchanged, while its time is
    // expected to be replaced by the node's stop time.
    stop["filepath"] = "hidden by the stop message";
    stop["time"] = "replaced by the node";
    rig.send(stop);
    ASSERT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();

    const std::string file1 = dir + "/s7.h5", file2 = dir + "/m7.h5";
    // hooked_by comes only from the record the start hook returns, since the record passed to the
    // hook lacks it.
    EXPECT_EQ(read_dataset(file1, "/entry/hooked_by"), Value("archive_hooks")) << "the start hook's record is the start record";
    const Value start_time = read_dataset(file1, "/entry/start_time"), stop_time = read_dataset(file1, "/entry/stop_time");

    std::vector<Value> calls = trace_lines(rig.hook_trace);
    ASSERT_EQ(calls.size(), 3u) << rig.out();
    std::vector<Value> order;
    for (const Value& c : calls) order.push_back(c.at("hook"));
    EXPECT_EQ(order, (std::vector<Value>{"collect_start", "collect_stop", "collect_stop"}));

    const Value& start_record = calls[0].at("record");
    // Both the GUI command and the start message carry "type"; the start record is expected to
    // hold the GUI command's value.
    EXPECT_EQ(start_record.get("type"), Value("gui_scan_start")) << "the GUI command's keys win";
    EXPECT_EQ(start_record.get("scan_id"), Value(7));
    EXPECT_EQ(start_record.get("detector"), Value("d1")) << "the start message's own keys stay";
    EXPECT_EQ(start_record.get("time"), start_time);
    EXPECT_EQ(start_record.get("filelist_dir_name"), gui.at("filelist_dir_name"));
    EXPECT_FALSE(start_record.contains("hooked_by"));

    // The stop calls are expected in the order of the GUI file list: s7.h5 first, then m7.h5.
    const std::vector<std::pair<std::string, std::string>> files = {{"s7.h5", file1}, {"m7.h5", file2}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        EXPECT_EQ(calls[1 + i].at("scan_id"), Value(7)) << "the computing centre comes first";
        const Value& r = calls[1 + i].at("record");
        EXPECT_EQ(r.get("filename"), Value(files[i].first));
        EXPECT_EQ(r.get("directorypath"), Value(dir));
        EXPECT_EQ(r.get("fs"), Value(files[i].second)) << "the written file";
        EXPECT_EQ(r.get("filepath"), Value("hidden by the stop message")) << "the stop message wins";
        EXPECT_EQ(r.get("time"), stop_time) << "the node's stop time";
        EXPECT_EQ(r.get("scan_type"), Value("step"));
        EXPECT_EQ(r.get("time_suffix"), Value(false));
        EXPECT_TRUE(r.get("init").is_null());
        EXPECT_TRUE(r.get("conf").is_map());
        EXPECT_TRUE(r.get("filters").contains("filter_collect_split"));
        EXPECT_EQ(r.get("type"), Value("detector_scan_stop"));
    }
    // The example stop hook also prints a line per written file; the second file's line is
    // checked.
    EXPECT_NE(rig.out().find("collect_stop: scan 7 wrote \"" + file2 + "\""), std::string::npos) << rig.out();
}

// Each case makes the stop fail in a different way, and every time the node must still close both
// files with both frames and their stop values, send nothing to Kafka, and answer the stop as an
// error.
TEST(ArchiveNodeHooks, AFailedStopClosesEveryFileAndIsAnsweredAsAFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> kafka_args;
        // true makes the hook throw std::runtime_error, and "other" makes it throw an int; with
        // null the hook succeeds and the mock broker refuses the produce instead.
        Value fail_stop;  // null: the stop hook does not fail
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"stop hook throws", {"--topic", "kel-scans"}, true, "the stop hook refuses"},
        {"stop hook throws no std::exception", {"--topic", "kel-scans"}, "other", "an exception that is no std::exception"},
        {"Kafka refuses the record", {"--topic", "kel-scans", "--refuse-produce", "1"}, Value(), "scan metadata record not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::KafkaMock kafka(c.kafka_args);
        NodeRig rig(with(FAILING_HOOKS_DIR, kafka.bootstrap()));
        ASSERT_TRUE(rig.start()) << rig.err();
        const std::string dir = rig.data() + "/failing";
        ASSERT_TRUE(rig.open_scan(5, dir, 2));
        Value stop = message("detector_scan_stop", 5);
        if (!c.fail_stop.is_null()) stop["fail_stop"] = c.fail_stop;
        rig.send(stop);

        const std::string reply = rig.reply_text().value_or("no reply");
        EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: ")) << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
        for (const char* name : {"/a.h5", "/b.h5"}) {  // closed and complete, stop values included
            EXPECT_EQ(dataset_shape(dir + name, std::string(name) == "/a.h5" ? "/entry/data/x" : "/monitor/x"),
                      (std::vector<std::size_t>{2}));
        }
        EXPECT_TRUE(read_dataset(dir + "/a.h5", "/entry/stop_time").is_text());
        // No case is expected to leave a record on the topic, including the cases where only the
        // hook fails.
        EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "kel-scans"), 0);

        // A repeated stop for the already closed scan 5 must give back the first answer word for
        // word and must not send a record either.
        rig.send(message("detector_scan_stop", 5));
        EXPECT_EQ(rig.reply_text(), reply) << "the scan is closed: a second stop does nothing and repeats the answer";
        EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "kel-scans"), 0);
        // wait(0ms) with no value means the node process has not exited.
        EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
    }
}

// A start hook that throws must leave no file and no open scan; the later stop reports the start
// failure, and the next scan in the same folder still works.
TEST(ArchiveNodeHooks, AFailedStartHookOpensNoFileAndItsStopReportsIt) {
    NodeRig rig(with(FAILING_HOOKS_DIR));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::vector<std::pair<Value, std::string>> failures = {
        {true, "the start hook refuses the scan"},
        {"other", "an exception that is no std::exception"},
    };
    // Each failure uses two scan ids, the refused one and the next accepted one, so the loop moves
    // forward by 2 (10 and 11, then 12 and 13).
    int scan = 10;
    for (const auto& [fail_start, reason] : failures) {
        SCOPED_TRACE(reason);
        const std::string dir = rig.data() + "/refused" + std::to_string(scan);
        Value gui = gui_start(scan, dir, "a.h5", "b.h5");
        gui["fail_start"] = fail_start;
        rig.send(gui);
        ASSERT_TRUE(rig.reply().has_value());
        rig.send(message("detector_scan_start", scan));
        rig.send(collect(scan, 0));
        rig.send(message("detector_scan_stop", scan));
        const std::string reply = rig.reply_text().value_or("no reply");
        // The answer is the fixed prefix followed by the hook's reason, or by the text used for a
        // thrown value that is no std::exception.
        EXPECT_EQ(reply, "detector_scan_stop_error: the scan start failed: " + reason);
        EXPECT_FALSE(std::filesystem::exists(dir + "/a.h5"));
        EXPECT_NE(rig.err().find("ERROR root: archiveNode: detector_scan_start failed, no scan is open: " + reason),
                  std::string::npos) << rig.err();

        // The next scan, with a start the hook accepts, is written.
        ASSERT_TRUE(rig.open_scan(scan + 1, dir, 1));
        // The accepted scan writes a.h5 in the folder where the refused scan left nothing, holding
        // its one frame.
        rig.send(message("detector_scan_stop", scan + 1));
        EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();
        EXPECT_EQ(dataset_shape(dir + "/a.h5", "/entry/data/x"), (std::vector<std::size_t>{1}));
        scan += 2;
    }
    EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
}

// A hook folder holds the failing hooks beside a module whose load fails; the node must log the
// failure for that module and keep serving a normal scan with the other one.
TEST(ArchiveNodeHooks, AHookFileWhoseTopLevelCodeFailsIsReportedAndTheOthersServe) {
    namespace fs = std::filesystem;
    kel_test::TempDir hooks;
    // Copies are made so the folder holds only these two modules.
    fs::copy_file(fs::path(FAILING_HOOKS_DIR) / "failing_hooks.so", hooks / "failing_hooks.so");
    fs::copy_file(FAILING_PLUGIN, hooks / "broken.so");
    NodeRig rig(with(hooks.str()));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/beside_broken";
    ASSERT_TRUE(rig.open_scan(8, dir, 1));
    rig.send(message("detector_scan_stop", 8));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();
    EXPECT_EQ(dataset_shape(dir + "/a.h5", "/entry/data/x"), (std::vector<std::size_t>{1}));
    // The error line is written to standard output, and the test waits up to 15s for it.
    EXPECT_TRUE(rig.node->wait_for_output(
        "Error loading module " + (hooks / "broken.so").string() + ": top-level code of loader_failing failed\n", 15s))
        << rig.out();
}
