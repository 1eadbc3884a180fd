// archiveNode started anew in the middle of a scan, behind the acknowledging
// merger (kel_run AlignWorkerStopRunAck): the new node gets the rest of the
// scan and its stop with no scan open. It stores nothing of it and answers
// the stop with a failure naming the scan, which the merger logs at ERROR.
#include <gtest/gtest.h>
#include <signal.h>

#include "kel/fabric.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::Value;

namespace {

// Collect i of scan 5 with a padding that the layout does not store: the
// rest of the scan fills the kernel's buffers, so the merger still holds
// the stop when the paused node goes.
Value padded_collect(int i) {
    Value m = collect(5, i);
    m["padding"] = kel::Bytes(std::string(1 << 20, 'p'));
    return m;
}

}  // namespace

TEST(ArchiveNodeRestart, AStopOfAScanTheNewNodeDidNotStoreIsAFailureTheMergerLogs) {
    NodeRig archive;
    ASSERT_TRUE(archive.start()) << archive.err();
    AckMerger acker(archive);
    kel_test::ChildProcess& merger = acker.proc;
    kel::Worker& detector = acker.detector;

    const std::string dir = archive.data() + "/restart";
    archive.send(gui_start(5, dir, "a.h5", "b.h5"));
    ASSERT_TRUE(archive.reply()) << archive.err();
    detector.send_dumps(message("detector_scan_start", 5));
    for (int i = 0; i < 3; ++i) detector.send_dumps(padded_collect(i));
    ASSERT_TRUE(archive.node->wait_for_error("archiveNode: scan 5 started", 60s)) << archive.err();

    // Paused mid-scan: the rest of the scan and its stop reach the merger,
    // which acknowledges the stop to the detector.
    archive.node->pause();
    constexpr int kFrames = 40;
    for (int i = 3; i < kFrames; ++i) detector.send_dumps(padded_collect(i));
    detector.send_dumps(message("detector_scan_stop", 5));
    ASSERT_TRUE(detector.poll_in(60000)) << merger.err();
    EXPECT_EQ(detector.recv_loads(), Value(kel::kStreamEndAck));

    // A new node on the same port: the merger hands it what it still holds.
    ::kill(archive.node->pid(), SIGKILL);
    ASSERT_TRUE(archive.node->wait(60s).has_value());
    ASSERT_TRUE(archive.start()) << archive.err();
    const std::string failure = "detector_scan_stop_error: scan 5 was not stored: no scan was open for it (";
    ASSERT_TRUE(merger.wait_for_error(failure, 60s)) << "--- merger:\n" << merger.err() << "\n--- archiveNode:\n"
                                                      << archive.err();
    const std::string err = merger.err();
    const auto line_start = err.rfind('\n', err.find(failure)) + 1;
    const std::string line = err.substr(line_start, err.find('\n', line_start) - line_start);
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find(acker.output + "failed to store scan 5: " + failure), std::string::npos)
        << line;
    EXPECT_NE(line.find("detector_scan_collect were not stored for want of an open scan)"), std::string::npos) << line;
    EXPECT_NE(archive.err().find("archiveNode: detector_scan_stop with no scan open: scan 5 was not stored"),
              std::string::npos)
        << archive.err();
    EXPECT_FALSE(archive.node->wait(0ms).has_value()) << "the node keeps running";
}
