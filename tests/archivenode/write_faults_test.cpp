// The storage node when the kernel refuses a write of a scan's file (a disk
// that refuses one block or fills, an I/O error, a file-size limit): one node
// walks every write call of a scan in turn (the write fault shim refuses the
// k-th call to the k-th scan's file), wherever it lands (the start's values,
// a collect, the stop's values, the close), alone or with every write after
// it; the stop is never answered ok for a file that did not take it, the
// answer names the file and the reason and says what a read of the file
// finds, the rows flushed before stay readable, the node stores the next scan
// whole and ends with status 0 at SIGTERM. A write past the process's
// file-size limit is such a refused write.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "kel/h5/file.hpp"
#include "kel_test/refused_writes.hpp"
#include "kel_test/stopped_file.hpp"
#include "kel_test/time_factor.hpp"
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

// Whether the write fault shim refused a write to `file` so far.
bool refused(const NodeRig& rig, const std::string& file) {
    return rig.err().find("to '" + file + "' refused with ") != std::string::npos;
}

struct ScanResult {
    std::string reply;
    std::string landed;  // where the shim refused a write: "start", "collect", "stop" or "" (nowhere)
};

// One scan of `collects` collects (`make` makes collect i of scan s) into `folder`/`name`.
ScanResult one_scan(NodeRig& rig, int scan_id, const std::string& folder, const std::string& name,
                    int collects = kCollects, const std::function<Value(int, int)>& make = collect) {
    const std::string file = folder + "/" + name;
    ScanResult result;
    rig.send(Map{{"type", "gui_scan_start"}, {"scan_id", scan_id}, {"scan_type", "step"},
                 {"filelist_dir_name", List{List{folder, name}}}});
    EXPECT_TRUE(rig.reply().has_value()) << rig.err();
    Value start = message("detector_scan_start", scan_id);
    start["title"] = kStartText;
    rig.send(start);
    barrier(rig);
    if (refused(rig, file)) result.landed = "start";
    for (int i = 0; i < collects; ++i) rig.send(make(scan_id, i));
    barrier(rig);
    if (result.landed.empty() && refused(rig, file)) result.landed = "collect";
    Value stop = message("detector_scan_stop", scan_id);
    stop["note"] = kStopText;
    rig.send(stop);
    result.reply = rig.reply_text().value_or("no reply");
    if (result.landed.empty() && refused(rig, file)) result.landed = "stop";
    return result;
}

// The rows of the first n collects of a scan (collect i: img filled with i,
// x = i / 2, and with `parts` the part pos_<i + 1> holding i): "" when the
// file holds them.
std::string scan_rows(hid_t file, int n, bool parts) {
    if (n == 0) return "";  // the datasets may not be made yet
    const auto x = kel::h5::read(file, "/entry/data/x").as_array().to_vector<double>();
    const kel::NdArray img = kel::h5::read(file, "/entry/data/img").as_array();
    const std::size_t img_rows = img.shape().at(0);
    if (x.size() < static_cast<std::size_t>(n) || img_rows < static_cast<std::size_t>(n)) {
        return "x holds " + std::to_string(x.size()) + " rows, img " + std::to_string(img_rows);
    }
    for (int i = 0; i < n; ++i) {
        if (x[static_cast<std::size_t>(i)] != i / 2.0) return "x[" + std::to_string(i) + "] differs";
        if (img.int_at(static_cast<std::size_t>(i) * (img.count() / img_rows)) != i) {
            return "img[" + std::to_string(i) + "] differs";
        }
        if (!parts) continue;
        char part[32];
        std::snprintf(part, sizeof part, "/entry/data/pos_%06d", i + 1);
        if (kel::h5::read(file, part).as_array().to_vector<std::int64_t>() != std::vector<std::int64_t>{i}) {
            return std::string(part) + " differs";
        }
    }
    return "";
}

// Everything the layout asks for reads back from a file answered ok.
void expect_whole(const std::string& file, int scan_id, int collects = kCollects) {
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/scan_id"), Value(scan_id));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/title"), Value(kStartText));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/scan_id_stop"), Value(scan_id));
    EXPECT_EQ(kel::h5::read(f.id(), "/entry/stop_note"), Value(kStopText));
    const auto n = static_cast<std::size_t>(collects);
    EXPECT_EQ(kel::h5::shape_of(f.id(), "/entry/data/x"), (std::vector<std::size_t>{n}));
    EXPECT_EQ(kel::h5::shape_of(f.id(), "/entry/data/img"), (std::vector<std::size_t>{n, 4, 5}));
    EXPECT_EQ(scan_rows(f.id(), collects, false), "");
}

