// The buffer node beside a Redis server that stops or restarts, outputs that
// take nothing or have no consumer, and messages it cannot handle.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/paced_relay.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/time_factor.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::List;
using kel::Map;
using kel::Value;
using namespace std::chrono_literals;

namespace {

// Sends a scan of `records` collects, each padded with `pad` bytes, and waits
// until the node has stored it.
bool store_scan(SpoolRig& rig, const std::string& id, int records, std::size_t pad) {
    const std::string padding(pad, 'x');
    for (int i = 0; i < records; ++i) {
        Value m = message("detector_scan_collect", id, i);
        m["pad"] = padding;
        rig.send(m);
    }
    return rig.probe.wait_for_length(id, records, 60s);
}

}  // namespace

TEST(SpoolNodeFaults, AStoppedRedisIsReportedAndTheNodeStoresAgainOnceItIsBack) {
    SpoolRig rig;
    rig.start();
    rig.send(message("detector_scan_start", "RUN1", 0));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN1", 1)) << rig.err();

    rig.redis.stop();
    rig.send(message("detector_scan_collect", "RUN1", 1));
    const std::string failure = "ERROR root: spoolNode: detector_scan_collect of scan RUN1 not stored: Redis 127.0.0.1:" +
                                std::to_string(rig.redis.port()) + "/0: RPUSH RUN1: cannot connect";
    ASSERT_TRUE(rig.wait_for_log(failure)) << rig.err();
    EXPECT_TRUE(rig.alive());

    rig.redis.restart();  // empty: nothing was saved
    rig.send(message("detector_scan_collect", "RUN1", 2));
    rig.send(message("detector_scan_stop", "RUN1", 3));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN1", 2)) << rig.err();
    EXPECT_EQ(rig.probe.list("RUN1"), (std::vector<std::string>{
                                          kel::encode_string(message("detector_scan_collect", "RUN1", 2)),
                                          kel::encode_string(message("detector_scan_stop", "RUN1", 3))}));
    EXPECT_TRUE(rig.wait_for_log("WARNING root: spoolNode: Redis answers again; 1 record was not stored while it failed"))
        << rig.err();
}

TEST(SpoolNodeFaults, RecordsLostInARedisOutageAreCountedBesideTheScanAndItsReplayWarnsOfThem) {
    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    rig.send(message("detector_scan_start", "RUN7", 0));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN7", 1)) << rig.err();

    rig.redis.stop();
    rig.send(message("detector_scan_collect", "RUN7", 1));
    rig.send(message("detector_scan_start", "RUN8", 0));  // another scan, lost whole
    rig.send(message("detector_scan_collect", "RUN7", 2));
    // Messages from one sender are handled in order: once the node has logged
    // this one, the three before it have failed.
    rig.send_frame("\xff marks the end of the outage");
    ASSERT_TRUE(rig.wait_for_log("undecodable message of")) << rig.err();

    rig.redis.restart();  // empty: what was stored before is gone with the old server
    const Value collect = message("detector_scan_collect", "RUN7", 3), stop = message("detector_scan_stop", "RUN7", 4);
    rig.send(collect);
    rig.send(stop);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN7", 2)) << rig.err();
    EXPECT_EQ(rig.probe.list("RUN7"), (std::vector<std::string>{kel::encode_string(collect), kel::encode_string(stop)}))
        << "what is stored stays as it is";
    EXPECT_EQ(rig.probe.command({"HGET", "id_unstored", "RUN7"}).text, "2");
    EXPECT_EQ(rig.probe.command({"HGET", "id_unstored", "RUN8"}).text, "1");

    rig.replay("RUN7", "/d", "f");
    std::vector<Value> sent = out.records(2);
    ASSERT_EQ(sent.size(), 2u) << rig.err();
    EXPECT_EQ(sent[1], stop);
    EXPECT_TRUE(rig.wait_for_log("WARNING root: spoolNode: kel_spool_to_file: scan RUN7 is incomplete: 2 records were "
                                 "not stored while Redis failed; the replay sends the 2 records stored"))
        << rig.err();
    rig.replay("RUN8", "/d", "f");
    EXPECT_TRUE(rig.wait_for_log("scan RUN8 is incomplete: 1 record was not stored while Redis failed; the replay "
                                 "sends the 0 records stored"))
        << rig.err();
    EXPECT_TRUE(rig.alive());
}

