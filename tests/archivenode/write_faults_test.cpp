// The storage node when the kernel refuses a write of a scan's file (a disk
// that refuses one block or fills, an I/O error, a file-size limit): every
// write of a scan is refused in turn (the write fault shim, a node per
// write), wherever it lands (the start's values, a collect, the stop's
// values, the close), alone or with every write after it, and the stop is
// never answered ok for a file that did not take it; the answer names the
// file and the reason, the node serves the next scan whole and ends with
// status 0 at SIGTERM. A write past the process's file-size limit is such a
// refused write.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "kel/h5/file.hpp"
#include "kel_test/time_factor.hpp"
#include "kel_test/refused_writes.hpp"
#include "kel_test/write_faults.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;
namespace fs = std::filesystem;

namespace {

constexpr int kCollects = 3;
// More writes than a scan of this layout makes: the sweep ends before.
constexpr long kMostWrites = 200;

// Long texts at the start and the stop (a text of 5000 characters lives in
// the file's heap, apart from its dataset).
const std::string kStartText(5000, 's');
const std::string kStopText(5000, 't');

// One file of the start's scan id and text, rows of numbers and small
// frames, and the stop's scan id and text.
std::string fault_settings(const NodeRig& rig) {
    return storage_head(rig) +
           "    file1:\n"
           "      filename: w.h5\n"
           "      directorypath: " + rig.data() + "\n"
           "      time_suffix: false\n"
           "      step:\n"
           "        start:\n"
           "          scan_id: {datasetname: /entry/scan_id}\n"
           "          title: {datasetname: /entry/title}\n"
           "        collect:\n"
           "          img: {datasetname: /entry/data/img}\n"
           "          x: {datasetname: /entry/data/x}\n"
           "        stop:\n"
           "          scan_id: {datasetname: /entry/scan_id_stop}\n"
           "          note: {datasetname: /entry/stop_note}\n"
           "computerCenter:\n"
           "  enable: false\n";
}

void barrier(NodeRig& rig) {  // answered once everything sent before is handled
    rig.send(Map{{"type", "get_current_filelist"}});
    ASSERT_TRUE(rig.reply().has_value()) << rig.err();
}

// Whether the write fault shim refused a write of the node so far.
bool refused(const NodeRig& rig) { return rig.err().find("write_fault_shim: write ") != std::string::npos; }

struct ScanResult {
    std::string reply;
    std::string landed;  // where the shim refused a write: "start", "collect", "stop" or "" (nowhere)
};

// One scan into `folder`/`name`.
ScanResult one_scan(NodeRig& rig, int scan_id, const std::string& folder, const std::string& name) {
    ScanResult result;
    rig.send(Map{{"type", "gui_scan_start"}, {"scan_id", scan_id}, {"scan_type", "step"},
                 {"filelist_dir_name", List{List{folder, name}}}});
    EXPECT_TRUE(rig.reply().has_value()) << rig.err();
    Value start = message("detector_scan_start", scan_id);
    start["title"] = kStartText;
    rig.send(start);
    barrier(rig);
    if (refused(rig)) result.landed = "start";
    for (int i = 0; i < kCollects; ++i) rig.send(collect(scan_id, i));
    barrier(rig);
    if (result.landed.empty() && refused(rig)) result.landed = "collect";
    Value stop = message("detector_scan_stop", scan_id);
    stop["note"] = kStopText;
    rig.send(stop);
    result.reply = rig.reply_text().value_or("no reply");
    if (result.landed.empty() && refused(rig)) result.landed = "stop";
    return result;
}

// Everything the layout asks for reads back from a file answered ok.
void expect_whole(const std::string& file, int scan_id) {
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/scan_id"), Value(scan_id));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/title"), Value(kStartText));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/scan_id_stop"), Value(scan_id));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/stop_note"), Value(kStopText));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/data/x").as_array().to_vector<double>(), (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(kel::h5::shape_of(f.id(), "/entry/data/img"), (std::vector<std::size_t>{kCollects, 4, 5}));
}

// Ends the node with SIGTERM and expects status 0.
void expect_clean_end(NodeRig& rig) {
    ::kill(rig.node->pid(), SIGTERM);
    EXPECT_EQ(rig.node->wait(kel_test::scaled(15s)), 0) << rig.err();
}

struct Refusal {
    const char* name;
    const char* error;
    long times;  // writes refused from the chosen one on (0: every later one, as a disk that fills)
};

class ArchiveNodeRefusedWrite : public ::testing::TestWithParam<Refusal> {};

}  // namespace

