// The GUI side's own storage (PanelNode_fx, ladder) when its disk fails it:
// full at the scan's start, filling mid-scan, one write refused wherever it
// lands, the scan's file cut. The stop tells what each file holds, a failed
// scan is reported nowhere, the rows before the failure read back, a start
// leaves no file, a refused or cut file is never answered ok, and the host
// ends cleanly afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/cut_file.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/small_disk.hpp"
#include "kel_test/stopped_file.hpp"
#include "kel_test/refused_writes.hpp"
#include "kel_test/write_faults.hpp"

using namespace gui_test;
namespace fs = std::filesystem;
namespace h5 = kel::h5;

namespace {

constexpr int kFrames = 40;  // of 128 KiB: 5 MiB, more than the 2 MiB disk takes

// One file on the small disk: 256x256 uint16 frames and their i0.
std::string storage_settings(const std::string& scan_type, const std::string& folder,
                             const std::string& frame_shape = "256, 256", const std::string& filename = "s1.h5") {
    return "storage:\n  enable: true\n  files:\n    file1:\n      filename: " + filename + "\n"
           "      directorypath: " + folder + "\n      time_suffix: false\n"
           "      " + scan_type + ":\n"
           "        start:\n          energy: {datasetname: /entry/start/energy}\n"
           "        key2dataset:\n"
           "          data1: {datasetname: /entry/data/data1, shape: [100, " + frame_shape + "], dtype: '<u2'}\n"
           "          i0: {datasetname: /entry/data/i0, shape: [100], dtype: float64}\n"
           "        stop:\n          time: {datasetname: /entry/stop/time}\n";
}

Value frame_collect(int i) {
    Value m = Map{{"type", "detector_scan_collect"}, {"i0", i}};
    m["data1"] = kel::NdArray::from(std::vector<std::uint16_t>(256 * 256, static_cast<std::uint16_t>(i)), {256, 256});
    return m;
}

// The rows of the first n collects of a scan (collect i: i0 = i, data1
// filled with i): "" when the file holds them.
std::string scan_rows(hid_t file, int n) {
    if (n == 0) return "";  // the datasets may not be made yet
    const auto i0 = h5::read(file, "/entry/data/i0").as_array().to_vector<double>();
    const kel::NdArray data1 = h5::read(file, "/entry/data/data1").as_array();
    if (i0.size() < static_cast<std::size_t>(n) || data1.shape().at(0) < static_cast<std::size_t>(n)) {
        return "i0 holds " + std::to_string(i0.size()) + " rows, data1 " + std::to_string(data1.shape().at(0));
    }
    const std::size_t per_row = data1.count() / data1.shape().at(0);
    for (int i = 0; i < n; ++i) {
        if (i0[static_cast<std::size_t>(i)] != i || data1.int_at(static_cast<std::size_t>(i) * per_row) != i) {
            return "row " + std::to_string(i) + " differs";
        }
    }
    return "";
}

// The settings with a second stop value, a long text under `note`.
std::string replaced_stop(const std::string& settings) {
    const std::string stop = "        stop:\n          time: {datasetname: /entry/stop/time}\n";
    const auto at = settings.find(stop);
    return settings.substr(0, at) + stop + "          note: {datasetname: /entry/stop/note}\n" + settings.substr(at + stop.size());
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a stop that met the full disk mid-scan says, and the rows before it read back.
void expect_rows_before_kept(const std::string& failure, const std::string& file) {
    EXPECT_TRUE(failure.starts_with("'" + file + "': writing stopped after ")) << failure;
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    EXPECT_NE(failure.find("the file is readable and holds the rows of the "), std::string::npos) << failure;
    const int kept = kel_test::appends_kept(failure);
    ASSERT_GT(kept, 0) << failure;
    ASSERT_LT(kept, kFrames) << failure;
    h5::File f(file, h5::Mode::ReadOnly);
    const auto i0 = h5::read(f.id(), "/entry/data/i0").as_array().to_vector<int>();
    const auto frames = h5::read(f.id(), "/entry/data/data1").as_array().to_vector<std::uint16_t>();
    ASSERT_GE(i0.size(), static_cast<std::size_t>(kept));
    for (int i = 0; i < kept; ++i) {
        EXPECT_EQ(i0[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(frames.at(static_cast<std::size_t>(i) * 256 * 256), i);
    }
}


}  // namespace

TEST(PanelNodeFxFullDisk, AFullDiskFailsTheStopReportsNothingKeepsTheRowsBeforeAndTheHostEndsCleanly) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    kel_test::SmallDisk disk(2);
    kel_test::KafkaMock kafka({"--topic", "scans"});
    Home home;
    home.write(storage_settings("fly", home.path("data")) + "computerCenter:\n  enable: true\n  ip: 127.0.0.1\n  port: " +
               std::to_string(kafka.port()) + "\n  topic: scans\n  mod: '0o640'\n");
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);
    const std::string file = disk.str() + "/s1.h5";
    auto scan = [&](int scan_id, int frames) {
        Value command = Map{{"type", "gui_scan_start"}, {"frame_count", kFrames}, {"scan_type", "fly"},
                            {"filepath_store_dir", disk.str()}, {"filepath_store_filename", "s1.h5"}};
        gui.send(command);
        EXPECT_EQ(gui.reply(), "gui_scan_start_ok");
        gui.send(Map{{"type", "detector_scan_start"}, {"scan_id", scan_id}, {"energy", 8.5}});
        for (int i = 0; i < frames; ++i) gui.send(frame_collect(i));
        gui.send(Map{{"type", "detector_scan_stop"}});
        return gui.reply().value_or("no reply");
    };

    // Full at the start: the start fails at once naming the file, and nothing is left.
    disk.fill();
    const std::string at_start = scan(1, 2);
    EXPECT_EQ(at_start, "detector_scan_stop_error: the scan was never stored: its start failed: cannot create HDF5 file '" +
                            file + "': No space left on device");
    EXPECT_EQ(names_in(disk.str()), std::vector<std::string>{"filler"});
    const auto results = host.wait_results(5);  // gui_scan_start, start, 2 collects, stop
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(results[1].starts_with("error: cannot create HDF5 file '" + file + "'")) << results[1];
    EXPECT_TRUE(results[2].starts_with("error: detector_scan_collect of a scan whose start failed")) << results[2];

    // Full mid-scan: the stop tells what the file holds; no record, no mode.
    fs::remove(disk.str() + "/filler");
    const std::string mid_scan = scan(2, kFrames);
    ASSERT_TRUE(mid_scan.starts_with("detector_scan_stop_error: ")) << mid_scan;
    expect_rows_before_kept(mid_scan.substr(std::string("detector_scan_stop_error: ").size()), file);
    EXPECT_NE(mode_of(file), 0640u) << "a scan not stored whole gets no mode";
    EXPECT_TRUE(host.proc.wait_for_error("' not written: ", 15s)) << host.proc.err();
    EXPECT_TRUE(host.proc.wait_for_error("No space left on device; 1 collect of this scan not written to it so far", 15s))
        << host.proc.err();

    // With room again, the next scan is stored and reported, and it alone.
    fs::remove(file);
    EXPECT_EQ(scan(3, 2), "detector_scan_stop_ok");
    const Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "scans", 1).at(0));
    EXPECT_EQ(record.get("scanId"), Value(3));
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "scans"), 1);
    EXPECT_EQ(mode_of(file), 0640u);

    ::kill(host.proc.pid(), SIGTERM);
    EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
}

