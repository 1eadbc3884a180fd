// Whole scans through the storage node: from a DEALER, read back from the
// HDF5 files, reported on Kafka.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "kel/json.hpp"
#include "node_rig.hpp"
#include "kel_test/h5_doubles.hpp"
#include "kel_test/half_floats.hpp"
#include "kel_test/records.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

using kel_test::keys_of;

// Sends a scan of `frames` collects and returns the stop's reply.
std::string run_scan(NodeRig& rig, int scan_id, int frames) {
    // Collects are numbered 0 to frames-1. Only the stop is answered, so the one reply read is the
    // stop's. A missing reply becomes the text 'no reply', so a comparison fails with a readable
    // value.
    rig.send(message("detector_scan_start", scan_id));
    for (int i = 0; i < frames; ++i) rig.send(collect(scan_id, i));
    rig.send(message("detector_scan_stop", scan_id));
    return rig.reply_text().value_or("no reply");
}

}  // namespace

// The GUI command names scan 7 and two files, while the start, collects and stop all carry scan 3.
// The files must take scan_id 7 from the command and stop_scan_id 3 from the stop, and the one
// Kafka record must report scan 7.
TEST(ArchiveNodeScan, AFullScanIsWrittenSplitAcknowledgedAndReported) {
    kel_test::KafkaMock kafka({"--topic", "kel-scans"});
    NodeRig rig(with("", kafka.bootstrap()));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/scan7";

    Value gui = gui_start(7, dir, "s7.h5", "m7.h5");
    rig.send(gui);
    EXPECT_EQ(rig.reply(), gui) << "the GUI command is answered with itself";
    rig.send(Map{{"type", "get_current_filelist"}});
    // Before any scan starts, the node reports a null file list.
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", Value()}}));

    Value start = message("detector_scan_start", 3);
    start["detector"] = "d1";
    rig.send(start);
    for (int i = 0; i < 7; ++i) rig.send(collect(3, i));
    rig.send(Map{{"type", "get_current_filelist"}});
    // Once the scan runs, the list is the one the GUI command carried.
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", gui.at("filelist_dir_name")}}));
    rig.send(message("detector_scan_stop", 3));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();

    const std::string file1 = dir + "/s7.h5", file2 = dir + "/m7.h5";
    EXPECT_EQ(read_dataset(file1, "/entry/scan_id"), Value(7)) << "the GUI command wins over the start message";
    EXPECT_EQ(read_dataset(file1, "/entry/stop_scan_id"), Value(3)) << "the stop is routed as received";
    // Seven img frames are split into parts of at most three rows, 3 + 3 + 1, numbered from
    // 000001; the last part holds only frame 6.
    const std::vector<std::pair<const char*, std::size_t>> parts = {
        {"/entry/data/img_000001", 3}, {"/entry/data/img_000002", 3}, {"/entry/data/img_000003", 1}};
    for (auto [path, rows] : parts) EXPECT_EQ(dataset_shape(file1, path), (std::vector<std::size_t>{rows, 4, 5})) << path;
    // Frame 6 is a 4x5 frame filled with 6, so the last part reads back as 20 sixes.
    EXPECT_EQ(read_dataset(file1, "/entry/data/img_000003").as_array().to_vector<int>(), std::vector<int>(20, 6));
    // x of collect i is i / 2, so the values run from 0 to 3 in steps of 0.5.
    EXPECT_EQ(read_dataset(file1, "/entry/data/x").as_array().to_vector<double>(),
              (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5, 3}));
    EXPECT_EQ(read_dataset(file1, "/entry/data/pos").as_array().to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(read_dataset(file1, "/proposal_information/beamtimeId"), Value("bt-42")) << "the metadata record is written";
    // The second file's /monitor/x also has one row per collect.
    EXPECT_EQ(dataset_shape(file2, "/monitor/x"), (std::vector<std::size_t>{7}));
    const Value start_time = read_dataset(file1, "/entry/start_time"), stop_time = read_dataset(file1, "/entry/stop_time");
    ASSERT_TRUE(start_time.is_text() && stop_time.is_text());
    // Only the length of the start time (19 characters) is checked, since its value depends on the
    // clock. The record's times are compared with the texts read from the file.
    EXPECT_EQ(start_time.as_text().size(), 19u);

    // consume waits for one record on the topic, and that record is decoded as JSON.
    Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "kel-scans", 1).at(0));
    // The keys are compared as a sequence, so their order counts too.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"tag", "sampleName", "sampleDesc", "scanId", "beamtimeId", "DIR",
                                                         "fileList", "dataFormat", "startTime", "endTime",
                                                         "scientificMetadata", "status"}));
    // startTime and endTime must equal the texts stored in the file, DIR is the scan's folder, and
    // fileList holds the full paths of both files in the command's order.
    Value expected = Map{
        {"tag", "daq"},
        {"sampleName", "quartz"},
        {"sampleDesc", Map{{"samplename", "quartz"}, {"thickness", 0.5}}},
        {"scanId", 7},
        {"beamtimeId", "bt-42"},
        {"DIR", dir},
        {"fileList", List{file1, file2}},
        {"dataFormat", ""},
        {"startTime", start_time},
        {"endTime", stop_time},
        {"scientificMetadata", Value()},
        {"status", "stop"},
    };
    EXPECT_EQ(record, expected);
    EXPECT_NE(rig.out().find("send metadata to computer center: "), std::string::npos);

    // The file list outlives the stop of the scan and is cleared only by the next GUI command.
    rig.send(Map{{"type", "get_current_filelist"}});
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", gui.at("filelist_dir_name")}})) << "kept after the stop";
    rig.send(gui_start(8, dir, "s8.h5", "m8.h5"));
    ASSERT_TRUE(rig.reply().has_value());
    rig.send(Map{{"type", "get_current_filelist"}, {"ignored", 1}});
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", Value()}})) << "a new GUI command forgets the file list";
}

