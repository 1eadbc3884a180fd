// One fault per series through the whole Eiger road: the node logs it, serves
// on, the series' stop still reaches the storage node, and the next series
// goes through whole.
#include <gtest/gtest.h>

#include "kel/h5/file.hpp"
#include "pipeline_rig.hpp"

using namespace eiger_test;
using kel_test::EigerSim;

namespace {

struct Fault {
    const char* name;
    std::function<void(PipelineRig&)> arrange;   // before the first series (series number 1)
    const char* node_line;                       // what the node logs about it (printed when `printed`)
    kel::Value header_appendix;                  // the faulty series' user header; null: a whole one
    bool mirror_consumer = true;
    bool printed = false;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

const std::vector<Fault>& faults() {
    static const std::vector<Fault> table = {
        {"MalformedImages", [](PipelineRig& r) { r.sim.set_stream("bslz4", "<u2", EigerSim::ImageFault::Malformed); },
         "det1: undecoded message", kel::Value()},
        {"DecompressionBomb", [](PipelineRig& r) { r.sim.set_stream("bslz4", "<u2", EigerSim::ImageFault::BombHeader); },
         "det1: undecoded message", kel::Value()},
        {"DataFileTwoMissing",
         [](PipelineRig& r) {
             r.sim.set_config("filewriter", "nimages_per_file", 2);
             r.sim.fail_path("/data/series_1_data_000002.h5", 404);
         },
         "download into", kel::Value()},
        {"CutBody", [](PipelineRig& r) { r.sim.cut_body("/data/series_1_master.h5", 100); }, "download into", kel::Value()},
        {"NoMirrorConsumer", [](PipelineRig&) {}, "end ioc send exception", kel::Value(), false, true},
                // The start's user_data is a text: no header, so the end has no folder;
        // the GUI command still names the scan for the storage node.
        {"EndWithoutUserHeader", [](PipelineRig&) {}, "no series download", "basic"},
    };
    return table;
}

class EigerFaults : public testing::TestWithParam<Fault> {};

}  // namespace

TEST_P(EigerFaults, TheNodeServesOnAndTheNextSeriesIsWhole) {
    const Fault& f = GetParam();
    RigOptions o;
    o.mirror_consumer = f.mirror_consumer;
    PipelineRig rig(o);
    f.arrange(rig);
    rig.series(3, 5, f.header_appendix);
    ASSERT_TRUE(rig.stopped(3)) << rig.logs();
    EXPECT_TRUE(f.printed ? rig.node->wait_for_output(f.node_line, 30s) : rig.node->wait_for_error(f.node_line, 30s))
        << rig.logs();

    rig.sim.set_stream("bslz4", "<u2");
    rig.series(4, 3);
    ASSERT_TRUE(rig.stopped(4)) << rig.logs();
    kel::h5::File file(rig.scan_file(4), kel::h5::Mode::ReadOnly);
    const kel::NdArray frames = kel::h5::read(file.id(), "/entry/data/frames").as_array();
    ASSERT_EQ(frames.shape().at(0), 3u);
    const std::size_t per = frames.nbytes() / 3;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames.buffer().slice(i * per, per),
                  EigerSim::image(static_cast<std::int64_t>(i), "<u2", frames.shape()[1], frames.shape()[2]).buffer());
    }
    EXPECT_FALSE(rig.node->wait(1ms).has_value()) << "the node still runs";
}

INSTANTIATE_TEST_SUITE_P(Faults, EigerFaults, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });
