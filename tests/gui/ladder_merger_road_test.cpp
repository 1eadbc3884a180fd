// Ladder (in panel_host) behind the acknowledging merger (kel_run
// AlignWorkerStopRunAck): every stop ladder cannot answer ok (its file
// removed mid-scan, its start failed, the scan replaced by a newer start) is
// one ERROR of the merger naming the scan, with ladder's answer as it is; the
// next scan's ok answer stays a DEBUG line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>

#include "gui_rig.hpp"
#include "kel/codec.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"

using namespace gui_test;
namespace fs = std::filesystem;

namespace {

// The file has no time suffix, so the scan's path is known in advance as folder/step.h5. The start
// record's motor goes to /entry/start/motor and each collect's i0 to /entry/data/i0.
std::string storage_settings(const std::string& folder) {
    return "storage:\n  enable: true\n  files:\n    file1:\n      filename: step.h5\n"
           "      directorypath: " + folder + "\n      time_suffix: false\n"
           "      ladder:\n"
           "        start:\n          motor: {datasetname: /entry/start/motor}\n"
           "        key2dataset:\n          i0: {datasetname: /entry/data/i0, shape: [3], dtype: float64}\n";
}

// For example, message("collect", 2) is {type: detector_scan_collect, scan_id: 2, scan_type:
// ladder, i0: 2}; only a start carries motor.
Value message(const std::string& type, int scan) {
    Value m = Map{{"type", "detector_scan_" + type}, {"scan_id", scan}, {"scan_type", "ladder"}};
    if (type == "start") m["motor"] = 1.5;
    if (type == "collect") m["i0"] = scan;
    return m;
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Every row sends a scan 1 that fails in its own way and then a whole scan 2. All of it goes from
// one detector peer into the merger, which passes it on to ladder's detector port.
TEST(LadderBehindTheAcknowledgingMerger, EveryFailedStopIsAnErrorOfTheMergerNamingTheScanWithLaddersAnswer) {
    struct Row {
        const char* name;
        std::function<void(const std::string& folder)> before;       // before scan 1 starts
        std::function<void(const std::string& folder)> after_start;  // once ladder took scan 1's start
        bool replaced;                                               // scan 2 starts before scan 1's stop
        std::function<std::string(const std::string& folder)> told;  // how ladder's error begins
    };
    const auto nothing = [](const std::string&) {};
    const auto made = [](const std::string& f) { fs::create_directories(f); };
    // In the second row the folder is missing when ladder takes the start, so creating step.h5
    // fails; the folder is made right after so scan 2 can be stored.
    const std::vector<Row> table = {
        {"its file removed mid-scan", made, [](const std::string& f) { fs::remove(f + "/step.h5"); }, false,
         [](const std::string& f) { return "'" + f + "/step.h5': the file was removed during the scan"; }},
        {"its start failed", nothing, made, false,  // its folder is made only after the start
         [](const std::string& f) {
             return "the scan was never stored: its start failed: cannot create HDF5 file '" + f + "/step.h5'";
         }},
        {"the scan replaced", made, nothing, true,
         [](const std::string&) { return std::string("scan 1 was replaced by a newer start: nothing stored"); }},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Home home;
        const std::string folder = home.path("data/scans");
        home.write(storage_settings(folder), 3);
        Host host(home, library("ladder"), {"--handler", "ladder", "--brief"});
        const int in = kel_test::free_port();
        auto env = home.env();
        // Ten minutes, far beyond any wait in this test.
        env["KEL_PEER_WAIT_MS"] = "600000";
        // The merger, named acker, listens on `in` and forwards to ladder; at DEBUG level its ok
        // answer for scan 2 is logged too.
        kel_test::ChildProcess merger(kel_test::bin("kel_run"),
                                      {"AlignWorkerStopRunAck", "-n", "acker", "-i", addr(in), "-o",
                                       addr(home.detector_port), "--log-level", "DEBUG"},
                                      env);
        Peer detector(in);

        row.before(folder);
        detector.send(message("start", 1));
        // Waiting for the start's result makes sure ladder took the start before the file is
        // removed or the folder is made; otherwise the row would not test what it names.
        ASSERT_EQ(host.wait_results(1).size(), 1u) << merger.err();
        row.after_start(folder);
        // With `replaced`, scan 2's start comes before scan 1's collect and stop, so scan 1's stop
        // finds a newer scan open.
        if (row.replaced) detector.send(message("start", 2));
        detector.send(message("collect", 1));
        detector.send(message("stop", 1));
        if (!row.replaced) detector.send(message("start", 2));
        detector.send(message("collect", 2));
        detector.send(message("stop", 2));

        // Each logged answer begins with this prefix, followed by ladder's JSON answer as it came,
        // e.g. {"stop": "error", "error": "..."}.
        const std::string output = "acker: output " + addr(home.detector_port) + " ";
        EXPECT_TRUE(merger.wait_for_error(
            output + "failed to store scan 1: {\"stop\": \"error\", \"error\": \"" + row.told(folder), 60s))
            << merger.err();
        // Waiting for scan 2's answer means both stops were answered before the failure lines are
        // counted.
        ASSERT_TRUE(merger.wait_for_error(output + "answered the stop of scan 2: {\"stop\": \"ok\"}", 60s))
            << merger.err();
        // Only scan 1 may be reported; a second failure line would mean scan 2's ok stop was
        // reported as failed too.
        EXPECT_EQ(kel_test::occurrences(merger.err(), "failed to store scan"), 1u) << merger.err();
        // The detector gets one encoded "stream end ack" for each of the two stops, whether
        // ladder's answer was ok or not.
        EXPECT_EQ(detector.reply().value_or("(none)"), kel::encode_string(Value("stream end ack")));
        EXPECT_EQ(detector.reply().value_or("(none)"), kel::encode_string(Value("stream end ack")));
        ::kill(merger.pid(), SIGTERM);
        EXPECT_EQ(merger.wait(60s), 0) << merger.err();
    }
}
