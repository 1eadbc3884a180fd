// The storage node and the truth about its files: a disk full at the scan's
// start or filling mid-scan, a scan's file removed, moved, replaced or cut
// under the node, and the HDF5 library shrinking its own files, which is
// none of these.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "kel/fabric/dropped_messages.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/cut_file.hpp"
#include "kel_test/small_disk.hpp"
#include "kel_test/stopped_file.hpp"
#include "kel_test/time_factor.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeight = 256, kWidth = 512;  // 256 KiB frames
constexpr int kFrames = 40;                         // 10 MiB: more than the 4 MiB disk takes

Value frame_collect(int scan_id, int i) {
    Value m = message("detector_scan_collect", scan_id);
    m["frame"] = kel::NdArray::from(std::vector<std::uint16_t>(kHeight * kWidth, static_cast<std::uint16_t>(i)),
                                    {kHeight, kWidth});
    m["batch_id"] = i;
    return m;
}

// One file of frames and batch ids; the frames split in parts of 4 when `split`.
std::string frames_settings(const NodeRig& rig, bool split) {
    return storage_head(rig) +
           "    file1:\n"
           "      filename: frames.h5\n"
           "      directorypath: " + rig.data() + "\n"
           "      time_suffix: false\n"
           "      step:\n"
           "        start:\n"
           "          scan_id: {datasetname: /entry/scan_id}\n"
           "        collect:\n"
           "          frame: {datasetname: /entry/data/frame" + std::string(split ? ", split: true, splitSize: 4" : "") + "}\n"
           "          batch_id: {datasetname: /entry/data/batch_id}\n"
           "        stop:\n"
           "          scan_id: {datasetname: /entry/stop_scan_id}\n"
           "computerCenter:\n"
           "  enable: false\n";
}

void gui_command(NodeRig& rig, int scan_id, const std::string& folder, const std::string& name) {
    rig.send(Map{{"type", "gui_scan_start"},
                 {"scan_id", scan_id},
                 {"scan_type", "step"},
                 {"filelist_dir_name", List{List{folder, name}}}});
    ASSERT_TRUE(rig.reply().has_value()) << rig.err();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The first pixel of row `row` of the frames, wherever the row is kept.
std::uint16_t first_pixel(const std::string& file, bool split, int row) {
    const std::string dataset = split ? "/entry/data/frame_00000" + std::to_string(row / 4 + 1) : "/entry/data/frame";
    const int at = split ? row % 4 : row;
    return read_dataset(file, dataset).as_array().to_vector<std::uint16_t>()[static_cast<std::size_t>(at) * kHeight * kWidth];
}

struct DiskCase {
    const char* name;
    bool split;
};

class ArchiveNodeFullDisk : public ::testing::TestWithParam<DiskCase> {};

}  // namespace