// Redis frozen (SIGSTOP) past the command time-out: the record sent then is
// run once the server goes on, the one after it is never sent (the new
// connection's database selection is not answered). The scan's count of
// missing records says one, not two.
TEST(SpoolNodeFaults, ARecordStoredAfterALateAnswerIsNotCountedAsMissing) {
    // Long enough that a busy machine's Redis answers in time while it runs.
    SpoolRig rig("  commandTimeoutMs: " + kel_test::scaled_ms(2000ms) + "\n");
    rig.start();
    const Value start = message("detector_scan_start", "RUN10", 0), late = message("detector_scan_collect", "RUN10", 1);
    rig.send(start);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN10", 1)) << rig.err();
    ASSERT_TRUE(rig.probe.wait_for_answers_out()) << "the start's answer has left the server";

    rig.redis.pause();
    rig.send(late);
    ASSERT_TRUE(rig.wait_for_log("RPUSH RUN10: sent, but no answer (it may have been applied)")) << rig.err();
    rig.send(message("detector_scan_collect", "RUN10", 2));  // lost: not sent
    rig.send_frame("\xff marks the end of the freeze");
    ASSERT_TRUE(rig.wait_for_log("undecodable message of")) << rig.err();
    rig.redis.resume();
    ASSERT_TRUE(rig.probe.wait_for_sole_client()) << "the commands sent before the freeze have been run";

    const Value collect = message("detector_scan_collect", "RUN10", 3), stop = message("detector_scan_stop", "RUN10", 4);
    rig.send(collect);
    rig.send(stop);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN10", 4)) << rig.err();
    EXPECT_EQ(rig.probe.list("RUN10"), (std::vector<std::string>{kel::encode_string(start), kel::encode_string(late),
                                                                   kel::encode_string(collect), kel::encode_string(stop)}));
    EXPECT_EQ(rig.probe.command({"HGET", "id_unstored", "RUN10"}).text, "1");
    EXPECT_TRUE(rig.wait_for_log("WARNING root: spoolNode: Redis answers again; 1 record was not stored while it failed; "
                                 "1 record sent without an answer may have been stored"))
        << rig.err();
}

TEST(SpoolNodeFaults, ARestartedRedisGetsEachLaterRecordExactlyOnce) {
    SpoolRig rig;
    rig.start();
    rig.send(message("detector_scan_start", "RUN2", 0));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN2", 1)) << rig.err();
    rig.redis.restart();  // the node's connection ends under it
    std::vector<std::string> later;
    for (int i = 1; i <= 3; ++i) {
        Value m = message(i < 3 ? "detector_scan_collect" : "detector_scan_stop", "RUN2", i);
        rig.send(m);
        later.push_back(kel::encode_string(m));
    }
    ASSERT_TRUE(rig.probe.wait_for_length("RUN2", 3)) << rig.err();
    EXPECT_EQ(rig.probe.list("RUN2"), later);
    EXPECT_EQ(rig.err().find("not stored"), std::string::npos) << rig.err();
}

