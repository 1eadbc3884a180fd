// The demo's wiring with a full disk: two simulated detectors (demo_scan)
// into the acknowledging stop merger (kel_run AlignWorkerStopRunAck), whose
// output feeds archiveNode, which writes to a disk that fills mid-scan.
#include <gtest/gtest.h>
#include <signal.h>

#include "../archivenode/node_rig.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/small_disk.hpp"

using kel::List;
using kel::Map;
using kel_test::ChildProcess;

namespace {

using namespace std::chrono_literals;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// The demo's file layout (examples/demo/kel_settings.yaml) without the hooks
// and the computing centre.
std::string demo_settings(const archive_test::NodeRig& rig) {
    return archive_test::storage_head(rig) +
           "    file1:\n"
           "      filename: demo.h5\n"
           "      directorypath: " + rig.data() + "\n"
           "      time_suffix: false\n"
           "      step:\n"
           "        start:\n"
           "          scan_id: {datasetname: /entry/scan_id}\n"
           "        collect:\n"
           "          eiger: {datasetname: /entry/data/eiger, split: true, splitSize: 16}\n"
           "          position: {datasetname: /entry/instrument/position}\n"
           "        stop:\n"
           "          time: {datasetname: /entry/end_time}\n"
           "computerCenter:\n"
           "  enable: false\n";
}

}  // namespace

TEST(FullDiskRoad, TheMergerLogsTheStorageNodesFailureNamingTheScanWhileTheDetectorsGetTheirAck) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    kel_test::SmallDisk disk(8);
    archive_test::NodeRig archive;
    archive.use_settings(demo_settings(archive));
    ASSERT_TRUE(archive.start()) << archive.err();
    const std::string file = disk.str() + "/demo_scan.h5";
    archive.send(Map{{"type", "gui_scan_start"},
                     {"scan_id", 5},
                     {"scan_type", "step"},
                     {"filelist_dir_name", List{List{disk.str(), "demo_scan.h5"}}}});
    ASSERT_TRUE(archive.reply().has_value()) << archive.err();

    const int images_in = kel_test::free_port(), positions_in = kel_test::free_port();
    ChildProcess merger(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "demo_merger", "-i", addr(images_in),
                                                   addr(positions_in), "-o", addr(archive.port)});
    ASSERT_TRUE(kel_test::wait_listening(images_in, 60s) && kel_test::wait_listening(positions_in, 60s))
        << merger.err();
    // 40 frames of 512 KiB: 20 MiB for a disk of 8.
    auto detector = [](int port, const char* kind) {
        return std::make_unique<ChildProcess>(kel_test::bin("demo_scan"),
                                              std::vector<std::string>{"detector", "--address", addr(port), "--kind",
                                                                       kind, "--frames", "40", "--scan-id", "5"});
    };
    auto images = detector(images_in, "image");
    auto positions = detector(positions_in, "position");

    // What the detectors get: their protocol has no failure reply.
    for (auto* d : {images.get(), positions.get()}) {
        EXPECT_EQ(d->wait(120s), 0) << d->err();
        EXPECT_NE(d->out().find("\"stream end ack\" received"), std::string::npos) << d->out();
    }
    // The merger's ERROR names the scan and carries the storage node's reason.
    const std::string line = "ERROR kel.core.kel_fabric: demo_merger: output " + addr(archive.port) +
                             " failed to store scan 5: detector_scan_stop_error: '" + file + "': writing stopped after ";
    ASSERT_TRUE(merger.wait_for_error(line, 120s)) << merger.err() << "\n--- archiveNode:\n" << archive.err();
    EXPECT_NE(merger.err().find("No space left on device"), std::string::npos) << merger.err();
    EXPECT_NE(archive.err().find("ERROR root: archiveNode: detector_scan_stop of scan 5 failed: '" + file + "'"),
              std::string::npos)
        << archive.err();

    ::kill(archive.node->pid(), SIGTERM);
    EXPECT_EQ(archive.node->wait(15s), 0) << archive.err();
}
