// What the buffer node stores, and what a replay sends to its outputs.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kel/buffer/replay_request.hpp"
#include "kel/spool.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::Bytes;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// The records as a replay sends them: the first with the targets.
std::vector<Value> with_targets(std::vector<Value> records, const Value& dir, const Value& file) {
    // Only the first record gets the two target keys; the others are returned as given.
    records.front()["filepath_store_dir"] = dir;
    records.front()["filepath_store_filename"] = file;
    return records;
}

}  // namespace

TEST(SpoolNodeStore, ScanMessagesAreStoredAsTheBytesReceivedAndOtherKindsNotAtAll) {
    SpoolRig rig;
    rig.start();
    // A start encoded in a way the codec would not write itself (a float32,
    // an integer in a longer form than needed): kept byte for byte.
    const std::string start = std::string("\xa4\x64type\x73" "detector_scan_start\x67scan_id\x64RUN1"
                                          "\x69scan_type\x64step\x61x") +
                              std::string("\xfa\x3f\xc0\x00\x00", 5);
    // Confirms the hand-written bytes decode to a record with x equal to 1.5 before the node gets
    // them.
    ASSERT_EQ(kel::decode_copy(start).at("x"), Value(1.5));
    Value collect = message("detector_scan_collect", "RUN1", 1);
    collect["img"] = kel::NdArray::from(std::vector<std::int32_t>{1, -2, 3, -4, 5, 6}, {2, 3});
    collect["raw"] = Bytes(std::string("\0\xff\x01", 3));

    rig.send_frame(start);
    // Neither this gui_scan_start nor the stop_force below is expected in Redis.
    rig.send(Map{{"type", "gui_scan_start"}, {"scan_id", "RUN1"}});
    rig.send(collect);
    rig.send(Map{{"type", "stop_force"}, {"scan_id", "RUN1"}, {"scan_type", "step"}});
    rig.send(message("detector_scan_stop", "RUN1", 2));
    // The DEALER keeps its order, so once the stop is stored the two unstored kinds sent before it
    // were already handled. That makes the DBSIZE check below meaningful.
    ASSERT_TRUE(rig.probe.wait_for_length("RUN1", 3)) << rig.err();

    EXPECT_EQ(rig.probe.list("RUN1"), (std::vector<std::string>{start, kel::encode_string(collect),
                                                                 kel::encode_string(message("detector_scan_stop", "RUN1", 2))}));
    EXPECT_EQ(rig.probe.list("id_list"), std::vector<std::string>{"RUN1"});
    EXPECT_EQ(rig.probe.command({"HLEN", "id_origin"}).integer, 1) << "the scan's origin";
    const std::string stop = kel::encode_string(message("detector_scan_stop", "RUN1", 2));
    // id_sizes holds one size entry per stored record, in order. The start's entry uses its raw
    // byte length, not a re-encoded one.
    EXPECT_EQ(rig.probe.command({"GET", "id_sizes:RUN1"}).text,
              kel::spool_size_entry(start.size()) + kel::spool_size_entry(kel::encode_string(collect).size()) +
                  kel::spool_size_entry(stop.size()))
        << "the sizes of its records";
    // The four keys are RUN1, id_list, id_origin and id_sizes:RUN1.
    EXPECT_EQ(rig.probe.command({"DBSIZE"}).integer, 4) << "nothing else is stored";
}

// A scan's origin is written with the first start stored under its key and
// kept by later starts of it (a new run appended to the same list), so that a
// replay of the list goes on beside them; another scan gets an origin of its
// own.
TEST(SpoolNodeStore, AScansOriginIsWrittenWithItsFirstStartAndKeptByLaterOnes) {
    SpoolRig rig;
    rig.start();
    rig.send(message("detector_scan_start", "RUN1", 0));
    // The origin is read only after the first start is stored, since it is written with that
    // start.
    ASSERT_TRUE(rig.probe.wait_for_length("RUN1", 1)) << rig.err();
    const std::string first = rig.probe.command({"HGET", "id_origin", "RUN1"}).text;
    EXPECT_FALSE(first.empty());
    rig.send(message("detector_scan_stop", "RUN1", 1));
    rig.send(message("detector_scan_start", "RUN1", 2));
    rig.send(message("detector_scan_start", "RUN2", 0));
    // RUN2's start went out last on the same connection, so once it is stored all three RUN1
    // records are too.
    ASSERT_TRUE(rig.probe.wait_for_length("RUN2", 1)) << rig.err();
    EXPECT_EQ(rig.probe.length("RUN1"), 3);
    EXPECT_EQ(rig.probe.command({"HGET", "id_origin", "RUN1"}).text, first);
    const std::string other = rig.probe.command({"HGET", "id_origin", "RUN2"}).text;
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, first);
}

