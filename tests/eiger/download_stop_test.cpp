// SIGTERM while a series download is held by the detector's file writer: the
// node ends with status 0, one ERROR line names the file it did not fetch,
// and no partial file is left in the series folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "kel_test/lines.hpp"
#include "kel_test/time_factor.hpp"
#include "pipeline_rig.hpp"

using namespace eiger_test;
namespace fs = std::filesystem;

namespace {

struct HeldDownload {
    const char* name;
    const char* program;
    bool trickle;  // false: a stall
};

void PrintTo(const HeldDownload& h, std::ostream* os) { *os << h.name; }

class DownloadStop : public testing::TestWithParam<HeldDownload> {};

}  // namespace

TEST_P(DownloadStop, SigtermEndsTheDownloadAndRemovesThePartialFile) {
    const HeldDownload& h = GetParam();
    RigOptions o;
    o.program = h.program;
    PipelineRig rig(o);
    const std::string path = "/data/series_1_master.h5";
    if (h.trickle) {
        rig.sim.trickle_body(path, 100);
    } else {
        rig.sim.stall_body(path, 100);
    }
    ASSERT_EQ(rig.series(3, 5), 1);
    ASSERT_TRUE(rig.sim.wait_held(path, 60s)) << rig.logs();
    const fs::path part = fs::path(rig.series_folder(3)) / "series_1_master.h5.part";
    for (int i = 0; i < 6000 && !fs::exists(part); ++i) {
        ASSERT_FALSE(rig.node->wait(10ms).has_value()) << "the node ended during the download\n" << rig.logs();
    }
    ASSERT_TRUE(fs::exists(part)) << rig.logs();

    ::kill(rig.node->pid(), SIGTERM);
    const std::optional<int> status = rig.node->wait(kel_test::scaled(30s));
    ASSERT_TRUE(status.has_value()) << "the node still runs after SIGTERM\n" << rig.logs();
    EXPECT_EQ(*status, 0) << rig.logs();
    EXPECT_EQ(kel_test::occurrences(rig.node->err(), "series_1_master.h5 not fetched"), 1u) << rig.logs();
    EXPECT_TRUE(folder_contents(rig.series_folder(3)).empty()) << "nothing of the series is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Held, DownloadStop,
    testing::Values(HeldDownload{"StalledFrameFeed", "frame_feed", false},
                    HeldDownload{"TricklingFrameFeed", "frame_feed", true},
                    HeldDownload{"StalledLegacy", "frame_feed_legacy", false},
                    HeldDownload{"TricklingLegacy", "frame_feed_legacy", true}),
    [](const testing::TestParamInfo<HeldDownload>& i) { return std::string(i.param.name); });