// A node per write of the scan, that write refused.
TEST_P(ArchiveNodeRefusedWrite, EveryWriteOfAScanRefusedInTurnFailsItsStopNamingTheFileAndTheNodeEndsCleanly) {
    const Refusal& refusal = GetParam();
    const std::string reason = std::string(refusal.error) == "EIO" ? "Input/output error" : "No space left on device";
    std::set<std::string> landed;
    long nth = 1;
    for (; nth <= kMostWrites; ++nth) {
        SCOPED_TRACE("write " + std::to_string(nth) + " refused");
        NodeRig rig;
        rig.use_settings(fault_settings(rig));
        const std::string folder = rig.data() + "/faults";
        const std::string file = folder + "/w.h5";
        kel_test::WriteFault fault;
        fault.path_part = folder + "/";
        fault.nth = nth;
        fault.times = refusal.times;
        fault.refuse = refusal.error;
        rig.env = kel_test::write_fault_env(fault);
        rig.env.merge(kel_test::failed_close_env());
        rig.env["KEL_EXIT_FLUSH_MS"] = "500";
        ASSERT_TRUE(rig.start()) << rig.err();
        const ScanResult scan = one_scan(rig, 7, folder, "w.h5");
        if (scan.landed.empty()) {  // the scan made fewer writes: none was refused
            EXPECT_EQ(scan.reply, "detector_scan_stop_ok") << rig.err();
            expect_whole(file, 7);
            expect_clean_end(rig);
            break;
        }
        landed.insert(scan.landed);
        SCOPED_TRACE("refused in the " + scan.landed);
        EXPECT_TRUE(scan.reply.starts_with("detector_scan_stop_error: ")) << scan.reply;
        EXPECT_NE(scan.reply.find("'" + file + "'"), std::string::npos) << scan.reply;
        EXPECT_NE(scan.reply.find(reason), std::string::npos) << scan.reply;
        if (refusal.times == 1) {  // the disk takes writes again: the next scan is whole
            const ScanResult next = one_scan(rig, 8, folder, "next.h5");
            EXPECT_EQ(next.reply, "detector_scan_stop_ok") << rig.err();
            expect_whole(folder + "/next.h5", 8);
        }
        expect_clean_end(rig);
    }
    ASSERT_LE(nth, kMostWrites) << "every write refused, yet the scans went on failing";
    EXPECT_EQ(landed, (std::set<std::string>{"start", "collect", "stop"}));
}

INSTANTIATE_TEST_SUITE_P(Errors, ArchiveNodeRefusedWrite,
                         ::testing::Values(Refusal{"OneNoSpace", "ENOSPC", 1}, Refusal{"OneIoError", "EIO", 1},
                                           Refusal{"DiskFullFromThere", "ENOSPC", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit just above the scan's file: the node is not killed
// (SIGXFSZ), the write past it fails as a write error, the stop is answered
// with that failure naming the file, and with the limit lifted the node
// stores the next scan whole.
TEST(ArchiveNodeFileSizeLimit, AWritePastTheLimitFailsTheStopAsAWriteErrorAndTheNodeServesOn) {
    constexpr int kBigFrames = 6;
    NodeRig rig;
    rig.use_settings(fault_settings(rig));
    rig.env = kel_test::failed_close_env();
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string folder = rig.data() + "/limit";
    const std::string file = folder + "/big.h5";
    auto big_collect = [](int i) {  // 64 KiB frames
        Value m = collect(40, i);
        m["img"] = kel::NdArray::from(std::vector<std::uint16_t>(64 * 512, static_cast<std::uint16_t>(i)), {64, 512});
        return m;
    };
    rig.send(Map{{"type", "gui_scan_start"}, {"scan_id", 40}, {"scan_type", "step"},
                 {"filelist_dir_name", List{List{folder, "big.h5"}}}});
    ASSERT_TRUE(rig.reply().has_value()) << rig.err();
    Value start = message("detector_scan_start", 40);
    start["title"] = kStartText;
    rig.send(start);
    for (int i = 0; i < 2; ++i) rig.send(big_collect(i));
    barrier(rig);

    kel_test::limit_file_size(rig.node->pid(), fs::file_size(file) + 4096);
    for (int i = 2; i < kBigFrames; ++i) rig.send(big_collect(i));
    Value stop = message("detector_scan_stop", 40);
    stop["note"] = kStopText;
    rig.send(stop);
    const std::string reply = rig.reply_text().value_or("no reply");
    kel_test::limit_file_size(rig.node->pid(), std::nullopt);

    EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: '" + file + "': writing stopped after ")) << reply;
    EXPECT_NE(reply.find("File too large"), std::string::npos) << reply;
    ASSERT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps serving: " << rig.err();

    const ScanResult next = one_scan(rig, 41, folder, "next.h5");
    EXPECT_EQ(next.reply, "detector_scan_stop_ok") << rig.err();
    expect_whole(folder + "/next.h5", 41);
    expect_clean_end(rig);
}
