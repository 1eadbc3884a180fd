// Ladder in panel_host: scans stored into fresh files, the frame count of
// each scan, the stop answer, and messages outside a scan.
#include <gtest/gtest.h>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"

using namespace gui_test;
namespace h5 = kel::h5;

namespace {

// Parses a JSON text into a Value; the message literals below go through it.
Value rec(const std::string& json) { return kel::loads_json(json); }

// With no time suffix, the first scan goes to data/step.h5 and a later scan to a new file,
// data/step_1.h5, as the tests below read.
std::string storage_settings(const Home& home) {
    return "storage:\n  enable: true\n  files:\n    file1:\n      filename: step.h5\n"
           "      directorypath: " + home.path("data") + "\n      time_suffix: false\n"
           "      ladder:\n"
           "        start:\n          motor: {datasetname: /entry/start/motor}\n"
           "        key2dataset:\n          i0: {datasetname: /entry/data/i0, shape: [3], dtype: float64}\n";
}

// A collect with no scan_id; of_scan adds one where a test needs it.
Value collect(int v) { return Map{{"type", "detector_scan_collect"}, {"i0", v}}; }

// The whole i0 dataset as doubles; a scan with no stored collect gives an empty vector.
std::vector<double> i0_of(const std::string& path) {
    h5::File f(path, h5::Mode::ReadOnly);
    return h5::read(f.id(), "/entry/data/i0").as_array().to_vector<double>();
}

}  // namespace

// The settings give a count of 3 and the command line gives --count 5; the fourth collect of scan
// 1 is the one refused.
TEST(Ladder, EachScanGetsItsOwnFileAndAtMostCountFrames) {
    Home home;
    home.write(storage_settings(home), 3);
    Host host(home, library("ladder"), {"--handler", "ladder", "--count", "5"});
    Peer detector(home.detector_port);

    // What the host prints for each message: an "error: " line, the message itself echoed as a
    // record, or null. A collect before any start and a message with no type are both errors.
    const std::vector<std::pair<Value, std::string>> rows{
        {collect(9), "error"},  // no scan started
        {rec(R"({"type": "detector_scan_start", "motor": 1.5})"), "record"},
        {collect(0), "record"}, {collect(1), "record"}, {collect(2), "record"},
        {collect(3), "error"},  // beyond the count
        {rec(R"({"type": "detector_scan_stop"})"), "record"},
        {rec(R"({"type": "detector_scan_start", "motor": 2.5})"), "record"},
        {collect(10), "record"}, {collect(11), "record"},
        {rec(R"({"type": "detector_scan_stop"})"), "record"},
        {rec(R"({"type": "gui_scan_start"})"), "null"},
        {rec(R"({"no_type": 1})"), "error"},
    };
    // All are sent at once from one DEALER, so they reach the host in this order.
    for (const auto& [message, kind] : rows) detector.send(message);
    const auto results = host.wait_results(rows.size());
    ASSERT_EQ(results.size(), rows.size()) << host.proc.out();
    SCOPED_TRACE(host.proc.out());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& kind = rows[i].second;
        if (kind == "error") EXPECT_TRUE(results[i].starts_with("error: ")) << i << ": " << results[i];
        else if (kind == "null") EXPECT_EQ(results[i], "null") << i;
        else EXPECT_EQ(parsed(results[i]), rows[i].first) << i;
    }
    // results[5] is collect(3), the fourth collect of scan 1.
    EXPECT_EQ(results[5], "error: detector send frame more than count");
    // One ok comes per stop; the zero-timeout poll after them checks that no third reply is
    // waiting.
    for (int scan = 0; scan < 2; ++scan) {
        auto reply = detector.reply();
        ASSERT_TRUE(reply) << "stop " << scan;
        EXPECT_EQ(kel::loads_json(*reply), Value(Map{{"stop", "ok"}}));
    }
    EXPECT_FALSE(detector.reply(0ms));
    std::vector<std::string> indexes;
    // After the 14-character prefix, each line holds an index that reaches 3 at the refused fourth
    // collect and starts again at 0 with scan 2's first collect.
    for (const std::string& line : host.lines_starting("vup: kel recv ")) indexes.push_back(line.substr(14));
    EXPECT_EQ(indexes, (std::vector<std::string>{"0 data", "0 data", "0 data", "1 data", "2 data", "3 data", "3 data",
                                                 "3 data", "0 data", "1 data", "2 data", "2 data"}));

    // Only scan 1's three accepted collects are in step.h5, and scan 2's two are in step_1.h5.
    EXPECT_EQ(i0_of(home.path("data/step.h5")), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(i0_of(home.path("data/step_1.h5")), (std::vector<double>{10, 11}));
    h5::File first(home.path("data/step.h5"), h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(first.id(), "/entry/start/motor"), Value(1.5));
}

