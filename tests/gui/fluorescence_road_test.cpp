// The fluorescence road end to end, every piece a process of its own: the
// SWMR writer fills two files, sensorNode_fx starts its reader, the reader
// sends the scan to PanelNode_fx in panel_host, which stores it; the
// requester of the sweep gets "kel_forward_stop_ok" once the files are closed,
// also when the GUI side was paused mid-scan for many peer waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/swmr_pattern.hpp"

using namespace gui_test;
namespace h5 = kel::h5;

namespace {

// A scan of `frames` frames of `rows` x `cols` in the first file, sent
// `batch` frames a message. With `pause_gui`, the detector holds after
// kHeldFrames frames until panel_host has taken most of them and is paused (SIGSTOP);
// it stays paused for many peer waits of the reader while the rest comes,
// then is resumed: the file must still be whole.
struct RoadCase {
    const char* name;
    int frames;
    int batch;
    int rows, cols;
    bool pause_gui;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class FluorescenceRoad : public ::testing::TestWithParam<RoadCase> {};

constexpr auto kPeerWait = 300ms;
constexpr int kHeldFrames = 20;

std::string dims(const RoadCase& c) { return std::to_string(c.rows) + ", " + std::to_string(c.cols); }

}  // namespace

TEST_P(FluorescenceRoad, WriterToNodeToReaderToStoringGuiNode) {
    const RoadCase& p = GetParam();
    const int frames = p.frames;
    const std::size_t rows = static_cast<std::size_t>(p.rows), cols = static_cast<std::size_t>(p.cols);
    Home home;
    home.write("    batch: " + std::to_string(p.batch) +
                   "\n    poll_interval_ms: 1\n    stop_wait_ms: 30000\n    stop_reply_timeout_ms: 60000\n"
                   "    files:\n"
                   "      - {datasetname: /entry/data, shape: [1, " + dims(p) + "], dtype: '<u4'}\n"
                   "      - {datasetname: /fx/spectrum, shape: [1, 4], dtype: '<i4'}\n"
                   "storage:\n  enable: true\n  files:\n    file1:\n      filename: fx.h5\n"
                   "      directorypath: " + home.path("data") + "\n      time_suffix: false\n"
                   "      fly:\n        key2dataset:\n"
                   "          data1: {datasetname: /entry/fx/data1, shape: [1, " + dims(p) + "], dtype: '<u4'}\n"
                   "          data2: {datasetname: /entry/fx/data2, shape: [1, 4], dtype: '<i4'}\n"
                   "computerCenter:\n  enable: false\n",
               frames);
    Host host(home, library("PanelNode_fx"), {"--brief"});
    Peer gui(home.gui_port);
    gui.send(Map{{"type", "gui_scan_start"}, {"frame_count", frames}, {"scan_type", "fly"}});
    ASSERT_EQ(gui.reply(), "gui_scan_start_ok");

    const std::string a = home.path("a.h5"), b = home.path("b.h5");
    // The detector writes its files once the sweep has started: a file
    // older than the sweep is not the sweep's.
    std::vector<std::string> writer_args{
        "-f", a + ":/entry/data:" + std::to_string(rows) + "x" + std::to_string(cols) + ":<u4",
        b + ":/fx/spectrum:4:<i4", "-c", std::to_string(frames), "--create-on-signal"};
    if (p.pause_gui) writer_args.insert(writer_args.end(), {"--hold-after", std::to_string(kHeldFrames)});
    kel_test::ChildProcess writer(kel_test::bin("swmr_writer"), writer_args);
    ASSERT_TRUE(writer.wait_for_output("swmr_writer waiting to create", 30s)) << writer.err();
    auto env = home.env();
    env["KEL_EXIT_FLUSH_MS"] = "5000";
    env["KEL_PEER_WAIT_MS"] = std::to_string(kPeerWait.count());
    kel_test::ChildProcess node(kel_test::bin("sensorNode_fx"), {}, env);

    Peer requester(home.detector_port);
    requester.send(Map{{"type", "detector_sweep_start"}, {"frame_count", frames}, {"filepath1", a}, {"filepath2", b},
                       {"scan_id", 7}});
    ASSERT_TRUE(node.wait_for_output("SensorNode receive: detector_sweep_start", 60s)) << node.err();
    ::kill(writer.pid(), SIGUSR1);
    ASSERT_TRUE(writer.wait_for_output("swmr_writer ready", 30s)) << writer.err();
    if (p.pause_gui) {
        ASSERT_TRUE(writer.wait_for_output("swmr_writer held " + std::to_string(kHeldFrames), 60s)) << writer.err();
        ASSERT_GE(host.wait_results(kHeldFrames, 120s).size(), static_cast<std::size_t>(kHeldFrames)) << node.err();
        host.proc.pause();
        ::kill(writer.pid(), SIGUSR1);
        std::this_thread::sleep_for(8 * kPeerWait);  // many waits
        host.proc.resume();
    }
    EXPECT_EQ(requester.reply(200s), "kel_forward_stop_ok") << node.out() << node.err() << host.proc.out();

    const std::size_t messages = static_cast<std::size_t>((frames + p.batch - 1) / p.batch);
    const auto results = host.wait_results(2 + messages + 1);
    ASSERT_GE(results.size(), 2 + messages + 1);
    EXPECT_EQ(parsed(results.back()).get("type"), Value("detector_scan_stop"));
    EXPECT_EQ(parsed(results[1]).get("scan_id"), Value(7));
    EXPECT_EQ(parsed(results[1]).get("scan_type"), Value("fly"));
    EXPECT_EQ(node.err().find("ERROR"), std::string::npos) << node.err();
    if (p.pause_gui) {
        EXPECT_NE(node.err().find("tcp://127.0.0.1:" + std::to_string(home.gui_port)), std::string::npos)
            << "the reader names the GUI node it holds the scan for:\n" << node.err();
    }

    h5::File f(home.path("data/fx.h5"), h5::Mode::ReadOnly);
    const kel::NdArray data1 = h5::read(f.id(), "/entry/fx/data1").as_array();
    const kel::NdArray data2 = h5::read(f.id(), "/entry/fx/data2").as_array();
    ASSERT_EQ(data1.shape(), (std::vector<std::size_t>{static_cast<std::size_t>(frames), rows, cols}));
    ASSERT_EQ(data2.shape(), (std::vector<std::size_t>{static_cast<std::size_t>(frames), 4}));
    const std::size_t bytes1 = rows * cols * 4;
    int wrong = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        const bool same =
            kel::NdArray("<u4", {rows, cols}, data1.buffer().slice(i * bytes1, bytes1)) ==
                kel_test::swmr_frame(0, i, "<u4", {rows, cols}) &&
            kel::NdArray("<i4", {4}, data2.buffer().slice(i * 16, 16)) == kel_test::swmr_frame(1, i, "<i4", {4});
        if (!same && wrong++ < 5) ADD_FAILURE() << "frame " << i << " is not as written";
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fx, FluorescenceRoad,
    ::testing::Values(RoadCase{"Whole", 6, 2, 2, 3, false},
                      // 16 KiB frames, far more than the connection holds while the GUI is paused.
                      RoadCase{"GuiPausedForManyWaits", 1500, 1, 64, 64, true}),
    [](const auto& info) { return std::string(info.param.name); });