TEST(SpoolNodeReplay, EachOutputGetsTheWholeScanWithEachRequestsTargetsInTheFirstRecordOnly) {
    Sink a, b;
    SpoolRig rig;
    rig.start({a.address(), b.address()});
    std::vector<Value> scan = {message("detector_scan_start", "RUN2", 0), message("detector_scan_collect", "RUN2", 1),
                               message("detector_scan_collect", "RUN2", 2), message("detector_scan_stop", "RUN2", 3)};
    scan[1]["img"] = kel::NdArray::from(std::vector<std::uint16_t>(12, 7), {3, 4});
    for (const Value& m : scan) rig.send(m);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN2", 4)) << rig.err();
    const std::vector<std::string> stored = rig.probe.list("RUN2");

    struct Request {
        Value dir, file;
    };
    // The second request passes a null dir and a list as filename. Each output gets these targets
    // exactly as given, so they need not be text.
    for (const Request& r : {Request{"/data/one", "one.h5"}, Request{Value(), Value(List{1, "x"})}}) {
        SCOPED_TRACE(kel::repr(r.file));
        rig.replay("RUN2", r.dir, r.file);
        // Each request sends all four records to both sinks.
        for (Sink* sink : {&a, &b}) {
            EXPECT_EQ(sink->records(4), with_targets(scan, r.dir, r.file)) << rig.err();
        }
    }
    EXPECT_EQ(rig.probe.list("RUN2"), stored) << "Redis keeps the scan as received";
    EXPECT_EQ(rig.probe.list("id_list"), std::vector<std::string>{"RUN2"});
    // After both requests, a 200 ms wait on one sink finds no further frame.
    EXPECT_FALSE(a.frame(200ms).has_value()) << "each request replays the scan once";
}

TEST(SpoolNodeReplay, AStartArrivingTwiceIsListedTwiceAndEverythingIsReplayed) {
    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    std::vector<Value> scan = {message("detector_scan_start", "RUN3", 0), message("detector_scan_collect", "RUN3", 1),
                               message("detector_scan_start", "RUN3", 2), message("detector_scan_collect", "RUN3", 3),
                               message("detector_scan_stop", "RUN3", 4)};
    for (const Value& m : scan) rig.send(m);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN3", 5)) << rig.err();
    // id_list gains an entry for each stored start, so a second start of the same id is listed
    // twice.
    EXPECT_EQ(rig.probe.list("id_list"), (std::vector<std::string>{"RUN3", "RUN3"}));
    rig.replay("RUN3", "/d", "f");
    EXPECT_EQ(out.records(5), with_targets(scan, "/d", "f"));
}

TEST(SpoolNodeReplay, FilteredOutputsGetTheirScanTypesOnlyAndSkipRecordsWithoutOne) {
    Sink fly, all;
    SpoolRig rig;
    // The text after the address, ":['fly']", limits that output to records whose scan_type is
    // fly.
    rig.start({fly.address() + ":['fly']", all.address()});
    std::vector<Value> scan = {message("detector_scan_start", "RUN4", 0, "fly"),
                               message("detector_scan_collect", "RUN4", 1, "step"),
                               message("detector_scan_collect", "RUN4", 2, nullptr),
                               message("detector_scan_collect", "RUN4", 3, "fly"),
                               message("detector_scan_stop", "RUN4", 4, "fly")};
    for (const Value& m : scan) rig.send(m);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN4", 5)) << rig.err();
    rig.replay("RUN4", "/d", "f");
    std::vector<Value> sent = with_targets(scan, "/d", "f");
    // The fly output gets records 0, 3 and 4. The step collect and the one without a scan_type are
    // left out, and only the latter is counted in the log line.
    EXPECT_EQ(fly.records(3), (std::vector<Value>{sent[0], sent[3], sent[4]})) << rig.err();
    EXPECT_EQ(all.records(5), sent);
    EXPECT_TRUE(rig.wait_for_log("1 records without 'scan_type' not sent to the filtered output tcp://" +
                                 fly.address()))
        << rig.err();
}

TEST(SpoolNodeReplay, ANodeWithoutOutputsStoresAndSendsNothing) {
    SpoolRig rig;
    rig.start();
    rig.send(message("detector_scan_start", "RUN5", 0));
    rig.send(message("detector_scan_stop", "RUN5", 1));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN5", 2)) << rig.err();
    rig.replay("RUN5", "/d", "f");
    // The node still logs the replay with its record count when it has no outputs to send to.
    EXPECT_TRUE(rig.wait_for_log("spoolNode: replayed scan RUN5 (2 records) to 0 outputs")) << rig.err();
}