TEST(LadderFullDisk, AFullDiskFailsTheStopKeepsTheRowsBeforeAndTheHostEndsCleanly) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    kel_test::SmallDisk disk(2);
    Home home;
    home.write(storage_settings("ladder", disk.str()), kFrames);
    Host host(home, library("ladder"), {"--handler", "ladder", "--brief"});
    Peer detector(home.detector_port);
    const std::string file = disk.str() + "/s1.h5";
    auto scan = [&](int frames) {
        detector.send(Map{{"type", "detector_scan_start"}, {"energy", 8.5}});
        for (int i = 0; i < frames; ++i) detector.send(frame_collect(i));
        detector.send(Map{{"type", "detector_scan_stop"}});
        return kel::loads_json(detector.reply().value_or("null"));
    };

    disk.fill();
    const Value at_start = scan(0);
    EXPECT_EQ(at_start.get("stop"), Value("error"));
    EXPECT_EQ(at_start.get("error"), Value("the scan was never stored: its start failed: cannot create HDF5 file '" + file +
                                           "': No space left on device"));
    EXPECT_EQ(names_in(disk.str()), std::vector<std::string>{"filler"});

    fs::remove(disk.str() + "/filler");
    const Value mid_scan = scan(kFrames);
    EXPECT_EQ(mid_scan.get("stop"), Value("error"));
    ASSERT_TRUE(mid_scan.get("error").is_text()) << kel::repr(mid_scan);
    expect_rows_before_kept(mid_scan.get("error").as_text(), file);

    fs::remove(file);
    EXPECT_EQ(scan(2), Value(Map{{"stop", "ok"}}));
    h5::File f(file, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/entry/data/i0").as_array().to_vector<int>(), (std::vector<int>{0, 1}));

    ::kill(host.proc.pid(), SIGTERM);
    EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
}

