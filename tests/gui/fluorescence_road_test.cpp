// The fluorescence road end to end, every piece a process of its own: the
// SWMR writer fills two files, sensorNode_fx starts its reader, the reader
// sends the scan to PanelNode_fx in panel_host, which stores it; the
// requester of the sweep gets "kel_forward_stop_ok" once the files are closed.
#include <gtest/gtest.h>
#include <signal.h>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/swmr_pattern.hpp"

using namespace gui_test;
namespace h5 = kel::h5;

TEST(FluorescenceRoad, WriterToNodeToReaderToStoringGuiNode) {
    constexpr int frames = 6;
    Home home;
    home.write("    batch: 2\n    poll_interval_ms: 1\n    stop_wait_ms: 30000\n    stop_reply_timeout_ms: 60000\n"
               "    files:\n"
               "      - {datasetname: /entry/data, shape: [1, 2, 3], dtype: '<u4'}\n"
               "      - {datasetname: /fx/spectrum, shape: [1, 4], dtype: '<i4'}\n"
               "storage:\n  enable: true\n  files:\n    file1:\n      filename: fx.h5\n"
               "      directorypath: " + home.path("data") + "\n      time_suffix: false\n"
               "      fly:\n        key2dataset:\n"
               "          data1: {datasetname: /entry/fx/data1, shape: [1, 2, 3], dtype: '<u4'}\n"
               "          data2: {datasetname: /entry/fx/data2, shape: [1, 4], dtype: '<i4'}\n"
               "computerCenter:\n  enable: false\n",
               frames);
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);
    gui.send(Map{{"type", "gui_scan_start"}, {"frame_count", frames}, {"scan_type", "fly"}});
    ASSERT_EQ(gui.reply(), "gui_scan_start_ok");

    const std::string a = home.path("a.h5"), b = home.path("b.h5");
    // The detector writes its files once the sweep has started: a file
    // older than the sweep is not the sweep's.
    kel_test::ChildProcess writer(kel_test::bin("swmr_writer"), {"-f", a + ":/entry/data:2x3:<u4",
                                  b + ":/fx/spectrum:4:<i4", "-c", std::to_string(frames), "--create-on-signal"});
    ASSERT_TRUE(writer.wait_for_output("swmr_writer waiting to create", 30s)) << writer.err();
    auto env = home.env();
    env["KEL_EXIT_FLUSH_MS"] = "5000";
    kel_test::ChildProcess node(kel_test::bin("sensorNode_fx"), {}, env);

    Peer requester(home.detector_port);
    requester.send(Map{{"type", "detector_sweep_start"}, {"frame_count", frames}, {"filepath1", a}, {"filepath2", b},
                       {"scan_id", 7}});
    ASSERT_TRUE(node.wait_for_output("SensorNode receive: detector_sweep_start", 60s)) << node.err();
    ::kill(writer.pid(), SIGUSR1);
    ASSERT_TRUE(writer.wait_for_output("swmr_writer ready", 30s)) << writer.err();
    EXPECT_EQ(requester.reply(120s), "kel_forward_stop_ok") << node.out() << node.err() << host.proc.out();

    const auto results = host.wait_results(2 + frames / 2 + 1);
    ASSERT_GE(results.size(), 5u);
    EXPECT_EQ(parsed(results.back()).get("type"), Value("detector_scan_stop"));
    EXPECT_EQ(parsed(results[1]).get("scan_id"), Value(7));
    EXPECT_EQ(parsed(results[1]).get("scan_type"), Value("fly"));

    h5::File f(home.path("data/fx.h5"), h5::Mode::ReadOnly);
    const kel::NdArray data1 = h5::read(f.id(), "/entry/fx/data1").as_array();
    const kel::NdArray data2 = h5::read(f.id(), "/entry/fx/data2").as_array();
    ASSERT_EQ(data1.shape(), (std::vector<std::size_t>{frames, 2, 3}));
    ASSERT_EQ(data2.shape(), (std::vector<std::size_t>{frames, 4}));
    for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_EQ(kel::NdArray("<u4", {2, 3}, data1.buffer().slice(i * 24, 24)), kel_test::swmr_frame(0, i, "<u4", {2, 3}))
            << "frame " << i;
        EXPECT_EQ(kel::NdArray("<i4", {4}, data2.buffer().slice(i * 16, 16)), kel_test::swmr_frame(1, i, "<i4", {4}))
            << "frame " << i;
    }
}