TEST(SpoolNodeReplay, AnUnknownScanIsWarnedAboutAndAScanStartedLateGetsTheTargetsInItsFirstCollect) {
    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    rig.replay("RUN404", "/d", "f");
    EXPECT_TRUE(rig.wait_for_log("WARNING root: spoolNode: kel_spool_to_file: no stored scan RUN404, nothing sent"))
        << rig.err();
    // RUN6 has no start, so with_targets puts the targets on the first collect, as the node does.
    std::vector<Value> scan = {message("detector_scan_collect", "RUN6", 5), message("detector_scan_stop", "RUN6", 6)};
    for (const Value& m : scan) rig.send(m);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN6", 2)) << rig.err();
    rig.replay("RUN6", "/d", "f");
    EXPECT_EQ(out.records(2), with_targets(scan, "/d", "f"));
    // Only starts are listed in id_list, so a scan without a start leaves it empty.
    EXPECT_EQ(rig.probe.length("id_list"), 0);
}

TEST(SpoolNodeReplay, TheRequestGoesToTheConfiguredNodeUnlessBothIpAndPortAreGiven) {
    Sink out;
    SpoolRig rig;
    // The node listens on the port the test process's own settings name, so requests falling back
    // to the configured node reach it.
    rig.start({out.address()}, {"--log-level", "INFO"}, configured_node_port());
    std::vector<Value> scan = {message("detector_scan_start", "RUN7", 0), message("detector_scan_stop", "RUN7", 1)};
    for (const Value& m : scan) rig.send(m);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN7", 2)) << rig.err();

    struct Case {
        const char* name;
        Value ip, port;
    };
    // Only "both given" names an address explicitly, and that is the rig's own port. An ip without
    // a port, a port of 0, or an empty or null ip each fall back to the configured node.
    const std::vector<Case> cases = {
        {"ip without port", "127.0.0.1", Value()},
        {"port 0", "127.0.0.1", 0},
        {"empty ip", "", 1},
        {"no ip", Value(), 1},
        {"both given", "127.0.0.1", rig.port},
        {"neither", Value(), Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is sent as the dir, so each case's records are told apart by their
        // targets.
        kel::kel_spool_to_file("RUN7", c.name, "f", c.ip, c.port);
        EXPECT_EQ(out.records(2), with_targets(scan, c.name, "f")) << rig.err();
    }
}

TEST(SpoolNodeStore, TheSettingsNameTheRedisServerAndDatabaseWithDefaultsForWhatIsMissing) {
    SpoolRig rig("", 2);
    rig.start();
    rig.send(message("detector_scan_start", "RUN8", 0));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN8", 1)) << rig.err();
    // The rig's settings chose database 2, so database 0 of the same server stays empty.
    EXPECT_EQ(kel_test::RedisProbe(rig.redis.port(), 0).command({"DBSIZE"}).integer, 0);

    // No buffer section: the node names localhost:6379/0 and contacts nothing until a message comes.
    kel_test::TempDir bare_home;
    kel_test::write_file(bare_home / ".kel" / "kel_settings.yaml", "gui:\n  ip: 127.0.0.1\n");
    const std::string port = std::to_string(kel_test::free_port());
    kel_test::ChildProcess node(kel_test::bin("spoolNode"), {"--log-level", "INFO", "-i", "127.0.0.1", "-p", port},
                                {{"HOME", bare_home.str()}});
    const std::string line = "INFO root: spoolNode: input tcp://127.0.0.1:" + port + ", 0 outputs, Redis localhost:6379/0";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls stderr every 10 ms for up to 20 s, as wait_for_log does for the rig's node.
    while (node.err().find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(node.err().find(line), std::string::npos) << node.err();
}

TEST(SpoolNodeStore, RecordsOfAReplacedScanOrOfARunOverAGivenUpConnectionAreNotStored) {
    // A message from the first sender or from a second one (a sender that
    // gave the node up and made its socket anew), and whether it is stored.
    struct Step {
        int peer;
        Value message;
        bool stored = true;
        // Dropped records cannot be awaited by list length. The warning is awaited instead after
        // the last dropped one, before the other connection sends again.
        bool told = false;  // the WARNING is written once it is handled: awaited before the next is sent
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> id_list;
        std::string warning;
    };
    const std::vector<Row> table = {
        {"a newer scan",
         {{0, message("detector_scan_start", "R1", 0)}, {0, message("detector_scan_collect", "R1", 1)},
          {0, message("detector_scan_start", "R2", 0)},
          // what a sender that gave the node up still had on its way, among the newer scan's records
          {0, message("detector_scan_collect", "R1", 2), false}, {0, message("detector_scan_collect", "R2", 1)},
          {0, message("detector_scan_stop", "R1", 3), false}, {0, message("detector_scan_stop", "R2", 2)},
          {0, message("detector_scan_start", "R1", 9)}},  // the id started again: stored again
         {"R1", "R2", "R1"},
         "scan \"R1\" was replaced by the start of scan \"R2\": 2 records of it that came after were dropped, none "
         "mixed into a newer scan"},
        {"the same scan run again over a new connection",
         {{0, message("detector_scan_start", "R1", 0)}, {0, message("detector_scan_collect", "R1", 1)},
          {1, message("detector_scan_start", "R1", 10)},
          // what the given-up connection still held, after the new run's start
          {0, message("detector_scan_collect", "R1", 2), false}, {0, message("detector_scan_stop", "R1", 3), false, true},
          {1, message("detector_scan_collect", "R1", 11)}, {1, message("detector_scan_stop", "R1", 12)}},
         {"R1", "R1"},
         "scan \"R1\" was replaced by a new run of it (a start over another connection): 2 records of it that came "
         "after were dropped, none mixed into the new run"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        SpoolRig rig;
        rig.start();
        // A second DEALER to the same node makes a connection of its own, like a sender that gave
        // the node up and reconnected.
        kel::Worker again(kel::DEALER, "127.0.0.1", rig.port);
        kel::Worker* peers[2] = {rig.dealer.get(), &again};
        std::map<std::string, std::vector<std::string>> expected;
        for (const Step& step : row.steps) {
            peers[step.peer]->send_dumps(step.message);
            if (step.told) {
                ASSERT_TRUE(rig.wait_for_log(row.warning)) << rig.err();
            }
            if (!step.stored) continue;
            // stored before the next is sent: the two connections' order is the test's
            std::vector<std::string>& list = expected[step.message.get("scan_id").as_text()];
            list.push_back(kel::encode_string(step.message));
            ASSERT_TRUE(rig.probe.wait_for_length(step.message.get("scan_id").as_text(), list.size())) << rig.err();
        }
        ASSERT_TRUE(rig.wait_for_log(row.warning)) << rig.err();
        // The warning appears exactly once, though it covers two dropped records.
        EXPECT_EQ(kel_test::occurrences(rig.err(), row.warning), 1u) << rig.err();
        for (const auto& [scan, list] : expected) EXPECT_EQ(rig.probe.list(scan), list) << scan;
        EXPECT_EQ(rig.probe.list("id_list"), row.id_list);
    }
}

// A replay of small records, then one of large records, to the same output:
// the output's queue grew for the small ones (thousands of records), and the
// large ones go out all the same, each replay whole and in order, the queue
// holding no more than a window of them.
TEST(SpoolNodeReplay, AReplayOfLargeRecordsAfterOneOfSmallRecordsArrivesWhole) {
    kel_test::ConsumerPeer consumer({});
    SpoolRig rig;
    rig.start({"127.0.0.1:" + std::to_string(consumer.port())});
    struct Scan {
        const char* id;
        int records;
        std::size_t pad;
    };
    // SMALL sends 6000 records with a 16-byte pad. LARGE sends 40 records with a 1 << 20
    // (1,048,576) byte pad, about 40 MiB in all.
    const Scan scans[] = {{"SMALL", 6000, 16}, {"LARGE", 40, 1 << 20}};
    for (const Scan& scan : scans) {
        for (int i = 0; i < scan.records; ++i) {
            Value m = message(i == 0 ? "detector_scan_start" : "detector_scan_collect", scan.id, i);
            m["pad"] = kel::Bytes(std::string(scan.pad, 'x'));
            rig.send(m);
        }
        ASSERT_TRUE(rig.probe.wait_for_length(scan.id, scan.records, 60s)) << rig.err();
    }
    std::size_t expected = 0;
    for (const Scan& scan : scans) {
        rig.replay(scan.id, "/d", "f");
        expected += static_cast<std::size_t>(scan.records);
        // expected is cumulative: 6000 after the first replay, then 6040 after the second, since
        // the consumer keeps everything it took.
        ASSERT_TRUE(consumer.wait_taken(expected, 60s))
            << consumer.taken().size() << " of " << expected << " records arrived\n" << rig.err();
    }
    const auto taken = consumer.taken();
    std::size_t at = 0;
    for (const Scan& scan : scans) {
        for (int i = 0; i < scan.records; ++i, ++at) {
            // Records must arrive as all of SMALL in order, then all of LARGE. The scan id is
            // compared in its repr form.
            ASSERT_EQ(taken[at].scan, kel::repr(Value(scan.id))) << at;
            ASSERT_EQ(taken[at].n, i) << at;
        }
    }
    // The replays must complete without the node writing any ERROR line.
    EXPECT_EQ(rig.err().find("ERROR"), std::string::npos) << rig.err();
}
