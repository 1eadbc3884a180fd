// The fly-scan handler in the GUI application's stand-in while its detector
// dies mid-scan: SIGTERM ends the host, and an abort ends the scan at hand
// and the next scan is followed, without waiting for the handler's
// no-progress bound.
#include <gtest/gtest.h>

#include <csignal>

#include "gui_rig.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/time_factor.hpp"

using namespace gui_test;

namespace {

// How a case ends the host once the writer is dead: Abort sends SIGUSR1 and checks a second scan
// before SIGTERM, while Sigterm sends SIGTERM while the host is still inside the dead scan.
enum class End { Sigterm, Abort };

struct DeadWriter {
    const char* name;
    End end;
};

// Lets gtest print a case by its name rather than by the bytes of the struct.
void PrintTo(const DeadWriter& d, std::ostream* os) { *os << d.name; }

class SweepDeadWriter : public testing::TestWithParam<DeadWriter> {};

// The dataset settings must match writer_of's -f arguments: /entry/data as 2x3 <u4 in the _a file,
// and /fx/spectrum as 4 <i4 in the _b file.
const char* const kDsets =
    "    dsets:\n"
    "      - {datasetname: /entry/data, shape: '(2, 3)', dtype: '<u4'}\n"
    "      - {datasetname: /fx/spectrum, shape: '(4,)', dtype: '<i4'}\n";

// A writer of the two files of one scan, `frames` each; it holds after `hold` frames when given.
std::unique_ptr<kel_test::ChildProcess> writer_of(const Home& home, const std::string& stem, int frames, int hold = -1) {
    // Each -f argument joins file, dataset and shape:dtype with colons, and -c sets how many
    // frames each file gets.
    std::vector<std::string> args{"-f", home.path(stem + "_a.h5") + ":/entry/data:2x3:<u4",
                                  home.path(stem + "_b.h5") + ":/fx/spectrum:4:<i4", "-c", std::to_string(frames)};
    // The default hold of -1 adds no flag, so the writer writes every frame.
    if (hold >= 0) args.insert(args.end(), {"--hold-after", std::to_string(hold)});
    return std::make_unique<kel_test::ChildProcess>(kel_test::bin("swmr_writer"), args);
}

// The message the detector pushes for a scan; its two paths must be the files writer_of creates
// for the same stem.
Value paths_of(const Home& home, const std::string& stem) {
    return Map{{"type", "paths"}, {"filepath1", home.path(stem + "_a.h5")}, {"filepath2", home.path(stem + "_b.h5")}};
}

}  // namespace

TEST_P(SweepDeadWriter, TheWaitForTheDeadWritersFramesEnds) {
    const DeadWriter& d = GetParam();
    Home home;
    home.write(kDsets, 10);
    kel_test::Pusher detector(home.detector_port, true);
    Host host(home, library("sweep"), {"--handler", "sweep", "--count", "1", "--brief"});

    // Ten frames are planned but the writer holds after 3, so the host sees three frames and then
    // nothing more.
    auto writer = writer_of(home, "scan1", 10, 3);
    // Waiting for the hold puts three frames in the files before the paths are sent.
    ASSERT_TRUE(writer->wait_for_output("swmr_writer held 3", 30s)) << writer->err();
    detector.send_json(paths_of(home, "scan1"));
    ASSERT_EQ(host.wait_results(3).size(), 3u);
    ::kill(writer->pid(), SIGKILL);
    ASSERT_TRUE(writer->wait(30s).has_value());

    if (d.end == End::Abort) {
        ::kill(host.proc.pid(), SIGUSR1);
        // Four results are the three frames plus the "null" that ends the aborted scan.
        const auto aborted = host.wait_results(4, kel_test::scaled(30s));
        ASSERT_EQ(aborted.size(), 4u);
        EXPECT_EQ(aborted.back(), "null") << "the abort ends the scan at hand";

        // This writer has no hold, so once it has exited all ten of its frames are in the files.
        auto next = writer_of(home, "scan2", 10);
        ASSERT_TRUE(next->wait(30s).has_value()) << next->err();
        detector.send_json(paths_of(home, "scan2"));
        // 4 + 10 + 1 = 15 results: the first scan's four, scan2's ten frames and its closing null.
        const auto results = host.wait_results(4 + 10 + 1);
        ASSERT_EQ(results.size(), 15u);
        // Indices 4 to 13 are scan2's frames, each printed as a list starting with "[".
        for (std::size_t i = 4; i < 14; ++i) EXPECT_TRUE(results[i].starts_with("[")) << results[i];
        EXPECT_EQ(results.back(), "null") << "the next scan is followed whole";
    }

    ::kill(host.proc.pid(), SIGTERM);
    // The wait is scaled, and the host must exit with status 0 in both cases.
    const std::optional<int> status = host.proc.wait(kel_test::scaled(30s));
    ASSERT_TRUE(status.has_value()) << "the host still runs after SIGTERM\n" << host.proc.out();
    EXPECT_EQ(*status, 0) << host.proc.out() << host.proc.err();
    EXPECT_TRUE(host.lines_starting("error: ").empty()) << host.proc.out();
}

// Names each instance by its param name, for example
// Ends/SweepDeadWriter.TheWaitForTheDeadWritersFramesEnds/Abort.
INSTANTIATE_TEST_SUITE_P(Ends, SweepDeadWriter,
                         testing::Values(DeadWriter{"Sigterm", End::Sigterm}, DeadWriter{"Abort", End::Abort}),
                         [](const testing::TestParamInfo<DeadWriter>& i) { return std::string(i.param.name); });