namespace {

// A GUI-side writer in panel_host, and how one scan goes to it.
struct CutWriter {
    const char* name;
    std::string scan_type;
    std::vector<std::string> args;  // of panel_host, after the library
    bool gui_command;               // the scan starts with the GUI's gui_scan_start (its peer gets the replies)
};

// PanelNode_fx and ladder.
const std::vector<CutWriter>& gui_writers() {
    static const std::vector<CutWriter> writers = {
        {"PanelNode_fx", "fly", {"--brief"}, true},
        {"ladder", "ladder", {"--handler", "ladder", "--brief"}, false},
    };
    return writers;
}

}  // namespace

// The scan's file cut at many moments while 1.2 MB frames are written, each
// once the writer has handled the collect it follows (the last right before
// the stop), and left so or grown back to its size as when the library writes
// past the cut: the stop is never answered ok for a file that does not read
// back whole, and it names the file and what happened.
TEST(GuiStorageFileCut, AFileCutAtManyMomentsOfTheScanIsNeverAnsweredOk) {
    constexpr int kCutFrames = 6;
    for (const CutWriter& w : gui_writers()) {
        SCOPED_TRACE(w.name);
        Home home;
        const std::string folder = home.path("data");
        home.write(storage_settings(w.scan_type, folder, "640, 960") + "computerCenter:\n  enable: false\n", kCutFrames);
        Host host(home, library(w.name), w.args);
        Peer peer(w.gui_command ? home.gui_port : home.detector_port);
        const std::string file = folder + "/s1.h5";
        std::size_t handled = 0;  // calls the host has printed a result for
        int scan_id = 0;
        for (const kel_test::CutMoment& moment : kel_test::cut_moments(kCutFrames)) {
            SCOPED_TRACE(moment.name);
            ++scan_id;
            if (w.gui_command) {
                peer.send(Map{{"type", "gui_scan_start"}, {"frame_count", kCutFrames}, {"scan_type", w.scan_type},
                              {"filepath_store_dir", folder}, {"filepath_store_filename", "s1.h5"}});
                ASSERT_EQ(peer.reply(), "gui_scan_start_ok");
                ++handled;
            }
            peer.send(Map{{"type", "detector_scan_start"}, {"scan_id", scan_id}, {"energy", 8.5}});
            auto send_frame = [&](int i) {
                Value m = Map{{"type", "detector_scan_collect"}, {"i0", i}};
                m["data1"] = kel_test::cut_frame(i);
                peer.send(m);
            };
            for (int i = 0; i < moment.after; ++i) send_frame(i);
            handled += 1 + static_cast<std::size_t>(moment.after);
            ASSERT_EQ(host.wait_results(handled).size(), handled) << host.proc.out();
            kel_test::cut(file, moment);
            for (int i = moment.after; i < kCutFrames; ++i) send_frame(i);
            peer.send(Map{{"type", "detector_scan_stop"}});
            handled += 1 + static_cast<std::size_t>(kCutFrames - moment.after);
            const std::string reply = peer.reply().value_or("no reply");

            // PanelNode_fx answers a text, ladder a record.
            const Value answer = w.gui_command ? Value(reply) : parsed(reply);
            const bool ok = answer == Value("detector_scan_stop_ok") || answer == Value(Map{{"stop", "ok"}});
            if (ok) {
                EXPECT_EQ(kel_test::frames_differ(file, "/entry/data/data1", kCutFrames), "") << "answered ok";
            }
            EXPECT_FALSE(ok) << "a cut file is never whole here";
            const std::string told = answer.get("error").is_text() ? answer.get("error").as_text() : reply;
            EXPECT_NE(told.find("'" + file + "': " + moment.told()), std::string::npos) << reply;
            ASSERT_EQ(host.wait_results(handled).size(), handled) << host.proc.out();
            std::filesystem::remove(file);  // the next scan takes the same name
        }
        ::kill(host.proc.pid(), SIGTERM);
        EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
    }
}