TEST(SpoolNodeFaults, MalformedMessagesMidScanAreLoggedAndNothingOfThemIsStoredOrSent) {
    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    const Value start = message("detector_scan_start", "RUN3", 0);
    rig.send(start);
    rig.send_frame("\xff not an encoded record");
    rig.send(Value(List{1, 2}));
    rig.send(Map{{"scan_id", "RUN3"}});
    rig.send(Map{{"type", 12}, {"scan_id", "RUN3"}});
    rig.send(Map{{"type", "detector_scan_collect"}, {"n", 1}});
    rig.send(Map{{"type", "detector_scan_collect"}, {"scan_id", 1.5}});
    rig.send(Map{{"type", "detector_scan_start"}, {"scan_id", "id_list"}});
    rig.send(Map{{"type", "kel_spool_to_file"}, {"scan_id", "RUN3"}, {"filepath_store_dir", "/d"}});
    rig.dealer->send(std::string_view("extra frame"), ZMQ_SNDMORE);
    rig.send(message("detector_scan_collect", "RUN3", 9));  // goes with the frame before it
    const Value collect = message("detector_scan_collect", "RUN3", 1), stop = message("detector_scan_stop", "RUN3", 2);
    rig.send(collect);
    rig.send(stop);
    ASSERT_TRUE(rig.probe.wait_for_length("RUN3", 3)) << rig.err();

    EXPECT_EQ(rig.probe.list("RUN3"),
              (std::vector<std::string>{kel::encode_string(start), kel::encode_string(collect), kel::encode_string(stop)}));
    EXPECT_EQ(rig.probe.list("id_list"), std::vector<std::string>{"RUN3"});
    EXPECT_EQ(rig.probe.command({"DBSIZE"}).integer, 4) << "the scan, its record sizes, id_list and id_origin";
    const std::string err = rig.err();
    for (const char* line : {"ERROR root: spoolNode: undecodable message of 23 bytes ignored",
                             "ERROR root: spoolNode: message ignored: a list, not a record",
                             "ERROR root: spoolNode: message ignored: its 'type' is missing",
                             "ERROR root: spoolNode: message ignored: its 'type' is not a text: 12",
                             "ERROR root: spoolNode: detector_scan_collect ignored, nothing stored: no 'scan_id'",
                             "ERROR root: spoolNode: detector_scan_collect ignored, nothing stored: scan id 1.5",
                             "ERROR root: spoolNode: detector_scan_start ignored, nothing stored: scan id \"id_list\"",
                             "ERROR root: spoolNode: kel_spool_to_file ignored, nothing sent: no 'filepath_store_filename'",
                             "ERROR root: spoolNode: message of 3 frames ignored"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    rig.replay("RUN3", "/d", "f");
    EXPECT_EQ(out.records(1).front().at("n"), Value(0)) << "the first record out is the scan's start: nothing was sent before";
    EXPECT_TRUE(rig.alive());
}

TEST(SpoolNodeFaults, AStoredRecordThatDoesNotDecodeStopsTheReplayBeforeAnythingIsSent) {
    Sink step, all;
    SpoolRig rig;
    rig.start({step.address() + ":['step']", all.address()});
    for (int i = 0; i < 3; ++i) rig.send(message("detector_scan_collect", "RUN5", i));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN5", 3)) << rig.err();
    // written from outside the node, behind good records: a map whose second entry breaks off
    const std::string broken("\xa2\x69scan_type\x64step\x61", 17);
    rig.probe.command({"RPUSH", "RUN5", broken});
    rig.send(message("detector_scan_stop", "RUN5", 4));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN5", 5)) << rig.err();
    rig.replay("RUN5", "/d", "f");
    EXPECT_TRUE(rig.wait_for_log("ERROR root: spoolNode: kel_spool_to_file failed: record 3 of scan RUN5 does not decode"))
        << rig.err();

    rig.send(message("detector_scan_start", "RUN6", 7));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN6", 1)) << rig.err();
    rig.replay("RUN6", "/d", "f");
    for (Sink* out : {&step, &all}) {
        EXPECT_EQ(out->records(1).front().at("n"), Value(7)) << "nothing of the broken scan went out before\n"
                                                             << rig.err();
    }
    EXPECT_EQ(rig.probe.length("RUN5"), 5) << "the stored scan is left as it is";
}

// The scan is read in windows while it is sent: a broken record past the
// first window ends the replay there. The first output has got the records
// before that window, the second nothing; the node goes on.
TEST(SpoolNodeFaults, AStoredRecordThatDoesNotDecodeFurtherOnEndsTheReplayThere) {
    Sink first, second;
    SpoolRig rig;
    rig.start({first.address(), second.address()});
    // More than the first window holds, which the output's consumer takes
    // in while the test awaits the lines.
    constexpr std::size_t pad = 256 << 10;
    const int good = static_cast<int>(kel::ScanWindows::kWindowBytes / pad) + 16;
    ASSERT_TRUE(store_scan(rig, "RUN5", good, pad)) << rig.err();
    rig.probe.command({"RPUSH", "RUN5", std::string("\xa2\x69scan_type\x64step\x61", 17)});
    rig.replay("RUN5", "/d", "f");
    ASSERT_TRUE(rig.wait_for_log("ERROR root: spoolNode: replay of scan RUN5 to tcp://" + first.address() +
                                 " stopped at record "))
        << rig.err();
    EXPECT_TRUE(rig.wait_for_log("the rest not sent: record " + std::to_string(good) + " of scan RUN5 does not decode"))
        << rig.err();
    EXPECT_TRUE(rig.wait_for_log("ERROR root: spoolNode: replay of scan RUN5 to tcp://" + second.address() +
                                 " not made: the scan could not be read"))
        << rig.err();

    rig.send(message("detector_scan_start", "RUN6", 100));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN6", 1)) << rig.err();
    rig.replay("RUN6", "/d", "f");
    const std::string err = rig.err();
    const std::string at = "stopped at record ";
    const int sent = std::stoi(err.substr(err.find(at) + at.size()));
    EXPECT_GT(sent, 0) << err;
    const std::vector<Value> got = first.records(static_cast<std::size_t>(sent) + 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(sent) + 1) << err;
    for (int i = 0; i < sent; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].at("n"), Value(i));
    EXPECT_EQ(got.back().at("n"), Value(100)) << "nothing of RUN5 after the window that could not be read";
    EXPECT_EQ(second.records(1).front().at("n"), Value(100)) << "nothing of RUN5 went to the second output";
}

// Redis restarts (empty) while a paused consumer holds a replay mid-scan: the
// next window finds the scan shorter than counted, and the replay ends there
// with one ERROR instead of passing for whole; the consumer gets every record
// read before, in order.
TEST(SpoolNodeFaults, AScanThatShrinksUnderAReplayEndsItThere) {
    kel_test::ConsumerPeer sink({.stop_after = 20, .rcvbuf = 65536});
    SpoolRig rig;
    rig.env["KEL_PEER_WAIT_MS"] = "300";
    rig.start({"127.0.0.1:" + std::to_string(sink.port())});
    const int records = 1500;  // 32 KiB each: far more than the connection holds
    ASSERT_TRUE(store_scan(rig, "RUN7", records, 32 * 1024)) << rig.err();
    rig.replay("RUN7", "/d", "f");
    ASSERT_TRUE(sink.wait_stopped(60s)) << rig.err();
    // The replay waits for the consumer (its WARNING): no window is being read.
    ASSERT_TRUE(rig.wait_for_log("records not yet sent", 60s)) << rig.err();
    rig.redis.restart();  // empty
    sink.resume();
    const std::string head = "ERROR root: spoolNode: replay of scan RUN7 to tcp://127.0.0.1:" +
                             std::to_string(sink.port()) + " stopped at record ";
    ASSERT_TRUE(rig.wait_for_log(head, 60s)) << rig.err();
    EXPECT_TRUE(rig.wait_for_log("EVAL RUN7: the scan holds fewer records than the 1500 counted when its reading "
                                 "began"))
        << rig.err();
    const std::string err = rig.err();
    const int sent = std::stoi(err.substr(err.find(head) + head.size()));
    EXPECT_LT(sent, records) << err;
    ASSERT_TRUE(sink.wait_until([&](const auto& r) { return static_cast<int>(r.size()) >= sent; }, 60s)) << err;
    const auto got = sink.records();
    for (int i = 0; i < sent; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].get("n"), Value(i));
    EXPECT_TRUE(rig.alive());
}

