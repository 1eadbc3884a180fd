// archiveNode behind a network that drops its sender's connection once (the
// sender's socket kept: ZeroMQ reconnects it). A scan whose records came over
// more than one connection is never answered ok: what was in flight at the
// cut may be lost and the rest read out of order, so its stop gets a failure
// naming the cut, and its files stay readable with what came, in the order
// received. The answer reaches the sender over its live connection. A cut
// between two scans costs nothing: the next scan is stored and answered ok.
// The cut is the scan's, not its stop's: a stop that names no scan closes
// the open scan all the same, and is answered with the same failure naming
// the scan by its start; one that names it as a text or names another scan
// is not its stop (a failure naming both), and the scan's own stop that
// follows gets the cut's failure. Collects that name no scan are stored in
// the open scan, and cross the cut with it.
#include <gtest/gtest.h>

#include <set>

#include "kel/fabric.hpp"
#include "kel_test/cut_relay.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::Value;

namespace {

// Collect i of a scan with a padding the layout does not store, so that a
// paused node's kernel buffers fill and the relay has some in flight.
Value padded_collect(int scan_id, int i) {
    Value m = collect(scan_id, i);
    m["padding"] = kel::Bytes(std::string(256 * 1024, 'p'));
    return m;
}

}  // namespace

TEST(ArchiveNodeCut, AScanWhoseRecordsCrossedACutIsNeverAnsweredOk) {
    enum class Named { scan, none, as_text, other, unnamed };  // what the scan's stop names (unnamed: its collects too)
    struct Row {
        const char* name;
        bool between_scans;  // the cut comes after scan 5's stop was answered
        bool paused;         // the node is paused (a slow disk) while collects are in flight
        Named named = Named::scan;
    };
    const std::vector<Row> table = {
        {"a cut under an open scan", false, false},
        {"a cut under an open scan while the node is paused", false, true},
        {"a cut between scans", true, false},
        {"a cut under an open scan whose stop names no scan", false, false, Named::none},
        {"a cut under an open scan whose stop names it as a text", false, false, Named::as_text},
        {"a cut under an open scan whose stop names another scan", false, false, Named::other},
        {"a cut under an open scan whose collects and stop name no scan", false, false, Named::unnamed},
    };
    auto stop_of = [](int scan, Named named) {
        Value stop = message("detector_scan_stop", scan);
        if (named == Named::none || named == Named::unnamed) stop.as_map().erase("scan_id");
        if (named == Named::as_text) stop["scan_id"] = std::to_string(scan);
        if (named == Named::other) stop["scan_id"] = scan + 3;
        return stop;
    };
    constexpr int kBefore = 10, kAfter = 10;
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        NodeRig archive;
        ASSERT_TRUE(archive.start()) << archive.err();
        kel_test::CutRelay relay(archive.port);
        kel::Worker sender(kel::DEALER, "127.0.0.1", relay.port());
        sender.setsockopt(ZMQ_LINGER, 0);
        auto answer = [&] { return sender.poll_in(60000) ? std::optional<std::string>(sender.recv_string()) : std::nullopt; };

        const std::string dir = archive.data() + "/cut";
        archive.send(gui_start(5, dir, "a.h5", "b.h5"));
        ASSERT_TRUE(archive.reply()) << archive.err();
        sender.send_dumps(message("detector_scan_start", 5));
        for (int i = 0; i < kBefore; ++i) sender.send_dumps(padded_collect(5, i));
        int scan = 5, sent = kBefore;
        if (r.between_scans) {
            sender.send_dumps(message("detector_scan_stop", 5));
            EXPECT_EQ(answer(), "detector_scan_stop_ok") << archive.err();
            archive.send(gui_start(6, dir, "c.h5", "d.h5"));
            ASSERT_TRUE(archive.reply()) << archive.err();
            scan = 6;
            sent = 0;
        }
        if (!r.between_scans) {
            // the start has come over the first connection: under load the
            // sender may not have written anything yet, and a scan sent whole
            // over the new connection is rightly stored
            ASSERT_TRUE(archive.node->wait_for_error("archiveNode: scan 5 started", 60s)) << archive.err();
        }
        if (r.paused) {
            archive.node->pause();
            for (int i = kBefore; i < 3 * kBefore; ++i) sender.send_dumps(padded_collect(5, i));
            sent = 3 * kBefore;
        }
        relay.cut();
        ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
        if (r.between_scans) sender.send_dumps(message("detector_scan_start", scan));
        for (int i = sent; i < sent + kAfter; ++i) {
            Value c = padded_collect(scan, i);
            if (r.named == Named::unnamed) c.as_map().erase("scan_id");
            sender.send_dumps(c);
        }
        sender.send_dumps(stop_of(scan, r.named));
        if (r.paused) archive.node->resume();
        std::optional<std::string> reply = answer();
        ASSERT_TRUE(reply) << "the stop was not answered over the sender's live connection\n" << archive.err();
        if (r.named == Named::as_text || r.named == Named::other) {
            // not the open scan's stop: it stays open for its own
            const std::string named = kel::repr(stop_of(scan, r.named).get("scan_id"));
            EXPECT_EQ(*reply, "detector_scan_stop_error: scan " + named + " was not stored: scan 5 is open, not scan " +
                                  named + " (scan 5 stays open: its records go on being stored, and its own stop "
                                          "closes it)");
            sender.send_dumps(message("detector_scan_stop", scan));
            reply = answer();
            ASSERT_TRUE(reply) << "the scan's own stop was not answered\n" << archive.err();
        }
        const std::string file = dir + (scan == 5 ? "/a.h5" : "/c.h5");
        const std::vector<int> rows = read_dataset(file, "/entry/data/pos").as_array().to_vector<int>();
        if (r.between_scans) {
            EXPECT_EQ(*reply, "detector_scan_stop_ok") << archive.err();
            EXPECT_EQ(rows.size(), static_cast<std::size_t>(kAfter));
        } else {
            EXPECT_EQ(reply->rfind("detector_scan_stop_error: scan 5 is not whole: its records came over more than "
                                   "one connection",
                                   0),
                      0u)
                << *reply;
            // the file reads back with what came, each row once
            EXPECT_EQ(std::set<int>(rows.begin(), rows.end()).size(), rows.size());
            EXPECT_LE(rows.size(), static_cast<std::size_t>(sent + kAfter));
        }
        EXPECT_EQ(relay.accepted(), 2);
    }
}