TEST_P(ArchiveNodeFullDisk, TheStopFailsWithTheReasonTheRowsBeforeReadBackAndTheNodeEndsCleanly) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    const bool split = GetParam().split;
    kel_test::SmallDisk disk(4);
    NodeRig rig;
    rig.use_settings(frames_settings(rig, split));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string file = disk.str() + "/full.h5";

    gui_command(rig, 3, disk.str(), "full.h5");
    rig.send(message("detector_scan_start", 3));
    for (int i = 0; i < kFrames; ++i) rig.send(frame_collect(3, i));
    rig.send(message("detector_scan_stop", 3));
    const std::string reply = rig.reply_text().value_or("no reply");

    EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: '" + file + "': writing stopped after ")) << reply;
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
    EXPECT_NE(reply.find("the file is readable"), std::string::npos) << reply;
    const int kept = kel_test::appends_kept(reply);
    ASSERT_GT(kept, 0) << reply;
    ASSERT_LT(kept, kFrames) << reply;

    // Every collect from the failing one on is not written; the ERROR lines
    // say why and are counted: the 1st, 10th, 100th, then every 1000th.
    const std::string err = rig.err();
    std::size_t reported = 0;
    for (std::uint64_t n = 1; n <= static_cast<std::uint64_t>(kFrames - kept); ++n) reported += kel::drop_reported(n);
    EXPECT_EQ(occurrences(err, "' not written: "), reported) << err;
    EXPECT_NE(err.find("ERROR root: archiveNode: scan 3, frame " + std::to_string(kept) + ": '" + file +
                       "' not written: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("No space left on device; 1 collect of this scan not written to it so far"), std::string::npos)
        << err;

    // The rows before the failure read back.
    const auto ids = read_dataset(file, "/entry/data/batch_id").as_array().to_vector<std::int64_t>();
    ASSERT_GE(ids.size(), static_cast<std::size_t>(kept));
    for (int i = 0; i < kept; ++i) {
        EXPECT_EQ(ids[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(first_pixel(file, split, i), i);
    }

    // The node goes on: with the space back, the next scan is whole, and it ends cleanly.
    fs::remove(file);
    gui_command(rig, 4, disk.str(), "good.h5");
    rig.send(message("detector_scan_start", 4));
    for (int i = 0; i < 2; ++i) rig.send(frame_collect(4, i));
    rig.send(message("detector_scan_stop", 4));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();
    EXPECT_EQ(read_dataset(disk.str() + "/good.h5", "/entry/data/batch_id").as_array().to_vector<int>(),
              (std::vector<int>{0, 1}));
    ::kill(rig.node->pid(), SIGTERM);
    EXPECT_EQ(rig.node->wait(15s), 0) << rig.err();
}

INSTANTIATE_TEST_SUITE_P(Layouts, ArchiveNodeFullDisk,
                         ::testing::Values(DiskCase{"plain", false}, DiskCase{"split", true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct UnderTheNode {
    const char* name;
    std::function<void(const std::string& path)> act;
    std::string told;  // what the stop says happened to the file
};

}  // namespace

TEST(ArchiveNodeFileUnderTheNode, AFileRemovedMovedReplacedOrCutMidScanFailsTheStopNamingItAndWhatHappened) {
    const std::vector<UnderTheNode> cases = {
        {"removed", [](const std::string& p) { fs::remove(p); }, "the file was removed during the scan"},
        {"moved", [](const std::string& p) { fs::rename(p, p + ".moved"); },
         "the file was moved away from its path during the scan"},
        {"replaced",
         [](const std::string& p) {
             kel_test::write_file(p + ".other", "another file");
             fs::rename(p + ".other", p);
         },
         "another file took its path during the scan"},
        {"cut to 0 bytes", [](const std::string& p) { fs::resize_file(p, 0); }, "the file was cut to 0 bytes (it held "},
        {"cut to 4096 bytes", [](const std::string& p) { fs::resize_file(p, 4096); },
         "the file was cut to 4096 bytes (it held "},
    };
    for (const UnderTheNode& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRig rig;
        ASSERT_TRUE(rig.start()) << rig.err();
        const std::string dir = rig.data() + "/under";
        const std::string file = dir + "/a.h5";
        ASSERT_TRUE(rig.open_scan(5, dir, 5));
        rig.send(Map{{"type", "get_current_filelist"}});  // answered after the collects are written
        ASSERT_TRUE(rig.reply().has_value());
        ASSERT_GT(fs::file_size(file), 4096u);
        c.act(file);
        for (int i = 5; i < 10; ++i) rig.send(collect(5, i));
        rig.send(message("detector_scan_stop", 5));
        const std::string reply = rig.reply_text().value_or("no reply");

        EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: '" + file + "': " + c.told)) << reply;
        EXPECT_EQ(reply.find(dir + "/b.h5"), std::string::npos) << "the other file is whole: " << reply;
        EXPECT_NE(rig.err().find("ERROR root: archiveNode: scan 5, frame 5: '" + file + "' not written: " + c.told),
                  std::string::npos)
            << rig.err();
        EXPECT_EQ(dataset_shape(dir + "/b.h5", "/monitor/x"), (std::vector<std::size_t>{10}));
        EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
        fs::remove(file + ".moved");
    }
}

// The scan's file cut at many moments while 1.2 MB frames are written, each
// once the node has written the collect it follows (the last right before the
// stop), and left so or grown back to its size as when the library writes
// past the cut: the stop is never answered ok for a file that does not read
// back whole, and it names the file and what happened.
TEST(ArchiveNodeFileUnderTheNode, AFileCutAtManyMomentsOfTheScanIsNeverAnsweredOk) {
    constexpr int kCutFrames = 6;
    NodeRig rig;
    rig.use_settings(frames_settings(rig, false));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/cut";
    int scan_id = 10;
    for (const kel_test::CutMoment& moment : kel_test::cut_moments(kCutFrames)) {
        SCOPED_TRACE(moment.name);
        ++scan_id;
        const std::string name = "cut" + std::to_string(scan_id) + ".h5";
        const std::string file = dir + "/" + name;
        gui_command(rig, scan_id, dir, name);
        rig.send(message("detector_scan_start", scan_id));
        auto send_frame = [&](int i) {
            Value m = message("detector_scan_collect", scan_id);
            m["frame"] = kel_test::cut_frame(i);
            m["batch_id"] = i;
            rig.send(m);
        };
        for (int i = 0; i < moment.after; ++i) send_frame(i);
        rig.send(Map{{"type", "get_current_filelist"}});  // answered once the collects before are written
        ASSERT_TRUE(rig.reply().has_value()) << rig.err();
        kel_test::cut(file, moment);
        for (int i = moment.after; i < kCutFrames; ++i) send_frame(i);
        rig.send(message("detector_scan_stop", scan_id));
        const std::string reply = rig.reply_text().value_or("no reply");

        if (reply == "detector_scan_stop_ok") {
            EXPECT_EQ(kel_test::frames_differ(file, "/entry/data/frame", kCutFrames), "") << "answered ok";
        } else {
            EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: '" + file + "': " + moment.told())) << reply;
        }
        EXPECT_NE(reply, "detector_scan_stop_ok") << "a cut file is never whole here";
    }
    EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
}

namespace {

// One file per layout of the example settings and the README: images, numbers
// and texts, whole and split into parts of several sizes.
struct Layout {
    const char* file;
    std::string collect;  // the collect table
};

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"plain.h5",
         "          img: {datasetname: /entry/data/img}\n"
         "          small: {datasetname: /entry/data/small, split: true, splitSize: 1000}\n"
         "          x: {datasetname: /entry/data/x}\n"
         "          label: {datasetname: /entry/data/label}\n"},
        {"split16.h5", "          img: {datasetname: /entry/data/img, split: true, splitSize: 16}\n"},
        {"split3.h5",
         "          small: {datasetname: /entry/data/small, split: true, splitSize: 3}\n"
         "          x: {datasetname: /entry/data/x, dtype: float64, miss: hold, default: -1}\n"
         "          label: {datasetname: /entry/data/label, split: true, splitSize: 7}\n"},
    };
    return all;
}

Value layout_collect(int i) {
    Value m = message("detector_scan_collect", 6);
    m["img"] = kel::NdArray::from(std::vector<std::uint16_t>(64 * 64, static_cast<std::uint16_t>(i)), {64, 64});
    m["small"] = kel::NdArray::from(std::vector<std::uint16_t>(20, static_cast<std::uint16_t>(i)), {4, 5});
    m["x"] = i / 2.0;
    m["label"] = "frame " + std::to_string(i);
    return m;
}

// The rows of `name` in `file` in order, whole or from its parts.
List rows_of(const std::string& file, const std::string& name) {
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    std::vector<std::string> parts;
    if (kel::h5::exists(f.id(), name)) {
        parts.push_back(name);
    } else {
        for (int p = 1;; ++p) {
            char part[96];
            std::snprintf(part, sizeof part, "%s_%06d", name.c_str(), p);
            if (!kel::h5::exists(f.id(), part)) break;
            parts.emplace_back(part);
        }
    }
    List rows;
    for (const std::string& part : parts) {
        const Value all = kel::h5::read(f.id(), part);
        if (all.is_list()) {
            for (const Value& text : all.as_list()) rows.push_back(text);
            continue;
        }
        const kel::NdArray& a = all.as_array();
        const std::size_t per_row = a.shape().at(0) == 0 ? 0 : a.count() / a.shape().at(0);
        for (std::size_t r = 0; r < a.shape().at(0); ++r) {
            rows.push_back(a.type().kind == 'f' ? Value(a.real_at(r * per_row)) : Value(a.int_at(r * per_row)));
        }
    }
    return rows;
}

}  // namespace

// A few hundred collects into every layout, watched before every write: the
// HDF5 library gives back space at a file's end as parts fill (it cuts its own
// file), which is no cut under the node; the scan is stored whole.
TEST(ArchiveNodeLayouts, EveryLayoutTakesAFewHundredCollectsWholeWhileItsFilesAreWatched) {
    constexpr int kCollects = 200;
    NodeRig rig;
    std::string text = storage_head(rig);
    for (const Layout& l : layouts()) {
        text += std::string("    ") + l.file + ":\n"
                "      filename: " + l.file + "\n"
                "      directorypath: " + rig.data() + "\n"
                "      time_suffix: false\n"
                "      step:\n"
                "        start: {}\n"
                "        collect:\n" + l.collect +
                "        stop: {}\n";
    }
    rig.use_settings(text + "computerCenter:\n  enable: false\n");
    ASSERT_TRUE(rig.start()) << rig.err();

    rig.send(Map{{"type", "detector_scan_start"}, {"scan_id", 6}, {"scan_type", "step"}});
    for (int i = 0; i < kCollects; ++i) rig.send(layout_collect(i));
    rig.send(message("detector_scan_stop", 6));
    ASSERT_EQ(rig.reply_text(kel_test::scaled(60s)), "detector_scan_stop_ok") << rig.err();

    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.file);
        const std::string file = rig.data() + "/" + l.file;
        for (const char* name : {"img", "small", "x", "label"}) {
            if (l.collect.find(std::string(name) + ":") == std::string::npos) continue;
            SCOPED_TRACE(name);
            const List rows = rows_of(file, std::string("/entry/data/") + name);
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCollects));
            for (int i = 0; i < kCollects; ++i) {
                const Value expected = std::string(name) == "label" ? Value("frame " + std::to_string(i))
                                       : std::string(name) == "x"   ? Value(i / 2.0)
                                                                    : Value(static_cast<std::int64_t>(i));
                ASSERT_EQ(rows[static_cast<std::size_t>(i)], expected) << "row " << i;
            }
        }
    }
    EXPECT_EQ(rig.err().find("ERROR"), std::string::npos) << rig.err();
}

// A disk with no room at the scan's start: the start fails at once, naming the
// file asked for and why, leaves no file, and the stop says so; the node ends
// cleanly.
TEST(ArchiveNodeFullDisk, AStartOnAFullDiskFailsAtOnceAndLeavesNoFile) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    kel_test::SmallDisk disk(1);
    disk.fill();
    NodeRig rig;
    rig.use_settings(frames_settings(rig, true));
    ASSERT_TRUE(rig.start()) << rig.err();

    gui_command(rig, 8, disk.str(), "s1.h5");
    rig.send(message("detector_scan_start", 8));
    for (int i = 0; i < 3; ++i) rig.send(frame_collect(8, i));
    rig.send(message("detector_scan_stop", 8));
    const std::string reply = rig.reply_text().value_or("no reply");
    EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: the scan start failed: cannot create HDF5 file '" + disk.str() +
                                  "/s1.h5': No space left on device"))
        << reply;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(disk.str())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"filler"});
    ::kill(rig.node->pid(), SIGTERM);
    EXPECT_EQ(rig.node->wait(15s), 0) << rig.err();
}