// Redis restarts (empty) while a paused consumer holds a replay mid-scan, and
// the scan's key is filled anew, longer than the replay counted: by a new
// scan that the node stores under the same id (its start byte for byte the
// old one's), or by pushes from outside. The next window is not the scan's
// list: the replay ends there with one ERROR, and no record of the new list
// goes out.
TEST(SpoolNodeFaults, AScanWhoseListIsFilledAnewUnderAReplayEndsItBeforeAForeignRecordGoesOut) {
    struct Case {
        const char* name;
        bool through_the_node;
    };
    const Case cases[] = {{"a new scan stored by the node under the same id", true},
                          {"the list pushed anew from outside", false}};
    const int records = 1500;  // 32 KiB each: far more than the connection holds
    const std::string padding(32 * 1024, 'x');
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        kel_test::ConsumerPeer sink({.stop_after = 20, .rcvbuf = 65536});
        SpoolRig rig;
        rig.env["KEL_PEER_WAIT_MS"] = "300";
        rig.start({"127.0.0.1:" + std::to_string(sink.port())});
        auto scan_record = [&](int i, bool renewed) {
            Value m = message(i == 0 ? "detector_scan_start" : "detector_scan_collect", "RUN7", i);
            m["pad"] = padding;
            if (renewed && i > 0) m["renewed"] = true;
            return m;
        };
        for (int i = 0; i < records; ++i) rig.send(scan_record(i, false));
        ASSERT_TRUE(rig.probe.wait_for_length("RUN7", records, 60s)) << rig.err();
        rig.replay("RUN7", "/d", "f");
        ASSERT_TRUE(sink.wait_stopped(60s)) << rig.err();
        ASSERT_TRUE(rig.wait_for_log("records not yet sent", 60s)) << rig.err();
        rig.redis.restart();  // empty
        for (int i = 0; i < records + 100; ++i) {
            if (row.through_the_node) rig.send(scan_record(i, true));
            else rig.probe.command({"RPUSH", "RUN7", kel::encode_string(scan_record(i, true))});
        }
        ASSERT_TRUE(rig.probe.wait_for_length("RUN7", records + 100, 60s)) << rig.err();
        sink.resume();
        const std::string head = "ERROR root: spoolNode: replay of scan RUN7 to tcp://127.0.0.1:" +
                                 std::to_string(sink.port()) + " stopped at record ";
        ASSERT_TRUE(rig.wait_for_log(head, 60s)) << rig.err();
        EXPECT_TRUE(rig.wait_for_log("the scan's list is not the one its reading began with")) << rig.err();
        const std::string err = rig.err();
        const int sent = std::stoi(err.substr(err.find(head) + head.size()));
        EXPECT_LT(sent, records) << err;
        ASSERT_TRUE(sink.wait_until([&](const auto& r) { return static_cast<int>(r.size()) >= sent; }, 60s)) << err;
        // The replay had handed over every record before the one it stopped at.
        const auto got = sink.records();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].get("n"), Value(static_cast<int>(i)));
            EXPECT_TRUE(got[i].get("renewed").is_null()) << "record " << i << " is of the new list";
        }
        EXPECT_TRUE(rig.alive());
    }
}