namespace {

// Long texts of the GUI's metadata and of the stop: a text of 5000
// characters lives in the file's heap, apart from its dataset.
const std::string kSampleText(5000, 'q');
const std::string kStopNote(5000, 'n');

struct RefusedCase {
    const char* name;
    std::size_t writer;  // in gui_writers()
    const char* error;   // the errno the writes are refused with
    long times;          // writes refused from the chosen one on (0: every later one, as a disk that fills)
};

// The settings of a scan of `w` into `folder`/`name`: frames of 4x5, the
// stop's long text.
std::string refusal_settings(const CutWriter& w, const std::string& folder, const std::string& name,
                             const std::vector<std::size_t>& frame = {4, 5}) {
    const std::string shape = std::to_string(frame.at(0)) + ", " + std::to_string(frame.at(1));
    return replaced_stop(storage_settings(w.scan_type, folder, shape, name)) + "computerCenter:\n  enable: false\n";
}

struct GuiScan {
    std::string reply;
    Value answer;        // PanelNode_fx answers a text, ladder a record
    bool ok = false;
    std::string told;    // the failure the answer tells
    std::string landed;  // where the shim refused a write to the file: "start", "collect", "stop" or ""
};

// One scan of `collects` collects of `frame`-shaped frames by `w` in `host`
// into `folder`/`name` (ladder's name comes from the settings, written
// anew); `handled` counts the host's results.
GuiScan gui_scan(const CutWriter& w, const Home& home, Host& host, Peer& peer, std::size_t& handled,
                 const std::string& folder, const std::string& name, int collects,
                 const std::vector<std::size_t>& frame = {4, 5}) {
    GuiScan scan;
    const std::string file = folder + "/" + name;
    const auto look = [&](const char* phase) {
        EXPECT_EQ(host.wait_results(handled).size(), handled) << host.proc.out();
        if (scan.landed.empty() && host.proc.err().find("to '" + file + "' refused with ") != std::string::npos) {
            scan.landed = phase;
        }
    };
    home.write(refusal_settings(w, folder, name, frame), collects);
    if (w.gui_command) {
        peer.send(Map{{"type", "gui_scan_start"}, {"frame_count", collects}, {"scan_type", w.scan_type},
                      {"filepath_store_dir", folder}, {"filepath_store_filename", name},
                      {"metadata_generator", Map{{"sample_information", Map{{"samplename", kSampleText}}}}}});
        EXPECT_EQ(peer.reply(), "gui_scan_start_ok");
        ++handled;
    }
    peer.send(Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"energy", 8.5}});
    ++handled;
    look("start");
    for (int i = 0; i < collects; ++i) {
        Value m = Map{{"type", "detector_scan_collect"}, {"i0", i}};
        m["data1"] = kel::NdArray::from(std::vector<std::uint16_t>(frame.at(0) * frame.at(1), static_cast<std::uint16_t>(i)),
                                        frame);
        peer.send(m);
    }
    handled += static_cast<std::size_t>(collects);
    look("collect");
    peer.send(Map{{"type", "detector_scan_stop"}, {"note", kStopNote}});
    ++handled;
    scan.reply = peer.reply().value_or("no reply");
    look("stop");
    scan.answer = w.gui_command ? Value(scan.reply) : parsed(scan.reply);
    scan.ok = scan.answer == Value("detector_scan_stop_ok") || scan.answer == Value(Map{{"stop", "ok"}});
    scan.told = scan.answer.get("error").is_text() ? scan.answer.get("error").as_text() : scan.reply;
    return scan;
}