// Scans 1 and 2 each bring their own GUI command and file names. Scan 3 brings none, so it runs
// under the kept command of scan 2, whose files a2.h5 and b2.h5 already exist.
TEST(ArchiveNodeScan, ScansInARowEachWriteTheirOwnFilesAndAnExistingFileIsNeverOverwritten) {
    kel_test::KafkaMock kafka({"--topic", "kel-scans"});
    NodeRig rig(with("", kafka.bootstrap()));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/row";

    // Scan 1 stores 2 collects and scan 2 stores 4, so the length of x in each file shows which
    // scan wrote it.
    for (auto [scan, frames] : {std::pair{1, 2}, std::pair{2, 4}}) {
        rig.send(gui_start(scan, dir, "a" + std::to_string(scan) + ".h5", "b" + std::to_string(scan) + ".h5"));
        ASSERT_TRUE(rig.reply().has_value());
        EXPECT_EQ(run_scan(rig, scan, frames), "detector_scan_stop_ok") << rig.err();
    }
    EXPECT_EQ(dataset_shape(dir + "/a1.h5", "/entry/data/x"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(dataset_shape(dir + "/a2.h5", "/entry/data/x"), (std::vector<std::size_t>{4}));
    EXPECT_EQ(dataset_shape(dir + "/b2.h5", "/monitor/x"), (std::vector<std::size_t>{4}));

    // The kept GUI command names the same files again: they are not overwritten,
    // the scan goes to the next free names, and every report carries them.
    EXPECT_EQ(run_scan(rig, 3, 5), "detector_scan_stop_ok") << rig.err();
    // a2.h5 keeps its 4 rows. Scan 3's 5 rows go to a2_1.h5 and b2_1.h5, the first free names, and
    // the file list and the third Kafka record carry those names.
    EXPECT_EQ(dataset_shape(dir + "/a2.h5", "/entry/data/x"), (std::vector<std::size_t>{4}));
    EXPECT_EQ(dataset_shape(dir + "/a2_1.h5", "/entry/data/x"), (std::vector<std::size_t>{5}));
    EXPECT_EQ(dataset_shape(dir + "/b2_1.h5", "/monitor/x"), (std::vector<std::size_t>{5}));
    EXPECT_NE(rig.err().find("WARNING depotline: HDF5 file '" + dir + "/a2.h5' exists already"), std::string::npos) << rig.err();
    rig.send(Map{{"type", "get_current_filelist"}});
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", List{List{dir, "a2_1.h5"}, List{dir, "b2_1.h5"}}}}));

    // The records come in scan order: 1, 2, then 3 with the new names.
    auto records = kel_test::consume(kafka.bootstrap(), "kel-scans", 3);
    EXPECT_EQ(kel::loads_json(records[0]).at("scanId"), Value(1));
    EXPECT_EQ(kel::loads_json(records[1]).at("scanId"), Value(2));
    EXPECT_EQ(kel::loads_json(records[2]).at("fileList"), Value(List{dir + "/a2_1.h5", dir + "/b2_1.h5"}));
}

// A time suffix is switched on for one file entry only. Both scans run under one kept GUI command
// naming a.h5 and b.h5, so fast that they can fall in the same second, yet each scan must get a
// first file of its own while b.h5 follows the free-name rule.
TEST(ArchiveNodeScan, TwoScansInOneSecondWithATimeSuffixEachKeepTheirFiles) {
    kel_test::KafkaMock kafka({"--topic", "kel-scans"});
    NodeRig rig(with("", kafka.bootstrap()));
    const std::string settings = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
    // replaced_once needs the exact text of that entry: its filename, folder and time_suffix lines
    // in a row.
    rig.use_settings(replaced_once(settings, "filename: scan.h5\n      directorypath: " + rig.data() + "/one\n      time_suffix: false",
                                   "filename: scan.h5\n      directorypath: " + rig.data() + "/one\n      time_suffix: true"));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/twice";
    rig.send(gui_start(1, dir, "a.h5", "b.h5"));  // kept for both scans
    ASSERT_TRUE(rig.reply().has_value());

    std::vector<Value> pairs;
    for (int frames : {2, 3}) {
        // frames also serves as the scan id: scan 2 runs with 2 collects, then scan 3 with 3.
        EXPECT_EQ(run_scan(rig, frames, frames), "detector_scan_stop_ok") << rig.err();
        rig.send(Map{{"type", "get_current_filelist"}});
        pairs.push_back(rig.reply().value_or(Value()).get("filelist_dir_name"));
        ASSERT_TRUE(pairs.back().is_list()) << kel::repr(pairs.back());
        // Pair 0 of the file list is the first file, and its element 1 is the name within the
        // folder.
        const std::string a = pairs.back().at(0).at(1).as_text();
        // The name must keep the a prefix and the .h5 ending and be at least 23 characters, far
        // beyond the 6 of a.h5, so a suffix was added.
        EXPECT_TRUE(a.starts_with("a") && a.ends_with(".h5") && a.size() >= 23) << a << ": the name carries the time suffix";
        EXPECT_EQ(dataset_shape(dir + "/" + a, "/entry/data/x"), (std::vector<std::size_t>{static_cast<std::size_t>(frames)}));
    }
    // Two scans in one second could produce the same suffix, yet the names must still differ.
    EXPECT_NE(pairs[0].at(0).at(1), pairs[1].at(0).at(1)) << "the second scan's file is a file of its own";
    // The first scan takes b.h5 as named.
    EXPECT_EQ(pairs[0].at(1).at(1), Value("b.h5"));
    EXPECT_EQ(pairs[1].at(1).at(1), Value("b_1.h5")) << "a name without a time suffix takes the next free one";
    EXPECT_EQ(dataset_shape(dir + "/b_1.h5", "/monitor/x"), (std::vector<std::size_t>{3}));

    // Each Kafka record lists the two full paths that the file list reported for its scan.
    auto records = kel_test::consume(kafka.bootstrap(), "kel-scans", 2);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kel::loads_json(records[i]).at("fileList"),
                  Value(List{dir + "/" + pairs[i].at(0).at(1).as_text(), dir + "/" + pairs[i].at(1).at(1).as_text()}));
    }
}

// dtype uint12 is expected to fail only once the start has begun creating the files. The failure
// must surface in the stop's reply and name the type, and the files begun must not remain.
TEST(ArchiveNodeScan, AStartThatFailsAfterOpeningLeavesNoFileBehind) {
    NodeRig rig;
    const std::string settings = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
    rig.use_settings(replaced_once(settings, "x: {datasetname: /entry/data/x}", "x: {datasetname: /entry/data/x, dtype: uint12}"));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/stub";
    // open_scan returns true once the GUI command is answered; the failing start and its one
    // collect give no reply of their own.
    ASSERT_TRUE(rig.open_scan(1, dir, 1));
    rig.send(message("detector_scan_stop", 1));
    const std::string reply = rig.reply_text().value_or("no reply");
    EXPECT_TRUE(reply.starts_with("detector_scan_stop_error: the scan start failed: ")) << reply;
    EXPECT_NE(reply.find("uint12"), std::string::npos) << reply;
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.h5")) << "no stub file";
    EXPECT_FALSE(std::filesystem::exists(dir + "/b.h5"));
}

// A stop with no scan open is answered ok only when it repeats the stop of the scan last stored
// and nothing of that scan arrived afterwards. Every other such stop is an error naming the scan,
// and none of them writes to a file or sends a Kafka record.
TEST(ArchiveNodeScan, StopsWithNoScanOpenWriteNothingSendNoRecordAndAreOkOnlyAsTheRepeatOfAStoredScansStop) {
    kel_test::KafkaMock kafka({"--topic", "kel-scans"});
    NodeRig rig(with("", kafka.bootstrap()));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/dup";
    // late adds the count of collects that arrived for the scan while none was open; here that is
    // the single collect 9 sent after the stop.
    const std::string not_stored = "detector_scan_stop_error: scan 1 was not stored: no scan was open for it";
    const std::string late = not_stored + " (1 detector_scan_collect was not stored for want of an open scan)";

    rig.send(message("detector_scan_stop", 1));
    EXPECT_EQ(rig.reply_text(), not_stored) << "a stop before any scan";
    ASSERT_TRUE(rig.open_scan(1, dir, 1));
    const struct {
        const char* what;
        std::vector<Value> messages;
        std::string reply;
    } steps[] = {
        {"the scan's stop", {message("detector_scan_stop", 1)}, "detector_scan_stop_ok"},
        {"a duplicate stop", {message("detector_scan_stop", 1)}, "detector_scan_stop_ok"},
        {"a stop of another scan", {message("detector_scan_stop", 2)},
         "detector_scan_stop_error: scan 2 was not stored: no scan was open for it"},
        {"the stored scan's stop again", {message("detector_scan_stop", 1)}, "detector_scan_stop_ok"},
        {"a stop after a late collect", {collect(1, 9), message("detector_scan_stop", 1)}, late},
        {"its repeat", {message("detector_scan_stop", 1)}, late},
    };
    // Each step sends its messages and reads one reply. The steps build on the state the earlier
    // ones left: after the late collect, even a plain repeat of scan 1's stop gives the error.
    for (const auto& step : steps) {
        for (const Value& m : step.messages) rig.send(m);
        EXPECT_EQ(rig.reply_text(), step.reply) << step.what << "\n" << rig.err();
    }

    // Only the first stop of scan 1 sends a record; its repeats and the stop of scan 2 send none.
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "kel-scans"), 1) << "one record for the one scan";
    // a.h5 keeps the single row of collect 0, because collect 9 came after the stop.
    EXPECT_EQ(dataset_shape(dir + "/a.h5", "/entry/data/x"), (std::vector<std::size_t>{1})) << "nothing written after the stop";
    EXPECT_NE(rig.err().find("ERROR root: archiveNode: detector_scan_stop with no scan open: scan 2 was not stored"),
              std::string::npos)
        << rig.err();
    // A repeated stop of the stored scan is logged at WARNING, not at ERROR.
    EXPECT_NE(rig.err().find("WARNING root: archiveNode: detector_scan_stop of scan 1 again"), std::string::npos) << rig.err();
    EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
}

