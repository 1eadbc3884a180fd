// The shipped example settings drive whole scans of every scan type they name.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel/h5/file.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::Map;
using kel::NdArray;
using kel::Value;

namespace {

// Builds collect i of a scan: a 4x4 `uint16` eiger frame filled with i. Fly scans also get a 4x8
// `uint32` xspress frame.
Value example_collect(int scan, const std::string& type, int i) {
    Value m = Map{{"type", "detector_scan_collect"}, {"scan_id", scan}, {"scan_type", type}};
    m["eiger"] = NdArray::from(std::vector<std::uint16_t>(16, static_cast<std::uint16_t>(i)), {4, 4});
    if (type == "step" && i > 0) m["camonitorValue"] = 1.25 * i;  // frame 0 has none: the hold default stands in
    if (type == "fly") m["xspress"] = NdArray::from(std::vector<std::uint32_t>(32, static_cast<std::uint32_t>(i)), {4, 8});
    return m;
}

}  // namespace

TEST(ArchiveNodeExample, TheShippedSettingsTakeTwoScansOfEachScanTypeInARow) {
    NodeRig rig;
    // Only where the node listens and writes is changed: loopback endpoints on free ports, folders of the test.
    std::string text = kel_test::read_file(std::string(KEL_SOURCE_DIR) + "/examples/kel_settings.yaml");
    // Each `replaced_once` needs its pattern to be in the example text. The port line also gains
    // the hold endpoints on loopback.
    text = replaced_once(text, "  port: 5020\n", "  port: " + std::to_string(rig.port) + "\n  holdIp: 127.0.0.1\n  holdPort: " +
                                                     std::to_string(rig.hold_port) + "\n");
    text = replaced_once(text, "directorypath: /tmp/kel-data", "directorypath: " + rig.data());
    text = replaced_once(text, "function: /tmp/kel-hooks", "function: " + (rig.home / "hooks").string());
    rig.use_settings(text);
    ASSERT_TRUE(rig.start()) << rig.err();

    int scan = 0;
    // Runs scans 1 to 4, two of each type, each of three collects, and expects every stop to be
    // answered ok.
    for (const std::string type : {"step", "step", "fly", "fly"}) {
        ++scan;
        rig.send(Map{{"type", "detector_scan_start"}, {"scan_id", scan}, {"scan_type", type}});
        for (int i = 0; i < 3; ++i) rig.send(example_collect(scan, type, i));
        rig.send(Map{{"type", "detector_scan_stop"}, {"scan_id", scan}, {"scan_type", type}});
        EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << type << " scan " << scan << "\n" << rig.err();
    }

    // Files are told apart by the dataset they hold: `/entry/instrument/pv` for step files,
    // `/entry/monitor` for monitor files, anything else for fly files.
    int step_files = 0, monitor_files = 0, fly_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rig.data())) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        kel::h5::File f(path, kel::h5::Mode::ReadOnly);
        if (kel::h5::exists(f.id(), "/entry/instrument/pv")) {
            ++step_files;
            // Frame 0 has no monitor value, so the hold default -1 stands in. Frames 1 and 2 give
            // 1.25 × 1 = 1.25 and 1.25 × 2 = 2.5.
            EXPECT_EQ(read_dataset(path, "/entry/instrument/pv").as_array().to_vector<double>(), (std::vector<double>{-1, 1.25, 2.5}))
                << "the monitor value keeps its fraction";
            EXPECT_EQ(dataset_shape(path, "/entry/data/eiger"), (std::vector<std::size_t>{3, 4, 4}));
        } else if (kel::h5::exists(f.id(), "/entry/monitor")) {
            ++monitor_files;
            // Only the two frames that carried a monitor value make rows here.
            EXPECT_EQ(read_dataset(path, "/entry/monitor").as_array().to_vector<double>(), (std::vector<double>{1.25, 2.5}));
        } else {
            ++fly_files;
            // Three collects of 4x4 frames give shape {3, 4, 4}; xspress likewise gives {3, 4, 8}.
            EXPECT_EQ(dataset_shape(path, "/entry/data/eiger_000001"), (std::vector<std::size_t>{3, 4, 4}));
            EXPECT_EQ(dataset_shape(path, "/entry/data/xspress"), (std::vector<std::size_t>{3, 4, 8}));
        }
    }
    EXPECT_EQ(step_files, 2);
    EXPECT_EQ(monitor_files, 2);
    EXPECT_EQ(fly_files, 2);
    // No line of the node's output may carry the ERROR level.
    EXPECT_EQ(rig.err().find(" ERROR "), std::string::npos) << rig.err();
}