// Everything a scan of `collects` collects by `w` wrote reads back from `file`.
void expect_whole(const CutWriter& w, const std::string& file, int collects) {
    h5::File f(file, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/entry/start/energy"), Value(8.5));
    EXPECT_EQ(h5::read(f.id(), "/entry/stop/note"), Value(kStopNote));
    EXPECT_EQ(h5::shape_of(f.id(), "/entry/data/i0"), (std::vector<std::size_t>{static_cast<std::size_t>(collects)}));
    EXPECT_EQ(scan_rows(f.id(), collects), "");
    if (w.gui_command) {
        EXPECT_EQ(h5::read(f.id(), "/entry/sample/samplename"), Value(kSampleText));
    }
}

// What a failed scan's answer must say, wherever the refused write landed:
// it names the file and the reason; a start that failed leaves no file; the
// rest tells what a read of the file finds.
void expect_told(const GuiScan& scan, const std::string& file, const std::string& reason) {
    EXPECT_FALSE(scan.ok) << "a refused write is never answered ok";
    EXPECT_NE(scan.told.find("'" + file + "'"), std::string::npos) << scan.reply;
    EXPECT_NE(scan.told.find(reason), std::string::npos) << scan.reply;
    if (scan.landed == "start") {
        EXPECT_FALSE(fs::exists(file)) << "a start that failed leaves no file";
    } else {
        EXPECT_EQ(kel_test::told_truly(scan.told, file, scan_rows), "") << scan.told;
    }
}

}  // namespace

namespace {

class GuiStorageWriteWalk : public ::testing::TestWithParam<RefusedCase> {};

}  // namespace