// Datasets are added after pos: a float16 one, one without a dtype that takes raw half arrays, a
// text one, a uint16 one, and a text one split in parts of 10 rows. Frame 0 carries values that
// must be refused, and frame 1 carries plain values that must still be stored afterwards.
TEST(ArchiveNodeScan, HalfFloatsAreStoredAndNulTextsAndRecordsRefusedUnderTheirKey) {
    NodeRig rig;
    const std::string settings = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
    const std::string pos = "          pos: {datasetname: /entry/data/pos, miss: hold, default: -5}\n";
    rig.use_settings(replaced_once(settings, pos,
                                   pos + "          half: {datasetname: /entry/data/half, dtype: float16}\n"
                                         "          raw_half: {datasetname: /entry/data/raw_half}\n"
                                         "          label: {datasetname: /entry/data/label, dtype: str}\n"
                                         "          u: {datasetname: /entry/data/u, dtype: uint16}\n"
                                         "          note: {datasetname: /entry/data/note, split: true, splitSize: 10}\n"));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/exact";
    // The string is built with its length, because a C string literal would end at the NUL; it is
    // 5 bytes: ab, a NUL, then cd.
    const std::string nul("ab\0cd", 5);
    rig.send(gui_start(6, dir, "a.h5", "b.h5"));
    ASSERT_TRUE(rig.reply().has_value());
    Value start = message("detector_scan_start", 6);
    // The start's hooked_by is refused the same way as a NUL-holding text in a collect.
    start["hooked_by"] = nul;
    rig.send(start);
    Value first = collect(6, 0);
    first["half"] = 0.5;
    // This is a little-endian half-precision array of two values, to be stored as given; the
    // numbers it must read back as appear below in send order.
    first["raw_half"] = kel_test::half_array("<f2", {0x3c00, 0xc100}, {2});
    first["label"] = nul;
    // A record where a number is due is refused, so row 0 of u holds the uint16 fill value, which
    // reads back as 65535.
    first["u"] = Map{{"a", 1}};
    first["note"] = nul;
    rig.send(first);
    Value second = collect(6, 1);
    // A half array of empty shape, a single value, goes into the float16 dataset.
    second["half"] = kel_test::half_array("<f2", {0x3555}, {});
    second["raw_half"] = kel_test::half_array("<f2", {0x7bff, 0x3800}, {2});
    second["label"] = "ok";
    second["u"] = 7;
    second["note"] = "fine";
    rig.send(second);
    rig.send(message("detector_scan_stop", 6));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();

    const std::string err = rig.err();
    for (const std::string line : {
             "ERROR root: archiveNode: scan 6, key 'label', frame 0: dataset '/entry/data/label' (str ()), row 0: "
             "\"ab\\u0000cd\" refused: it holds a NUL character, where an HDF5 text would end; the row holds the fill value",
             "ERROR root: archiveNode: scan 6, key 'u', frame 0: dataset '/entry/data/u' (<u2, shape open), row 0: {\"a\": 1} refused",
             "ERROR root: archiveNode: scan 6, key 'note', frame 0: dataset '/entry/data/note_000001' (str ()), row 0: "
             "\"ab\\u0000cd\" refused",
             "dataset '/entry/hooked_by' (str ()): \"ab\\u0000cd\" refused: it holds a NUL character",
         }) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // Every refusal must name its key, and none may fall back to a generic 'cannot be stored'
    // message.
    EXPECT_EQ(err.find("key ''"), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot be stored"), std::string::npos) << err;

    const std::string file = dir + "/a.h5";
    // The file is opened through the HDF5 C API so that the stored float layout can be compared
    // with half precision, not only the values.
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    EXPECT_EQ(kel_test::float_layout(f, "/entry/data/half"), kel_test::half_layout());
    // Row 0 is the 0.5 sent as a plain number, and row 1 is the scalar half value read back as a
    // double.
    EXPECT_EQ(kel_test::read_doubles(f, "/entry/data/half"), (std::vector<double>{0.5, 0.333251953125}));
    EXPECT_EQ(kel_test::float_layout(f, "/entry/data/raw_half"), kel_test::half_layout());
    // The two 2-element arrays are stored row after row and read back flat as four doubles.
    EXPECT_EQ(kel_test::read_doubles(f, "/entry/data/raw_half"), (std::vector<double>{1, -2.5, 65504, 0.5}));
    // The refused NUL text leaves the empty text in row 0, and the later 'ok' is stored.
    EXPECT_EQ(kel_test::read_texts(f, "/entry/data/label"), (std::vector<std::string>{"", "ok"}));
    EXPECT_EQ(kel_test::read_doubles(f, "/entry/data/u"), (std::vector<double>{65535, 7})) << "later plain values are stored";
    EXPECT_EQ(kel_test::read_texts(f, "/entry/data/note_000001"), (std::vector<std::string>{"", "fine"}));
    EXPECT_EQ(kel_test::read_texts(f, "/entry/hooked_by"), (std::vector<std::string>{""})) << "the fill value, not a cut text";
    EXPECT_EQ(kel_test::read_doubles(f, "/entry/data/x"), (std::vector<double>{0, 0.5}));
    H5Fclose(f);
}

// A text goes into the file as it came only when it is UTF-8: any other is
// refused under its key, its place holding the empty text, and the rest of the
// record and the following frames are stored.
TEST(ArchiveNodeScan, TextsThatAreNotUtf8AreRefusedUnderTheirKeyAndTheRowHoldsTheEmptyText) {
    // Datasets for the start keys tags and mixed and for the collect keys label, note and words
    // are added, each next to an existing line of the generated settings.
    NodeRig rig;
    std::string settings = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
    const std::string hooked = "          hooked_by: {datasetname: /entry/hooked_by}\n";
    settings = replaced_once(settings, hooked,
                             hooked + "          tags: {datasetname: /entry/tags}\n"
                                      "          mixed: {datasetname: /entry/mixed}\n");
    const std::string pos = "          pos: {datasetname: /entry/data/pos, miss: hold, default: -5}\n";
    rig.use_settings(replaced_once(settings, pos,
                                   pos + "          label: {datasetname: /entry/data/label, dtype: str}\n"
                                         "          note: {datasetname: /entry/data/note}\n"
                                         "          words: {datasetname: /entry/data/words}\n"));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/texts";
    // ff_fe and latin1 are byte strings that are not UTF-8, while utf8 is the UTF-8 form of
    // latin1's text and must be stored unchanged.
    const std::string ff_fe = "\xff\xfe", latin1 = "b\xe9ta", utf8 = "b\xc3\xa9ta";
    const std::string why = " refused: it is not UTF-8: byte 0x";

    // There is one row per value sent. stored lists the whole dataset after the scan, so rows that
    // share a path list the same texts.
    struct Row {
        const char* what;
        const char* key;     // of the collect, or of the start (frame -1)
        int frame;
        Value sent;
        std::string path;    // in the first file
        std::vector<std::string> stored;  // the dataset's texts after the scan
        std::string error;   // part of the ERROR line; empty: none for this row
    };
    const std::vector<Row> rows = {
        {"start text ff fe", "hooked_by", -1, ff_fe, "/entry/hooked_by", {""},
         "dataset '/entry/hooked_by' (str ()): \"\\xff\\xfe\"" + why + "ff at offset 0 is not valid UTF-8; the dataset holds the fill value"},
        {"start list of texts, one Latin-1", "tags", -1, List{"ok", latin1}, "/entry/tags", {"ok", ""},
         "element 1 = \"b\\xe9ta\" refused: it is not UTF-8: byte 0xe9 at offset 1 is not valid UTF-8; each such element"},
        {"start mixed list holding Latin-1 (kept as JSON)", "mixed", -1, List{1, latin1}, "/entry/mixed", {""},
         "dataset '/entry/mixed' (str ()): the list holds the text \"b\\xe9ta\", which is not UTF-8"},
        {"collect text ff fe (62 ff fe) into str", "label", 0, ff_fe, "/entry/data/label", {"", "ok"},
         "scan 8, key 'label', frame 0: dataset '/entry/data/label' (str ()), row 0: \"\\xff\\xfe\"" + why +
             "ff at offset 0 is not valid UTF-8; the row holds the fill value"},
        {"collect UTF-8 text stays", "note", 0, utf8, "/entry/data/note", {utf8, ""}, ""},
        {"collect Latin-1 text after a UTF-8 one", "note", 1, latin1, "/entry/data/note", {utf8, ""},
         "scan 8, key 'note', frame 1: dataset '/entry/data/note' (str ()), row 1: \"b\\xe9ta\"" + why + "e9 at offset 1"},
        {"collect list of texts holding Latin-1", "words", 0, List{"a", latin1}, "/entry/data/words",
         {"", "[\"a\", \"\\u03b2\"]"},
         "scan 8, key 'words', frame 0: dataset '/entry/data/words' (type open), row 0: [\"a\", \"b\\xe9ta\"] refused: the list "
         "holds the text \"b\\xe9ta\", which is not UTF-8 (byte 0xe9 at offset 1 is not valid UTF-8), and has no JSON text; "
         "the row holds the fill value"},
        {"collect list of UTF-8 texts: one JSON text", "words", 1, List{"a", "\xce\xb2"}, "/entry/data/words",
         {"", "[\"a\", \"\\u03b2\"]"}, ""},
        {"collect plain text after a refused one", "label", 1, "ok", "/entry/data/label", {"", "ok"}, ""},
    };

    // Each error text gives the first bad byte and its offset: offset 1 in latin1, whose first
    // byte is a plain letter, and offset 0 in ff_fe.
    rig.send(gui_start(8, dir, "a.h5", "b.h5"));
    ASSERT_TRUE(rig.reply().has_value());
    Value start = message("detector_scan_start", 8);
    std::vector<Value> collects = {collect(8, 0), collect(8, 1)};
    // Frame -1 puts the value into the start message and frames 0 and 1 put it into the two
    // collects, so one message can carry several refused keys at once.
    for (const Row& r : rows) (r.frame < 0 ? start : collects.at(static_cast<std::size_t>(r.frame)))[r.key] = r.sent;
    rig.send(start);
    for (const Value& c : collects) rig.send(c);
    rig.send(message("detector_scan_stop", 8));
    // The stop is still answered ok, because a refused value is only logged under its key and the
    // rest of the scan goes on.
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();

    const std::string err = rig.err();
    const std::string file = dir + "/a.h5";
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(kel_test::read_texts(f, r.path), r.stored);
        // An empty error marks a row whose value must be stored with no log line checked for it.
        if (!r.error.empty()) {
            EXPECT_NE(err.find(r.error), std::string::npos) << r.error << "\n" << err;
        }
    }
    // x of collects 0 and 1 is 0 and 0.5, so both frames are kept despite their refused texts.
    EXPECT_EQ(kel_test::read_doubles(f, "/entry/data/x"), (std::vector<double>{0, 0.5})) << "the rest of each frame is stored";
    H5Fclose(f);
    EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
}

// Hooks from the example folder and a Kafka mock both see the files. The first file gets a time
// suffix, and the GUI command places the files in two folders under D, the second one in the
// sub-folder sub of folder B.
TEST(ArchiveNodeScan, FilesInTwoFoldersAndASubFolderAreReportedEverywhereAsWrittenOnDisk) {
    kel_test::KafkaMock kafka({"--topic", "kel-scans"});
    NodeRig rig(with(EXAMPLE_HOOKS_DIR, kafka.bootstrap()));
    const std::string settings = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
    rig.use_settings(replaced_once(settings, "filename: scan.h5\n      directorypath: " + rig.data() + "/one\n      time_suffix: false",
                                   "filename: scan.h5\n      directorypath: " + rig.data() + "/one\n      time_suffix: true"));
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string top = rig.data() + "/D", a = top + "/A", b = top + "/B";
    // gui_start's file list is replaced by one pair per folder: (A, fa.h5) and (B, sub/fb.h5).
    Value gui = gui_start(9, a, "fa.h5", "sub/fb.h5");
    gui["filelist_dir_name"] = List{List{a, "fa.h5"}, List{b, "sub/fb.h5"}};
    rig.send(gui);
    ASSERT_TRUE(rig.reply().has_value());
    EXPECT_EQ(run_scan(rig, 9, 2), "detector_scan_stop_ok") << rig.err();

    // What is on disk: one file in each folder, the second in its sub-folder.
    std::vector<std::string> on_disk;
    // Only regular files count; sorting puts the file under A before the one under B.
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        if (e.is_regular_file()) on_disk.push_back(e.path().string());
    std::sort(on_disk.begin(), on_disk.end());
    ASSERT_EQ(on_disk.size(), 2u);
    const std::string fa = on_disk[0], fb = on_disk[1];
    ASSERT_TRUE(fa.starts_with(a + "/fa") && fa != a + "/fa.h5") << fa << ": the time suffix is part of the name";
    ASSERT_EQ(fb, b + "/sub/fb.h5");
    EXPECT_EQ(dataset_shape(fa, "/entry/data/x"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(dataset_shape(fb, "/monitor/x"), (std::vector<std::size_t>{2}));
    // This is the first file's name relative to folder A, as written on disk, suffix included.
    const std::string fa_name = fa.substr(a.size() + 1);

    rig.send(Map{{"type", "get_current_filelist"}});
    // The file list reports the suffixed name, not the one the GUI command asked for.
    EXPECT_EQ(rig.reply(), Value(Map{{"filelist_dir_name", List{List{a, fa_name}, List{b, "sub/fb.h5"}}}}));

    const Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "kel-scans", 1).at(0));
    EXPECT_EQ(record.at("fileList"), Value(List{fa, fb})) << "each file under its own folder";
    EXPECT_EQ(record.at("DIR"), Value(b)) << "the folder of the last pair, as before";
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"tag", "sampleName", "sampleDesc", "scanId", "beamtimeId", "DIR",
                                                         "fileList", "dataFormat", "startTime", "endTime",
                                                         "scientificMetadata", "status"}));

    // The hook trace holds one JSON line per hook call. Three calls are expected, and calls 1 and
    // 2 are the ones for the two written files, in file order.
    std::vector<Value> calls = trace_lines(rig.hook_trace);
    ASSERT_EQ(calls.size(), 3u) << rig.out();
    const std::vector<std::pair<std::string, std::string>> written = {{fa_name, fa}, {"sub/fb.h5", fb}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].second);
        const Value& call = calls[1 + i];
        // Each call carries the names and folders of both files, plus its own record with that
        // file's name, folder and full path.
        EXPECT_EQ(call.at("filename_list"), Value(List{fa_name, "sub/fb.h5"}));
        EXPECT_EQ(call.at("filedir_list"), Value(List{a, b}));
        EXPECT_EQ(call.at("record").get("filename"), Value(written[i].first));
        EXPECT_EQ(call.at("record").get("directorypath"), Value(i == 0 ? a : b));
        EXPECT_EQ(call.at("record").get("fs"), Value(written[i].second));
    }
}

