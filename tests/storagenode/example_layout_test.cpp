/*
 * This test checks that the example kel_settings.yaml shipped with the sources, placed under a
 * temporary HOME, is read by the settings parsers. The parsed storage files then drive
 * panel_ctl_start_process: it builds one File per storage file for a step scan, and only the
 * fly-capable one for a fly scan.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kel/archive/scan_file.hpp"
#include "kel/settings/switches.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Map;
using kel::Value;

// The shipped example configuration, read through the configuration snapshots,
// lays out every scan type it names.
TEST(ExampleLayout, TheShippedConfigurationBuildsTheFileSetOfEachScanType) {
    kel_test::TempDir home;
    std::filesystem::create_directories(home / ".kel");
    std::filesystem::copy_file(std::string(KEL_SOURCE_DIR) + "/examples/kel_settings.yaml", home / ".kel" / "kel_settings.yaml");
    ::setenv("HOME", home.str().c_str(), 1);
    // The parsers read .kel/kel_settings.yaml under HOME, so HOME is switched to the temporary
    // directory before they are built.
    kel::StorageParser storage;
    kel::ComputerCenterParser center;
    kel::archive::ComputerCenter cc(center);
    EXPECT_EQ(cc.topic, center.topic);
    // The port is kept as text, not a number.
    EXPECT_EQ(cc.port, "9092");

    std::vector<kel::archive::File> filelist;
    Value filelist_dir_name;
    kel::archive::panel_ctl_start_process(Map{{"scan_type", "step"}}, storage.files, filelist, filelist_dir_name, cc);
    ASSERT_EQ(filelist.size(), storage.files.size());
    const auto& step = filelist.front().filters;
    EXPECT_EQ(step.filter_collect.getAllDatasetNames(), (List{"/entry/data/eiger", "/entry/instrument/pv"}));
    // The collect table routes eiger; pv has no value in the message and is held at -1.
    EXPECT_EQ(step.filter_collect.filter(Map{{"eiger", 1}}), Value(Map{{"/entry/data/eiger", 1}, {"/entry/instrument/pv", -1}}));
    for (const auto& f : filelist) EXPECT_TRUE(kel::equals_true(f.time_suffix)) << f.filename << ": scans in a row keep their files apart";

    // The monitor file has no fly section: a fly scan passes it over.
    kel::archive::panel_ctl_start_process(Map{{"scan_type", "fly"}}, storage.files, filelist, filelist_dir_name, cc);
    // filelist is rebuilt by each call, not appended to.
    ASSERT_EQ(filelist.size(), 1u);
    EXPECT_EQ(filelist.front().filters.filter_collect_split.getAllSplitDatasetInfos(), (List{List{"/entry/data/eiger", 1000}}));
}
