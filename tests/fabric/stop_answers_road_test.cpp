// The acknowledging stop merger (kel_run AlignWorkerStopRunAck) in front of
// archiveNode, whose answers to the stops come in another order than the
// stops (a stop whose scan metadata record waits for a paused broker, then a
// stop that fails at once), and which is killed and started anew while a
// stop waits for its answer. Every failure line of the merger names the scan
// whose stop failed, with the storage node's text as it is; the stop the
// killed node never answered is named in one WARNING and not waited for.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "../archivenode/node_rig.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"

using kel_test::ChildProcess;

namespace {

using namespace std::chrono_literals;

}  // namespace

TEST(StopAnswersRoad, EachFailureLineNamesTheScanWhoseStopFailedAlsoAcrossARestartOfTheStorageNode) {
    kel_test::KafkaMock broker({"--topic", "kel-scans"});
    archive_test::NodeRig archive(archive_test::with("", broker.bootstrap()));
    ASSERT_TRUE(archive.start()) << archive.err();
    // A folder that cannot be made: a scan started into it fails at its start.
    const std::string blocker = (archive.home / "blocker").string();
    kel_test::write_file(blocker, "a file, not a folder");
    const std::string unusable = blocker + "/scans";

    archive_test::AckMerger acker(archive);
    ChildProcess& merger = acker.proc;
    kel::Worker& detector = acker.detector;

    // The GUI's command straight to the storage node, then the scan through
    // the merger; `seen` is the storage node's line that tells it took the
    // start, so the next command cannot overtake it.
    auto scan = [&](int id, bool usable) {
        archive.send(archive_test::gui_start(id, usable ? archive.data() : unusable, "a.h5", "b.h5"));
        ASSERT_TRUE(archive.reply()) << archive.err();
        detector.send_dumps(archive_test::message("detector_scan_start", id));
        detector.send_dumps(archive_test::message("detector_scan_stop", id));
        const std::string seen = usable ? "archiveNode: scan " + std::to_string(id) + " started"
                                        : "detector_scan_start failed, no scan is open";
        ASSERT_TRUE(archive.node->wait_for_error(seen, 60s)) << archive.err();
    };
    const std::string& output = acker.output;

    // Scan 1's record waits for the paused broker; scan 2 fails at once.
    broker.pause();
    ASSERT_NO_FATAL_FAILURE(scan(1, true));
    ASSERT_NO_FATAL_FAILURE(scan(2, false));
    ASSERT_TRUE(archive.node->wait_for_error("detector_scan_stop of a scan whose start failed", 60s)) << archive.err();
    broker.resume();  // scan 1 is stored
    ASSERT_TRUE(merger.wait_for_error(output + "failed to store scan 2: detector_scan_stop_error: the scan start failed: ",
                                      60s))
        << merger.err();

    // Scan 3's stop waits for the paused broker when the storage node is
    // killed: no one answers it. A new storage node takes scan 4.
    broker.pause();
    ASSERT_NO_FATAL_FAILURE(scan(3, true));
    ASSERT_TRUE(archive.node->wait_for_error("archiveNode: scan 3: files closed; its stop is answered once", 60s))
        << archive.err();
    ::kill(archive.node->pid(), SIGKILL);
    ASSERT_TRUE(archive.node->wait(60s).has_value());
    ASSERT_TRUE(merger.wait_for_error(output + "lost its connection before answering the stop of scan 3; no answer "
                                               "to it is waited for",
                                      60s))
        << merger.err();
    ASSERT_TRUE(archive.start()) << archive.err();
    ASSERT_NO_FATAL_FAILURE(scan(4, false));
    ASSERT_TRUE(merger.wait_for_error(output + "failed to store scan 4: detector_scan_stop_error: the scan start failed: ",
                                      60s))
        << merger.err();
    broker.resume();

    const std::string err = merger.err();
    EXPECT_EQ(kel_test::occurrences(err, "failed to store scan"), 2u) << err;
    EXPECT_EQ(kel_test::occurrences(err, "lost its connection before answering"), 1u) << err;
}
