// SIGTERM while a series download is held by the detector's file writer: the
// node ends with status 0, one ERROR line names the file it did not fetch,
// and no partial file is left in the series folder. SIGTERM while the
// series' scan metadata record waits for a broker that does not answer: the
// node ends within its one exit bound, the record given up in one ERROR.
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

namespace {

class RecordAtExit : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(RecordAtExit, SigtermWhileTheScanRecordWaitsForASilentBrokerEndsWithinTheExitBound) {
    RigOptions o;
    o.program = GetParam();
    const auto bound = kel_test::scaled(1500ms);
    // The record alone would wait far longer than the exit's bound.
    o.node_env = {{"KEL_EXIT_FLUSH_MS", std::to_string(bound.count())},
                  {"KEL_KAFKA_TIMEOUT_MS", kel_test::scaled_ms(60s)}};
    PipelineRig rig(o);
    rig.kafka.pause();
    ASSERT_EQ(rig.series(3, 2), 1);
    ASSERT_TRUE(rig.node->wait_for_output("send eiger metadata to computer center", 60s)) << rig.logs();

    const auto signalled = std::chrono::steady_clock::now();
    ::kill(rig.node->pid(), SIGTERM);
    const std::optional<int> status = rig.node->wait(kel_test::scaled(30s));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << "the node still runs after SIGTERM\n" << rig.logs();
    EXPECT_EQ(*status, 0) << rig.logs();
    // Far short of the record's own time-out; the line below tells that the bound ended the wait.
    EXPECT_LT(took, bound * 3) << rig.logs();
    EXPECT_EQ(kel_test::occurrences(rig.node->err(), "not delivered: the exit's bound (KEL_EXIT_FLUSH_MS=" +
                                                          std::to_string(bound.count()) + ") ran out"),
              1u)
        << rig.logs();
}

INSTANTIATE_TEST_SUITE_P(Eiger, RecordAtExit, testing::Values("frame_feed", "frame_feed_legacy"));