// What a failed scan's answer must say, wherever the refused write landed:
// it names the file and the reason; a start that failed leaves no file; the
// rest tells what a read of the file finds.
void expect_told(const ScanResult& scan, const std::string& file, const std::string& reason,
                 const kel_test::RowsCheck& rows) {
    EXPECT_TRUE(scan.reply.starts_with("detector_scan_stop_error: ")) << scan.reply;
    EXPECT_NE(scan.reply.find("'" + file + "'"), std::string::npos) << scan.reply;
    EXPECT_NE(scan.reply.find(reason), std::string::npos) << scan.reply;
    if (scan.landed == "start") {
        EXPECT_FALSE(fs::exists(file)) << "a start that failed leaves no file";
    } else {
        EXPECT_EQ(kel_test::told_truly(scan.reply, file, rows), "") << scan.reply;
    }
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

// Starts the node with the shim refusing, for each file in `folder`, the
// write call its name's number gives, as `refusal` tells; false when the
// node does not start.
bool start_refusing(NodeRig& rig, const std::string& folder, const Refusal& refusal) {
    kel_test::WriteFault fault;
    fault.path_part = folder + "/";
    fault.nth_in_name = true;
    fault.times = refusal.times;
    fault.refuse = refusal.error;
    rig.env = kel_test::write_fault_env(fault);
    rig.env.merge(kel_test::failed_close_env());
    rig.env["KEL_EXIT_FLUSH_MS"] = "500";
    return rig.start();
}

}  // namespace

namespace {

// The walk's scans: the collects' `pos` also goes to parts of one row each,
// so that every collect adds a dataset to the file; past the 8th, the group
// holding them keeps its members in an index of its own.
constexpr int kWalkCollects = 10;

std::string walk_settings(const NodeRig& rig) {
    return replaced_once(fault_settings(rig), "          x: {datasetname: /entry/data/x}\n",
                         "          x: {datasetname: /entry/data/x}\n"
                         "          pos: {datasetname: /entry/data/pos, split: true, splitSize: 1}\n");
}

class ArchiveNodeWriteWalk : public ::testing::TestWithParam<Refusal> {};

}  // namespace

// One node walks the write calls of a scan: the scan into "<k>.h5" has its
// k-th write call refused (the shim counts each file's calls), for k = 1, 2,
// ... until a scan makes fewer. Each stop is answered with what a read of
// its file finds, rows flushed before stay readable, a start that failed
// leaves no file, and the node stores a whole scan after each.
TEST_P(ArchiveNodeWriteWalk, EachWriteCallRefusedInTurnIsAnsweredWithWhatAReadOfTheFileFinds) {
    const Refusal& refusal = GetParam();
    const std::string reason = std::string(refusal.error) == "EIO" ? "Input/output error" : "No space left on device";
    NodeRig rig;
    rig.use_settings(walk_settings(rig));
    const std::string folder = rig.data() + "/walk";
    ASSERT_TRUE(start_refusing(rig, folder, refusal)) << rig.err();
    const auto rows = [](hid_t f, int n) { return scan_rows(f, n, true); };
    std::set<std::string> landed;
    kel_test::Accounts accounts;  // how the failed stops told their files
    int k = 1;
    for (; k <= kMostWrites; ++k) {
        SCOPED_TRACE("write call " + std::to_string(k) + " refused");
        const std::string file = folder + "/" + std::to_string(k) + ".h5";
        const ScanResult scan = one_scan(rig, k, folder, std::to_string(k) + ".h5", kWalkCollects);
        if (scan.landed.empty()) {  // the scan made fewer write calls
            EXPECT_EQ(scan.reply, "detector_scan_stop_ok") << rig.err();
            expect_whole(file, k, kWalkCollects);
            break;
        }
        landed.insert(scan.landed);
        SCOPED_TRACE("refused in the " + scan.landed);
        expect_told(scan, file, reason, rows);
        if (scan.landed != "start") {
            // Rows flushed are never lost to a write refused later.
            EXPECT_EQ(scan.reply.find("do not all read back"), std::string::npos) << scan.reply;
            accounts.note(scan.reply);
        }
        const std::string next = "next" + std::to_string(k) + ".h5";
        const ScanResult whole = one_scan(rig, 1000 + k, folder, next, kWalkCollects);
        EXPECT_EQ(whole.reply, "detector_scan_stop_ok") << rig.err();
        expect_whole(folder + "/" + next, 1000 + k, kWalkCollects);
        fs::remove(file);
        fs::remove(folder + "/" + next);
        if (::testing::Test::HasFailure()) break;
    }
    ASSERT_LE(k, kMostWrites) << "every write refused, yet the scans went on failing";
    EXPECT_EQ(landed, (std::set<std::string>{"start", "collect", "stop"}));
    expect_clean_end(rig);
    std::cout << refusal.name << ": a scan of " << k - 1 << " write calls walked; failed stops told their file "
              << accounts.text() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Errors, ArchiveNodeWriteWalk,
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
    EXPECT_EQ(kel_test::told_truly(reply, file,
                                   [](hid_t f, int n) {
                                       const auto x = kel::h5::read(f, "/entry/data/x").as_array().to_vector<double>();
                                       const auto img = kel::h5::read(f, "/entry/data/img").as_array();
                                       if (x.size() < static_cast<std::size_t>(n) || img.shape().at(0) < static_cast<std::size_t>(n))
                                           return std::string("fewer rows");
                                       for (int i = 0; i < n; ++i) {
                                           if (x[static_cast<std::size_t>(i)] != i / 2.0 ||
                                               img.int_at(static_cast<std::size_t>(i) * 64 * 512) != i) {
                                               return "row " + std::to_string(i) + " differs";
                                           }
                                       }
                                       return std::string();
                                   }),
              "")
        << reply;
    EXPECT_EQ(reply.find("do not all read back"), std::string::npos) << reply;
    ASSERT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps serving: " << rig.err();

    const ScanResult next = one_scan(rig, 41, folder, "next.h5");
    EXPECT_EQ(next.reply, "detector_scan_stop_ok") << rig.err();
    expect_whole(folder + "/next.h5", 41);
    expect_clean_end(rig);
}