// With count 0 the start and stop are still records and the stop is answered ok, but the i0
// dataset stays empty.
TEST(Ladder, ACountOfZeroRefusesEveryCollect) {
    Home home;
    home.write(storage_settings(home), 0);
    Host host(home, library("ladder"), {"--handler", "ladder"});
    Peer detector(home.detector_port);
    detector.send(rec(R"({"type": "detector_scan_start"})"));
    detector.send(collect(1));
    detector.send(collect(2));
    detector.send(rec(R"({"type": "detector_scan_stop"})"));
    const auto results = host.wait_results(4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1], "error: detector send frame more than count");
    EXPECT_EQ(results[2], "error: detector send frame more than count");
    EXPECT_EQ(kel::loads_json(detector.reply().value_or("null")), Value(Map{{"stop", "ok"}}));
    EXPECT_TRUE(i0_of(home.path("data/step.h5")).empty());
}

// Each step is handled before the next is sent, so the interleaving across the two connections is
// exactly the table's.
TEST(Ladder, RecordsOfAReplacedScanOrOfARunOverAGivenUpConnectionAreDroppedAndNeverStoredWithTheNewer) {
    struct Row {
        const char* name;
        std::vector<PeerStep> steps;  // in the order they are sent
        std::vector<std::vector<Value>> replies;  // of each peer
        std::string warning;
    };
    const Value ok = Map{{"stop", "ok"}};
    // The answer to scan 1's stop in both rows.
    const Value replaced = Map{{"stop", "error"}, {"error", "scan 1 was replaced by a newer start: nothing stored"}};
    const Value stop1 = rec(R"({"type": "detector_scan_stop", "scan_id": 1})");
    // In the first row scan 2 starts over the same connection, so the collect 7 and the stop of
    // scan 1 that follow are dropped, and the warning counts those two. In the second row scan 1
    // starts anew over peer 1, so peer 0's later collect and stop are dropped; peer 0's stop gets
    // the replaced failure and peer 1's gets ok.
    const std::vector<Row> table = {
        {"a newer scan",
         {{0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "motor": 1.5})")}, {0, of_scan(collect(1), 1)},
          {0, rec(R"({"type": "detector_scan_start", "scan_id": 2, "motor": 2.5})")}, {0, of_scan(collect(7), 1), false},
          {0, of_scan(collect(10), 2)}, {0, stop1, false}, {0, of_scan(collect(11), 2)},
          {0, rec(R"({"type": "detector_scan_stop", "scan_id": 2})")}},
         {{replaced, ok}, {}},
         "Ladder: scan 1 was replaced by the start of scan 2: 2 records of it that came after were dropped, none "
         "mixed into a newer scan"},
        {"the same scan run again over a new connection",
         {{0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "motor": 1.5})")}, {0, of_scan(collect(1), 1)},
          {1, rec(R"({"type": "detector_scan_start", "scan_id": 1, "motor": 2.5})")}, {0, of_scan(collect(7), 1), false},
          {1, of_scan(collect(10), 1)}, {0, stop1, false}, {1, of_scan(collect(11), 1)}, {1, stop1}},
         {{replaced}, {ok}},
         "Ladder: scan 1 was replaced by a new run of it (a start over another connection): 2 records of it that came "
         "after were dropped, none mixed into the new run"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        Home home;
        home.write(storage_settings(home), 5);
        Host host(home, library("ladder"), {"--handler", "ladder"});
        const auto replies =
            send_from_two_peers(host, home.detector_port, row.steps, {row.replies[0].size(), row.replies[1].size()});
        for (std::size_t p = 0; p < 2; ++p) {
            std::vector<Value> got;
            for (const std::string& r : replies[p]) got.push_back(parsed(r));
            EXPECT_EQ(got, row.replies[p]) << "peer " << p;
        }
        // In both rows the newer run lands in the second file, with only collects 10 and 11 and
        // its own motor 2.5.
        EXPECT_EQ(i0_of(home.path("data/step_1.h5")), (std::vector<double>{10, 11})) << "only the newer scan's collects";
        h5::File newer(home.path("data/step_1.h5"), h5::Mode::ReadOnly);
        EXPECT_EQ(h5::read(newer.id(), "/entry/start/motor"), Value(2.5));
        EXPECT_TRUE(host.proc.wait_for_error(row.warning, 15s)) << host.proc.err();
    }
}