// One host walks the write calls of a scan: the scan into "<k>.h5" has its
// k-th write call refused (the shim counts each file's calls), for k = 1, 2,
// ... until a scan makes fewer. Each stop is answered with what a read of
// its file finds, rows flushed before stay readable, a start that failed
// leaves no file, the host stores a whole scan after each and ends with
// status 0 at SIGTERM.
TEST_P(GuiStorageWriteWalk, EachWriteCallRefusedInTurnIsAnsweredWithWhatAReadOfTheFileFinds) {
    constexpr int kCollects = 4;
    constexpr long kMostWrites = 300;  // more than a scan makes: the walk ends before
    const CutWriter& w = gui_writers().at(GetParam().writer);
    const std::string reason = std::string(GetParam().error) == "EIO" ? "Input/output error" : "No space left on device";
    Home home;
    const std::string folder = home.path("data");
    home.write(refusal_settings(w, folder, "0.h5"), kCollects);
    kel_test::WriteFault fault;
    fault.path_part = folder + "/";
    fault.nth_in_name = true;
    fault.times = GetParam().times;
    fault.refuse = GetParam().error;
    std::map<std::string, std::string> env = kel_test::write_fault_env(fault);
    env.merge(kel_test::failed_close_env());
    Host host(home, library(w.name), w.args, env);
    Peer peer(w.gui_command ? home.gui_port : home.detector_port);
    std::size_t handled = 0;
    std::set<std::string> landed;
    kel_test::Accounts accounts;  // how the failed stops told their files
    long k = 1;
    for (; k <= kMostWrites; ++k) {
        SCOPED_TRACE("write call " + std::to_string(k) + " refused");
        const std::string name = std::to_string(k) + ".h5";
        const std::string file = folder + "/" + name;
        const GuiScan scan = gui_scan(w, home, host, peer, handled, folder, name, kCollects);
        if (scan.landed.empty()) {  // the scan made fewer write calls
            EXPECT_TRUE(scan.ok) << scan.reply << host.proc.err();
            expect_whole(w, file, kCollects);
            break;
        }
        landed.insert(scan.landed);
        SCOPED_TRACE("refused in the " + scan.landed);
        expect_told(scan, file, reason);
        // Rows flushed are never lost to a write refused later.
        EXPECT_EQ(scan.told.find("do not all read back"), std::string::npos) << scan.told;
        if (scan.landed != "start") accounts.note(scan.told);
        const std::string next = "next" + std::to_string(k) + ".h5";
        const GuiScan whole = gui_scan(w, home, host, peer, handled, folder, next, kCollects);
        EXPECT_TRUE(whole.ok) << whole.reply << host.proc.err();
        expect_whole(w, folder + "/" + next, kCollects);
        fs::remove(file);
        fs::remove(folder + "/" + next);
        if (::testing::Test::HasFailure()) break;
    }
    ASSERT_LE(k, kMostWrites) << "every write refused, yet the scans went on failing";
    EXPECT_EQ(landed, (std::set<std::string>{"start", "collect", "stop"}));
    ::kill(host.proc.pid(), SIGTERM);
    EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
    std::cout << w.name << ": a scan of " << k - 1 << " write calls walked; failed stops told their file "
              << accounts.text() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Writers, GuiStorageWriteWalk,
                         ::testing::Values(RefusedCase{"PanelNodeFxOneNoSpace", 0, "ENOSPC", 1},
                                           RefusedCase{"PanelNodeFxOneIoError", 0, "EIO", 1},
                                           RefusedCase{"PanelNodeFxDiskFullFromThere", 0, "ENOSPC", 0},
                                           RefusedCase{"LadderOneNoSpace", 1, "ENOSPC", 1},
                                           RefusedCase{"LadderOneIoError", 1, "EIO", 1},
                                           RefusedCase{"LadderDiskFullFromThere", 1, "ENOSPC", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit just above the scan's file: the host is not killed
// (SIGXFSZ), the write past it fails as a write error, the stop is answered
// with that failure naming the file, and the host ends with status 0.
TEST(GuiStorageFileSizeLimit, AWritePastTheLimitFailsTheStopAsAWriteErrorAndTheHostEndsCleanly) {
    constexpr int kLimitFrames = 8;
    for (const CutWriter& w : gui_writers()) {
        SCOPED_TRACE(w.name);
        Home home;
        const std::string folder = home.path("data");
        home.write(storage_settings(w.scan_type, folder) + "computerCenter:\n  enable: false\n", kLimitFrames);
        Host host(home, library(w.name), w.args, kel_test::failed_close_env());
        Peer peer(w.gui_command ? home.gui_port : home.detector_port);
        const std::string file = folder + "/s1.h5";
        std::size_t handled = 0;
        if (w.gui_command) {
            peer.send(Map{{"type", "gui_scan_start"}, {"frame_count", kLimitFrames}, {"scan_type", w.scan_type},
                          {"filepath_store_dir", folder}, {"filepath_store_filename", "s1.h5"}});
            ASSERT_EQ(peer.reply(), "gui_scan_start_ok");
            ++handled;
        }
        peer.send(Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"energy", 8.5}});
        for (int i = 0; i < 2; ++i) peer.send(frame_collect(i));
        handled += 3;
        ASSERT_EQ(host.wait_results(handled).size(), handled) << host.proc.out();

        kel_test::limit_file_size(host.proc.pid(), fs::file_size(file) + 4096);
        for (int i = 2; i < kLimitFrames; ++i) peer.send(frame_collect(i));
        peer.send(Map{{"type", "detector_scan_stop"}});
        const std::string reply = peer.reply().value_or("no reply");
        kel_test::limit_file_size(host.proc.pid(), std::nullopt);

        const Value answer = w.gui_command ? Value(reply) : parsed(reply);
        const std::string told = answer.get("error").is_text() ? answer.get("error").as_text() : reply;
        EXPECT_NE(told.find("'" + file + "': writing stopped after "), std::string::npos) << reply;
        EXPECT_NE(told.find("File too large"), std::string::npos) << reply;
        EXPECT_EQ(kel_test::told_truly(told, file, scan_rows), "") << told;
        EXPECT_EQ(told.find("do not all read back"), std::string::npos) << told;
        ::kill(host.proc.pid(), SIGTERM);
        EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
    }
}

// A file-size limit at every 24 KiB and a byte of a scan's file (frames of a
// chunk each), from the least a new file needs (the room its start is
// given, 64 KiB) to past the whole scan: every stop is answered with what a
// read of its file finds, the rows flushed before stay readable, a start the
// limit refused leaves no file, and with the limit lifted the host stores a
// whole scan after each and ends with status 0 at SIGTERM.
TEST(GuiStorageFileSizeLimit, ALimitAnywhereInTheScanIsAnsweredWithWhatAReadOfTheFileFinds) {
    constexpr int kFrames = 4;
    const std::vector<std::size_t> frame{256, 256};  // 128 KiB: a chunk each
    for (const CutWriter& w : gui_writers()) {
        SCOPED_TRACE(w.name);
        Home home;
        const std::string folder = home.path("data");
        home.write(refusal_settings(w, folder, "whole.h5", frame), kFrames);
        Host host(home, library(w.name), w.args, kel_test::failed_close_env());
        Peer peer(w.gui_command ? home.gui_port : home.detector_port);
        std::size_t handled = 0;
        ASSERT_TRUE(gui_scan(w, home, host, peer, handled, folder, "whole.h5", kFrames, frame).ok) << host.proc.err();
        const std::uintmax_t whole = fs::file_size(folder + "/whole.h5");
        kel_test::Accounts accounts;
        std::set<int> kept;  // the appends kept that failed stops told
        for (std::uintmax_t limit = 64 * 1024; limit <= whole + 24 * 1024; limit += 24 * 1024 + 1) {
            SCOPED_TRACE("a limit of " + std::to_string(limit) + " bytes");
            const std::string name = "limit" + std::to_string(limit) + ".h5";
            const std::string file = folder + "/" + name;
            kel_test::limit_file_size(host.proc.pid(), limit);
            const GuiScan scan = gui_scan(w, home, host, peer, handled, folder, name, kFrames, frame);
            kel_test::limit_file_size(host.proc.pid(), std::nullopt);
            if (scan.ok) {
                EXPECT_LE(fs::file_size(file), limit);
            } else if (scan.told.find("start failed") != std::string::npos) {
                EXPECT_FALSE(fs::exists(file)) << "a start that failed leaves no file";
            } else {
                EXPECT_NE(scan.told.find("'" + file + "': writing stopped after "), std::string::npos) << scan.reply;
                EXPECT_NE(scan.told.find("File too large"), std::string::npos) << scan.reply;
                EXPECT_EQ(kel_test::told_truly(scan.told, file, scan_rows), "") << scan.told;
                EXPECT_EQ(scan.told.find("do not all read back"), std::string::npos) << scan.told;
                accounts.note(scan.told);
                kept.insert(kel_test::appends_kept(scan.told));
            }
            const GuiScan next = gui_scan(w, home, host, peer, handled, folder, "next.h5", kFrames);
            EXPECT_TRUE(next.ok) << next.reply << host.proc.err();
            fs::remove(file);
            fs::remove(folder + "/next.h5");
            if (::testing::Test::HasFailure()) break;
        }
        for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(kept.contains(i)) << "no limit met collect " << i;
        ::kill(host.proc.pid(), SIGTERM);
        EXPECT_EQ(host.proc.wait(30s), 0) << host.proc.out() << host.proc.err();
        std::cout << w.name << ": limits up to " << whole << " bytes; failed stops told their file " << accounts.text()
                  << std::endl;
    }
}