// A file-size limit at every 192 KiB and a byte of a scan's file (frames of
// a chunk each), from the least a new file needs (the room its start is
// given, 64 KiB) to past the whole scan:
// every stop is answered with what a read of its file finds, the rows
// flushed before stay readable, a start the limit refused leaves no file,
// and with the limit lifted the node stores a whole scan after each.
TEST(ArchiveNodeFileSizeLimit, ALimitAnywhereInTheScanIsAnsweredWithWhatAReadOfTheFileFinds) {
    constexpr int kBigFrames = 4;
    NodeRig rig;
    rig.use_settings(walk_settings(rig));
    rig.env = kel_test::failed_close_env();
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string folder = rig.data() + "/limits";
    const auto big_collect = [](int scan_id, int i) {  // 1 MiB frames, a chunk each
        Value m = collect(scan_id, i);
        m["img"] = kel::NdArray::from(std::vector<std::uint16_t>(512 * 1024, static_cast<std::uint16_t>(i)), {512, 1024});
        return m;
    };
    ASSERT_EQ(one_scan(rig, 1, folder, "whole.h5", kBigFrames, big_collect).reply, "detector_scan_stop_ok") << rig.err();
    const std::uintmax_t whole = fs::file_size(folder + "/whole.h5");
    const auto rows = [](hid_t f, int n) { return scan_rows(f, n, true); };
    kel_test::Accounts accounts;
    std::set<int> kept;  // the appends kept that failed stops told
    int limits = 0, started = 0;
    for (std::uintmax_t limit = 64 * 1024; limit <= whole + 192 * 1024; limit += 192 * 1024 + 1) {
        SCOPED_TRACE("a limit of " + std::to_string(limit) + " bytes");
        const std::string name = "limit" + std::to_string(limit) + ".h5";
        const std::string file = folder + "/" + name;
        kel_test::limit_file_size(rig.node->pid(), limit);
        const ScanResult scan = one_scan(rig, 2, folder, name, kBigFrames, big_collect);
        kel_test::limit_file_size(rig.node->pid(), std::nullopt);
        ++limits;
        if (scan.reply == "detector_scan_stop_ok") {
            EXPECT_LE(fs::file_size(file), limit);
            EXPECT_EQ(rows(kel::h5::File(file, kel::h5::Mode::ReadOnly).id(), kBigFrames), "");
        } else if (scan.reply.starts_with("detector_scan_stop_error: the scan start failed: ")) {
            EXPECT_NE(scan.reply.find("File too large"), std::string::npos) << scan.reply;
            EXPECT_FALSE(fs::exists(file)) << "a start that failed leaves no file";
        } else {
            ++started;
            EXPECT_TRUE(scan.reply.starts_with("detector_scan_stop_error: '" + file + "': writing stopped after "))
                << scan.reply;
            EXPECT_NE(scan.reply.find("File too large"), std::string::npos) << scan.reply;
            EXPECT_EQ(kel_test::told_truly(scan.reply, file, rows), "") << scan.reply;
            EXPECT_EQ(scan.reply.find("do not all read back"), std::string::npos) << scan.reply;
            accounts.note(scan.reply);
            kept.insert(kel_test::appends_kept(scan.reply));
        }
        const ScanResult next = one_scan(rig, 3, folder, "next.h5", kWalkCollects);
        EXPECT_EQ(next.reply, "detector_scan_stop_ok") << rig.err();
        fs::remove(file);
        fs::remove(folder + "/next.h5");
        if (::testing::Test::HasFailure()) break;
    }
    for (int i = 0; i < kBigFrames; ++i) EXPECT_TRUE(kept.contains(i)) << "no limit met collect " << i;
    expect_clean_end(rig);
    std::cout << limits << " limits up to " << whole << " bytes, " << started
              << " met within the scan; failed stops told their file " << accounts.text() << std::endl;
}