// Scan 1 is open in folder first and has collects 10 to 12. The command and start of scan 2 then
// replace it, so every later record of scan 1 (two collects and the stop) must be dropped.
TEST(ArchiveNodeScan, RecordsOfAScanANewerStartReplacedAreDroppedAndNeverWrittenIntoIt) {
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string first = rig.data() + "/first", second = rig.data() + "/second";
    // open_scan with 0 frames opens the scan without any collects, so pos in the first file holds
    // only 10, 11 and 12.
    ASSERT_TRUE(rig.open_scan(1, first, 0));
    for (int i : {10, 11, 12}) rig.send(collect(1, i));
    rig.send(gui_start(2, second, "a.h5", "b.h5"));
    ASSERT_TRUE(rig.reply());
    rig.send(message("detector_scan_start", 2));
    // what a sender that gave the node up still had on its way, among the newer scan's records
    rig.send(collect(1, 13));
    rig.send(collect(2, 0));
    rig.send(collect(1, 14));
    rig.send(message("detector_scan_stop", 1));
    // The replaced scan's stop is answered with an error, and nothing it sent after the
    // replacement is written.
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_error: scan 1 was replaced by a newer start: nothing written");
    rig.send(collect(2, 1));
    rig.send(message("detector_scan_stop", 2));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();

    // Scan 2 holds only its own collects 0 and 1; its collect 1 arrives after the dropped stop.
    EXPECT_EQ(read_dataset(second + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(), (std::vector<int>{0, 1}));
    EXPECT_EQ(read_dataset(second + "/a.h5", "/entry/stop_scan_id"), Value(2));
    EXPECT_EQ(read_dataset(first + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(),
              (std::vector<int>{10, 11, 12}));
    // The 3 records are collects 13 and 14 and the stop of scan 1.
    EXPECT_TRUE(rig.node->wait_for_error("WARNING root: archiveNode: scan 1 was replaced by the start of scan 2: 3 "
                                         "records of it that came after were dropped, none mixed into a newer scan",
                                         15s))
        << rig.err();
}

// A second DEALER starts scan 1 again while the first connection still has collects and a stop of
// the earlier run on the way. The new run must be stored alone, in folder again.
TEST(ArchiveNodeScan, ARunOfAScanAgainOverANewConnectionIsStoredAloneWhateverItsEarlierRunStillSends) {
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string first = rig.data() + "/first", again = rig.data() + "/again";
    // Each connection's messages are handled in order: an answered request
    // tells that what it sent before was handled.
    auto handled = [](kel::Worker& over) {
        over.send_dumps(Map{{"type", "get_current_filelist"}});
        return over.poll_in(15000) && over.recv_loads().is_map();
    };
    // The earlier run opens scan 1 in folder first with collects 0 and 1, and handled() confirms
    // the node has taken them in.
    ASSERT_TRUE(rig.open_scan(1, first, 2));
    ASSERT_TRUE(handled(*rig.dealer));
    // the sender gave the node up and runs scan 1 again from a socket made anew
    kel::Worker rerun(kel::DEALER, "127.0.0.1", rig.port);
    rerun.send_dumps(gui_start(1, again, "a.h5", "b.h5"));
    // The GUI command's echo is read and dropped; only its arrival matters.
    ASSERT_TRUE(rerun.poll_in(15000));
    (void)rerun.recv_loads();
    rerun.send_dumps(message("detector_scan_start", 1));
    ASSERT_TRUE(handled(rerun));
    // what the earlier run's connection still held
    for (int i : {12, 13}) rig.send(collect(1, i));
    rig.send(message("detector_scan_stop", 1));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_error: scan 1 was replaced by a newer start: nothing written");
    for (int i : {0, 1, 2}) rerun.send_dumps(collect(1, i));
    rerun.send_dumps(message("detector_scan_stop", 1));
    ASSERT_TRUE(rerun.poll_in(15000));
    EXPECT_EQ(rerun.recv_string(), "detector_scan_stop_ok") << rig.err();

    EXPECT_EQ(read_dataset(again + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(), (std::vector<int>{0, 1, 2}));
    // The first run's file keeps its two rows; 12 and 13 are never added.
    EXPECT_EQ(read_dataset(first + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(rig.node->wait_for_error("WARNING root: archiveNode: scan 1 was replaced by a new run of it (a start "
                                         "over another connection): 3 records of it that came after were dropped, "
                                         "none mixed into the new run",
                                         15s))
        << rig.err();
}

// Each row sends an optional GUI command, then runs a one-collect scan. A notice is expected only
// when the kept command's scan differs from the one starting and that command's own start has not
// come yet.
TEST(ArchiveNodeScan, AKeptCommandAppliedToTheStartOfAnotherScanBeforeItsOwnIsTold) {
    struct Row {
        std::optional<int> gui;  // a gui_scan_start for this scan before the start
        int start;
        bool told;
    };
    const std::vector<Row> table = {
        {91, 90, true},             // the command of scan 91 overtook scan 90's start
        {std::nullopt, 91, false},  // its own start
        {std::nullopt, 92, false},  // a later scan under the kept command, as ever
        {93, 93, false},
        {95, 94, true},
    };
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    for (const Row& row : table) {
        SCOPED_TRACE(row.start);
        if (row.gui) {
            rig.send(gui_start(*row.gui, rig.data() + "/g" + std::to_string(*row.gui), "a.h5", "b.h5"));
            ASSERT_TRUE(rig.reply());
        }
        // Every scan must be stored, whether or not the notice is given.
        EXPECT_EQ(run_scan(rig, row.start, 1), "detector_scan_stop_ok") << rig.err();
    }
    // The log may trail the last reply, so waiting for scan 94's notice makes sure both notices
    // are in the stderr read next.
    ASSERT_TRUE(rig.node->wait_for_error("the start of scan 94", 15s)) << rig.err();
    std::vector<std::string> told;
    std::istringstream lines(rig.err());
    for (std::string line; std::getline(lines, line);)
        if (line.find("takes the kept gui_scan_start") != std::string::npos) told.push_back(line.substr(line.find("archiveNode:")));
    std::vector<std::string> expected;
    for (const Row& row : table) {
        if (!row.told) continue;
        expected.push_back("archiveNode: the start of scan " + std::to_string(row.start) +
                           " takes the kept gui_scan_start of scan " + std::to_string(*row.gui) +
                           ", whose own start has not come yet: the command overtook this scan, whose files carry "
                           "scan_id " + std::to_string(*row.gui));
    }
    // Exactly the told rows, for scans 90 and 94, must each give one line, in table order.
    EXPECT_EQ(told, expected);
}
