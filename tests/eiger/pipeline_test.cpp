// Eiger series end to end: the detector simulator's stream through an Eiger
// node program, a stop merger and the storage node into HDF5, the series'
// files downloaded, both scan records on Kafka, start and end mirrored.
#include <gtest/gtest.h>

#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "pipeline_rig.hpp"

using namespace eiger_test;
using kel::Map;
using kel::Value;
using kel_test::EigerSim;

namespace {

// The simulator's files of series `id`, by name.
std::vector<std::pair<std::string, std::string>> detector_series(const PipelineRig& rig, std::int64_t id) {
    // Collects only the simulator's files of this series, because earlier series of the same
    // simulator share the folder.
    std::vector<std::pair<std::string, std::string>> out;
    // The trailing underscore keeps id 1 from matching files of series 10; rfind at position 0 is
    // a prefix test.
    const std::string stem = "series_" + std::to_string(id) + "_";
    for (auto& [name, bytes] : folder_contents(rig.detector_files()))
        if (name.rfind(stem, 0) == 0) out.emplace_back(name, bytes);
    return out;
}

// Every frame of the scan's file equals the simulator's image of that index.
void expect_frames(const PipelineRig& rig, int scan_id, int nimages, const std::string& dtype) {
    // Opens the storage node's HDF5 file read-only and compares each frame byte for byte with the
    // simulator's image for that index.
    kel::h5::File f(rig.scan_file(scan_id), kel::h5::Mode::ReadOnly);
    const Value frames = kel::h5::read(f.id(), "/entry/data/frames");
    const kel::NdArray& a = frames.as_array();
    ASSERT_EQ(a.shape().size(), 3u);
    ASSERT_EQ(a.shape()[0], static_cast<std::size_t>(nimages));
    // Each frame's bytes are the total divided by the frame count; five <u2 frames of H×W take
    // 2·H·W bytes each.
    const std::size_t per = a.nbytes() / a.shape()[0];
    for (int i = 0; i < nimages; ++i) {
        const kel::NdArray expected = EigerSim::image(i, dtype, a.shape()[1], a.shape()[2]);
        EXPECT_EQ(a.buffer().slice(static_cast<std::size_t>(i) * per, per), expected.buffer()) << "frame " << i;
    }
}

// Blocks until `count` messages are read from kel-scans, then parses each as JSON.
std::vector<Value> records(const PipelineRig& rig, std::size_t count) {
    std::vector<Value> out;
    for (const std::string& r : kel_test::consume(rig.kafka.bootstrap(), "kel-scans", count)) out.push_back(kel::loads_json(r));
    return out;
}

}  // namespace

// One five-image series of scan 7 through the default frame_feed program.
TEST(EigerPipeline, FrameFeedSeriesReachesTheFileTheFolderKafkaAndTheMirror) {
    PipelineRig rig;
    const std::int64_t id = rig.series(7, 5);
    ASSERT_TRUE(rig.stopped(7)) << rig.logs();
    expect_frames(rig, 7, 5, "<u2");
    EXPECT_EQ(folder_contents(rig.series_folder(7)), detector_series(rig, id)) << "the series folder holds the detector's files";

    // The test expects the first two mirrored messages to be the start and then the end.
    const Value start = rig.mirrored(), end = rig.mirrored();
    ASSERT_TRUE(start.is_map() && end.is_map()) << rig.logs();
    EXPECT_EQ(start.at("type"), Value("start"));
    EXPECT_EQ(start.at("countrate_correction_lookup_table"), Value(0)) << "arrays are 0 in the mirror copy";
    EXPECT_TRUE(start.at("arm_date").is_tagged()) << "tags are kept";
    EXPECT_EQ(start.at("user_data"), rig.user_header(7)) << "the mirror copy has no count added";
    // The end must hold exactly these three keys, with the unique id built from the series number.
    EXPECT_EQ(end, (Value(Map{{"type", "end"}, {"series_id", id}, {"series_unique_id", "sim-" + std::to_string(id)}})));

    const std::vector<Value> sent = records(rig, 2);
    // The two records may come in either order: the node's is found by DIR, and the storage node's
    // by its status key.
    const auto eiger = std::find_if(sent.begin(), sent.end(), [&](const Value& r) { return r.get("DIR") == Value(rig.series_folder(7)); });
    ASSERT_NE(eiger, sent.end()) << kel::repr(Value(kel::List(sent.begin(), sent.end())));
    EXPECT_EQ(eiger->at("scanId"), Value(7));
    // The node's record lists one entry per simulator file of this series.
    EXPECT_EQ(eiger->at("fileList").size(), detector_series(rig, id).size());
    const auto storage = std::find_if(sent.begin(), sent.end(), [&](const Value& r) { return r.contains("status"); });
    ASSERT_NE(storage, sent.end());
    EXPECT_EQ(storage->at("scanId"), Value(7));
    // Beyond the stop line, archiveNode must not have logged any ERROR.
    EXPECT_EQ(rig.archive->err().find("ERROR"), std::string::npos) << rig.logs();
}

// The legacy program names its collect key "data", so the settings route that key to the frames
// dataset.
TEST(EigerPipeline, FrameFeedLegacySeriesReachesTheFileTheFolderKafkaAndTheMirror) {
    RigOptions o;
    o.program = "frame_feed_legacy";
    o.frame_key = "data";
    PipelineRig rig(o);
    const std::int64_t id = rig.series(8, 4);
    ASSERT_TRUE(rig.stopped(8)) << rig.logs();
    expect_frames(rig, 8, 4, "<u2");
    EXPECT_EQ(folder_contents(rig.series_folder(8)), detector_series(rig, id));
    const Value start = rig.mirrored(), end = rig.mirrored();
    ASSERT_TRUE(start.is_map() && end.is_map()) << rig.logs();
    EXPECT_EQ(start.at("htype"), Value("dheader-1.0"));
    EXPECT_EQ(start.at("header_detail"), rig.user_header(8));
    EXPECT_EQ(end, (Value(Map{{"htype", "dseries_end-1.0"}, {"series", id}})));
    // The plain JSON end is first refused by the legacy parser, and that is logged on stdout
    // before the fallback reads it.
    EXPECT_NE(rig.node->out().find("Error parsing legacy message: "), std::string::npos)
        << "the plain JSON end is read by the fallback";
    EXPECT_EQ(records(rig, 2).size(), 2u);

    // The old stream's multipart image: every part on its own; the raw part
    // is refused with a logged error, and the node serves on.
    rig.sim.push_legacy_multipart(id, 0, EigerSim::image(0, "<u2", 4, 4));
    rig.series(9, 2);
    ASSERT_TRUE(rig.stopped(9)) << rig.logs();
    expect_frames(rig, 9, 2, "<u2");
    EXPECT_NE(rig.node->err().find("det1: undecoded message"), std::string::npos) << rig.logs();
}