TEST(SpoolNodeFaults, AnOutputWithNoConsumerIsGivenUpAfterTheWaitAndTheOthersStillGetTheScan) {
    Sink out;
    SpoolRig rig;
    rig.env["KEL_PEER_WAIT_MS"] = "300";
    const int nobody = kel_test::free_port();
    rig.start({"127.0.0.1:" + std::to_string(nobody), out.address()});
    const int records = 1200;  // more than an output queues for an absent peer
    for (int i = 0; i < records; ++i) rig.send(message("detector_scan_collect", "RUN4", i));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN4", records)) << rig.err();
    rig.replay("RUN4", "/d", "f");
    std::vector<Value> got = out.records(records);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(records)) << rig.err();
    EXPECT_EQ(got.back().at("n"), Value(records - 1));
    EXPECT_TRUE(rig.wait_for_log("ERROR root: spoolNode: output tcp://127.0.0.1:" + std::to_string(nobody) +
                                 " had no connection for 300 ms; given up for replay of scan RUN4: "))
        << rig.err();
    rig.send(message("detector_scan_stop", "RUN4", records));
    EXPECT_TRUE(rig.probe.wait_for_length("RUN4", records + 1)) << "the node goes on storing";
}

// Redis behind a slow link that answers all along: the replay's reads take
// two command time-outs and more, on any machine. Both outputs get every record, in order, the first with the
// targets; the second output's pass reads the scan again from its start.
TEST(SpoolNodeFaults, AReplayWhoseTransferOutlastsTheCommandTimeOutArrivesWhole) {
    const auto timeout = kel_test::scaled(1000ms);
    constexpr std::size_t piece = 64 << 10;
    constexpr auto gap = 50ms;
    Sink first, second;
    SpoolRig rig("  commandTimeoutMs: " + std::to_string(timeout.count()) + "\n");
    kel_test::PacedRelay link(rig.redis.port(), piece, gap);
    rig.redis_at(link.port());
    rig.start({first.address(), second.address()});
    // Records of about 1 KiB, two time-outs' worth of the link's pace and more.
    const int records = static_cast<int>((2 * timeout / gap + 1) * piece / 1024) + 1;
    ASSERT_TRUE(store_scan(rig, "RUN3", records, 1000)) << rig.err();
    rig.replay("RUN3", "/d", "f");
    for (Sink* out : {&first, &second}) {
        const std::vector<Value> got = out->records(static_cast<std::size_t>(records), 120s);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(records)) << rig.err();
        for (int i = 0; i < records; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)].at("n"), Value(i)) << i;
        EXPECT_EQ(got.front().at("filepath_store_dir"), Value("/d"));
        EXPECT_FALSE(got.back().contains("filepath_store_dir"));
    }
    EXPECT_EQ(rig.err().find("ERROR"), std::string::npos) << rig.err();
}

// The consumer of a replay is paused (SIGSTOP) for many peer waits: it has a
// live connection, so the replay holds and it gets every record once it
// reads again, while the node goes on storing what it receives; SIGTERM
// while it is paused ends the node, naming it; a consumer that reads again
// within the exit's bound gets what the replay had handed over, and the
// ERROR counts exactly the rest.
enum class AfterPause { resume, sigterm, sigterm_then_resume };
struct PausedCase {
    const char* name;
    AfterPause after;
};
void PrintTo(const PausedCase& c, std::ostream* os) { *os << c.name; }

class PausedReplayConsumer : public ::testing::TestWithParam<PausedCase> {};

TEST_P(PausedReplayConsumer, HoldsTheReplay) {
    const int port = kel_test::free_port();
    kel_test::ConsumerPeer sink({.rcvbuf = 65536}, port);
    SpoolRig rig;
    rig.env["KEL_PEER_WAIT_MS"] = "300";
    if (GetParam().after == AfterPause::sigterm_then_resume) rig.env["KEL_EXIT_FLUSH_MS"] = kel_test::scaled_ms(60s);
    rig.start({"127.0.0.1:" + std::to_string(port)});
    const int records = 1500;  // 32 KiB each: far more than the connection holds
    ASSERT_TRUE(store_scan(rig, "RUN7", records, 32 * 1024)) << rig.err();
    sink.pause();
    rig.replay("RUN7", "/d", "f");
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(rig.wait_for_log("WARNING", 60s)) << rig.err();
    // Storing goes on while the replay is held: a whole scan stored meanwhile.
    const int later = 50;
    for (int i = 0; i < later; ++i) rig.send(message(i == 0 ? "detector_scan_start" : "detector_scan_collect", "RUN9", i));
    EXPECT_TRUE(rig.probe.wait_for_length("RUN9", later)) << "storing waits for the replay\n" << rig.err();
    std::this_thread::sleep_for(2s);  // paused for many waits
    if (GetParam().after == AfterPause::resume) {
        sink.resume();
        ASSERT_TRUE(sink.wait_until([&](const auto& r) { return r.size() >= records; }, 120s)) << rig.err();
        const auto got = sink.records();
        for (int i = 0; i < records; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].get("n"), Value(i));
        EXPECT_EQ(rig.err().find("ERROR"), std::string::npos) << rig.err();
        rig.send(message("detector_scan_stop", "RUN7", records));
        EXPECT_TRUE(rig.probe.wait_for_length("RUN7", records + 1)) << "the node goes on storing";
    } else if (GetParam().after == AfterPause::sigterm) {
        ::kill(rig.node->pid(), SIGTERM);
        EXPECT_EQ(rig.node->wait(30s), std::optional<int>(0)) << rig.err();
        EXPECT_TRUE(rig.wait_for_log("ERROR root: spoolNode: output " + address +
                                     " abandoned by the node's end; given up for replay of scan RUN7: "))
            << rig.err();
    } else {
        ::kill(rig.node->pid(), SIGTERM);
        const std::string head = "ERROR root: spoolNode: output " + address +
                                 " abandoned by the node's end; given up for replay of scan RUN7: ";
        // The node holds its end for what it handed over while the consumer is paused.
        EXPECT_FALSE(rig.node->wait(500ms).has_value()) << rig.err();
        sink.resume();
        EXPECT_EQ(rig.node->wait(120s), std::optional<int>(0)) << rig.err();
        ASSERT_TRUE(rig.wait_for_log(head)) << rig.err();
        const std::string err = rig.err();
        const std::size_t at = err.find(head) + head.size();
        const long given_up = std::stol(err.substr(at));
        ASSERT_TRUE(sink.wait_until([&](const auto& r) { return r.size() + given_up >= records; }, 60s))
            << "received " << sink.records().size() << ", given up " << given_up << "\n" << err;
        const auto got = sink.records();
        EXPECT_EQ(static_cast<long>(got.size()) + given_up, records) << err;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].get("n"), Value(static_cast<int>(i)));
    }
}