// A record of the open scan over another connection than its start (the
// sender's connection was cut and made anew): the scan is stored as received
// but its stop is answered with a failure naming the cut, never ok.
TEST(Ladder, AScanWhoseRecordsCameOverTwoConnectionsIsAnsweredWithAFailure) {
    Home home;
    home.write(storage_settings(home), 5);
    Host host(home, library("ladder"), {"--handler", "ladder"});
    // Collect 2 comes over peer 1, while the start and the stop come over peer 0.
    const std::vector<PeerStep> steps = {{0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "motor": 1.5})")},
                                         {0, of_scan(collect(1), 1)},
                                         {1, of_scan(collect(2), 1)},
                                         {0, rec(R"({"type": "detector_scan_stop", "scan_id": 1})")}};
    // Only peer 0 sent a stop, so only its one reply is read.
    const auto replies = send_from_two_peers(host, home.detector_port, steps, {1, 0});
    ASSERT_EQ(replies[0].size(), 1u);
    const Value answer = parsed(replies[0][0]);
    EXPECT_EQ(answer.get("stop"), Value("error")) << replies[0][0];
    // rfind(..., 0) == 0 checks that the error text begins with this sentence; more may follow it.
    EXPECT_EQ(answer.get("error").as_text().rfind("scan 1 is not whole: its records came over more than one connection",
                                                  0),
              0u)
        << replies[0][0];
    // The cut drops no records: both collects are stored.
    EXPECT_EQ(i0_of(home.path("data/step.h5")), (std::vector<double>{1, 2})) << "both collects, in the order received";
    EXPECT_TRUE(host.proc.wait_for_error(
        "Ladder: scan 1: a detector_scan_collect of it came over another connection than its start", 15s))
        << host.proc.err();
}

// While scan 1 is open, 20 other peers reach the detector port one after
// the other, each over a connection of its own, with a message that is no
// scan record. Other peers' connections, however many, never make the
// scan's records look cut: its stop is answered ok.
TEST(Ladder, OtherPeersBesideAnOpenScanLeaveItWhole) {
    // Each of the 20 peers opens and closes a connection of its own while scan 1 is open.
    constexpr int kPeers = 20;
    Home home;
    home.write(storage_settings(home), 5);
    Host host(home, library("ladder"), {"--handler", "ladder"});
    Peer detector(home.detector_port);
    detector.send(rec(R"({"type": "detector_scan_start", "scan_id": 1, "motor": 1.5})"));
    detector.send(of_scan(collect(1), 1));
    ASSERT_EQ(host.wait_results(2).size(), 2u) << host.proc.out();
    // Two results were printed before, for the start and collect 1; each other peer adds one.
    ASSERT_TRUE(send_from_other_peers(host, home.detector_port, kPeers, 2)) << host.proc.out();
    detector.send(of_scan(collect(2), 1));
    detector.send(rec(R"({"type": "detector_scan_stop", "scan_id": 1})"));
    const auto reply = detector.reply();
    ASSERT_TRUE(reply) << host.proc.err();
    EXPECT_EQ(kel::loads_json(*reply), Value(Map{{"stop", "ok"}})) << *reply;
    EXPECT_EQ(i0_of(home.path("data/step.h5")), (std::vector<double>{1, 2}));
    // No other peer's connection causes a cut warning.
    EXPECT_EQ(host.proc.err().find("came over another connection"), std::string::npos) << host.proc.err();
}
