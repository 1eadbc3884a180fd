// spoolNode behind a network that drops its sender's connection once (the
// sender's socket kept: ZeroMQ reconnects it). The node keeps what it
// received, but a scan whose records crossed the cut on their way in (what
// was in flight may be lost, the rest stored out of order) is marked cut
// beside it, and a replay of it sends nothing: no storage node downstream can
// answer it ok. A cut between two scans costs nothing: both replay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kel/codec.hpp"
#include "kel/fabric.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/cut_relay.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::Value;

namespace {

// Collect i of a scan with a padding, so that a paused node's kernel buffers
// fill and the relay has some in flight.
Value padded_collect(const std::string& scan_id, int i) {
    Value m = message("detector_scan_collect", scan_id, i);
    m["padding"] = kel::Bytes(std::string(256 * 1024, 'p'));
    return m;
}

}  // namespace

TEST(SpoolNodeCut, AScanThatCrossedACutOnItsWayInIsNeverReplayed) {
    struct Row {
        const char* name;
        bool between_scans;  // the cut comes after RUN5's stop was stored
    };
    const Row table[] = {{"a cut under an open scan while the node is paused", false}, {"a cut between scans", true}};
    constexpr int kBefore = 10, kAfter = 10;
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        kel_test::ConsumerPeer consumer({});
        SpoolRig rig;
        rig.start({"127.0.0.1:" + std::to_string(consumer.port())});
        // A whole scan of another sender, stored before: its replay follows the cut scan's.
        for (int i = 0; i < 3; ++i)
            rig.send(message(i == 0 ? "detector_scan_start" : i == 2 ? "detector_scan_stop" : "detector_scan_collect",
                             "RUN9", i));
        ASSERT_TRUE(rig.probe.wait_for_length("RUN9", 3)) << rig.err();

        kel_test::CutRelay relay(rig.port);
        kel::Worker sender(kel::DEALER, "127.0.0.1", relay.port());
        sender.setsockopt(ZMQ_LINGER, 0);
        sender.send_dumps(message("detector_scan_start", "RUN5", 0));
        for (int i = 0; i < kBefore; ++i) sender.send_dumps(padded_collect("RUN5", i));
        std::string later = "RUN5";
        int sent = kBefore;
        if (r.between_scans) {
            sender.send_dumps(message("detector_scan_stop", "RUN5", kBefore));
            ASSERT_TRUE(rig.probe.wait_for_length("RUN5", kBefore + 2)) << rig.err();
            later = "RUN6";
            sent = 0;
        } else {
            // the start has come over the first connection
            ASSERT_TRUE(rig.probe.wait_for_length("RUN5", 1)) << rig.err();
            rig.node->pause();
            for (int i = kBefore; i < 3 * kBefore; ++i) sender.send_dumps(padded_collect("RUN5", i));
            sent = 3 * kBefore;
        }
        relay.cut();
        ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
        if (r.between_scans) sender.send_dumps(message("detector_scan_start", later, 0));
        for (int i = sent; i < sent + kAfter; ++i) sender.send_dumps(padded_collect(later, i));
        sender.send_dumps(message("detector_scan_stop", later, sent + kAfter));
        if (!r.between_scans) rig.node->resume();
        if (r.between_scans) {
            ASSERT_TRUE(rig.probe.wait_for_length("RUN6", kAfter + 2)) << rig.err();
        } else {
            ASSERT_TRUE(rig.wait_for_log("WARNING root: spoolNode: scan \"RUN5\": a detector_scan_collect of it came over "
                                         "another connection than its start"))
                << rig.err();
            // what came is kept: the stop, sent over the new connection, is stored
            const Value stop = message("detector_scan_stop", "RUN5", sent + kAfter);
            const std::string stored_stop = kel::encode_string(stop);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            auto has_stop = [&] {
                const std::vector<std::string> list = rig.probe.list("RUN5");
                return std::find(list.begin(), list.end(), stored_stop) != list.end();
            };
            while (!has_stop() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(has_stop()) << rig.err();
        }

        const std::string refused = "ERROR root: spoolNode: kel_spool_to_file: scan RUN5 is not whole, nothing sent: "
                                    "its records came over more than one connection";
        // One replay after the other (each request comes over a connection of
        // its own), all over the one output connection: RUN9 comes last.
        rig.replay("RUN5", "/d", "f");
        ASSERT_TRUE(rig.wait_for_log(r.between_scans ? "replayed scan RUN5" : refused)) << rig.err();
        if (r.between_scans) {
            rig.replay("RUN6", "/d", "f");
            ASSERT_TRUE(rig.wait_for_log("replayed scan RUN6")) << rig.err();
        }
        rig.replay("RUN9", "/d", "f");
        ASSERT_TRUE(consumer.wait_until(
            [](const auto& got) { return !got.empty() && got.back().get("scan_id") == Value("RUN9") &&
                                         got.back().get("type") == Value("detector_scan_stop"); },
            60s))
            << rig.err();
        std::vector<Value> got = consumer.records();
        auto of = [&](const char* id) {
            std::vector<int> n;
            for (const Value& m : got)
                if (m.get("scan_id") == Value(id)) n.push_back(static_cast<int>(m.get("n").as_int()));
            return n;
        };
        EXPECT_EQ(of("RUN9"), (std::vector<int>{0, 1, 2}));
        if (r.between_scans) {
            // a start (n 0), collects 0, 1, ... and the stop after them
            auto whole = [](int collects) {
                std::vector<int> n{0};
                for (int i = 0; i <= collects; ++i) n.push_back(i);
                return n;
            };
            EXPECT_EQ(of("RUN5"), whole(kBefore));
            EXPECT_EQ(of("RUN6"), whole(kAfter)) << rig.err();
            EXPECT_EQ(rig.err().find(refused), std::string::npos) << rig.err();
            EXPECT_EQ(rig.probe.command({"HLEN", "id_cut"}).integer, 0);
        } else {
            EXPECT_TRUE(of("RUN5").empty()) << "records of the cut scan were sent";
            EXPECT_EQ(rig.probe.command({"HEXISTS", "id_cut", "RUN5"}).integer, 1);
        }
        EXPECT_EQ(relay.accepted(), 2);
        EXPECT_TRUE(rig.alive());
    }
}