INSTANTIATE_TEST_SUITE_P(Buffer, PausedReplayConsumer,
                         ::testing::Values(PausedCase{"resumed", AfterPause::resume},
                                           PausedCase{"sigterm", AfterPause::sigterm},
                                           PausedCase{"sigterm_then_resumed", AfterPause::sigterm_then_resume}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while a record waits for a frozen Redis (SIGSTOP) whose command
// time-out is far off: the node ends within its one exit bound, the record
// given up with one ERROR that says so.
TEST(SpoolNodeFaults, AFrozenRedisHoldsTheEndOnlyForTheExitBound) {
    SpoolRig rig("  commandTimeoutMs: " + kel_test::scaled_ms(60s) + "\n");
    const auto bound = kel_test::scaled(1500ms);
    rig.env["KEL_EXIT_FLUSH_MS"] = std::to_string(bound.count());
    rig.start({}, {"--log-level", "DEBUG"});
    rig.send(message("detector_scan_start", "RUN11", 0));
    ASSERT_TRUE(rig.probe.wait_for_length("RUN11", 1)) << rig.err();
    ASSERT_TRUE(rig.probe.wait_for_answers_out()) << "the start's answer has left the server";
    rig.redis.pause();
    rig.send(message("detector_scan_collect", "RUN11", 1));
    ASSERT_TRUE(rig.wait_for_log("detector_scan_collect")) << "received, so on its way to Redis\n" << rig.err();

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(rig.node->pid(), SIGTERM);
    const std::optional<int> status = rig.node->wait(kel_test::scaled(30s));
    const auto took = std::chrono::steady_clock::now() - signalled;
    rig.redis.resume();
    ASSERT_TRUE(status.has_value()) << "the node still runs after SIGTERM\n" << rig.err();
    EXPECT_EQ(*status, 0) << rig.err();
    // Far short of the command's own time-out; the line below tells that the bound ended the wait.
    EXPECT_LT(took, bound * 3) << rig.err();
    EXPECT_NE(rig.err().find("RPUSH RUN11: sent, but no answer (it may have been applied): the exit's bound "
                             "(KEL_EXIT_FLUSH_MS=" + std::to_string(bound.count()) + ") ran out"),
              std::string::npos)
        << rig.err();
}