// A GUI polls the node's file list while scan 7 is open: 20 requests, each
// over a DEALER of its own (as panelctl's does), each answered, come between
// two halves of the scan's collects. Other peers' connections, however
// many, never make a scan's records look cut: the scan is stored whole, in
// order, and its stop is answered ok.
TEST(ArchiveNodeCut, AGuiPollingTheFileListBesideAnOpenScanLeavesItWhole) {
    constexpr int kCollects = 20, kRequests = 20;
    NodeRig archive;
    ASSERT_TRUE(archive.start()) << archive.err();
    const std::string dir = archive.data() + "/polled";
    ASSERT_TRUE(archive.open_scan(7, dir, kCollects / 2)) << archive.err();
    for (int i = 0; i < kRequests; ++i) {
        kel::Worker gui(kel::DEALER, "127.0.0.1", archive.port);
        gui.setsockopt(ZMQ_LINGER, 0);
        gui.send_dumps(kel::Map{{"type", "get_current_filelist"}});
        ASSERT_TRUE(gui.poll_in(60000)) << "request " << i << " not answered\n" << archive.err();
        EXPECT_TRUE(kel::decode(gui.recv().buf).is_map());
    }
    for (int i = kCollects / 2; i < kCollects; ++i) archive.send(collect(7, i));
    archive.send(message("detector_scan_stop", 7));
    EXPECT_EQ(archive.reply_text(60s), "detector_scan_stop_ok") << archive.err();
    std::vector<int> expected(kCollects);
    for (int i = 0; i < kCollects; ++i) expected[i] = i;
    EXPECT_EQ(read_dataset(dir + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(), expected);
    EXPECT_EQ(archive.err().find("came over another connection"), std::string::npos) << archive.err();
}
