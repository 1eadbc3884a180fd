/*
 * Tests the archive's File and panel_ctl_start_process: how storage paths are built, how
 * (directory, name) pairs rename the configured files, how the scan type selects each file's
 * section, which input is refused, how initial metadata is filtered, and a full write read back
 * through h5. The helpers build configuration maps in which each file entry carries filename,
 * directorypath, time_suffix and one section per scan type. Node keeps the outputs that
 * panel_ctl_start_process fills in across calls, so a test can check what one scan leaves behind
 * for the next.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "kel/archive/scan_file.hpp"
#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Map;
using kel::Value;
using kel::archive::ComputerCenter;
using kel::archive::File;
using kel::archive::LayoutError;

namespace {

// True when `path` is `stem`, a time suffix ("2024-05-01-12_30_45") and `ext`.
bool suffixed(const std::string& path, const std::string& stem, const std::string& ext) {
    // Each 'd' matches any digit and every other character must match literally; for stem
    // "/data/run/scan" and ext ".h5", "/data/run/scan2024-05-01-12_30_45.h5" matches.
    const std::string shape = "dddd-dd-dd-dd_dd_dd";
    // The exact length is checked first, so the loop's index stem.size() + i stays inside path.
    if (path.size() != stem.size() + shape.size() + ext.size() || !path.starts_with(stem) || !path.ends_with(ext)) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = path[stem.size() + i];
        // The cast to unsigned char keeps std::isdigit away from negative char values, which are
        // undefined for it.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
}

// img is split with splitSize 2, so the five frames of the writer test land in parts of 2, 2 and 1
// rows.
Value section() {
    return Map{
        {"start", Map{{"time", Map{{"datasetname", "/entry/start_time"}}}, {"scan_id", Map{{"datasetname", "/entry/scan_id"}}}}},
        {"collect", Map{{"img", Map{{"datasetname", "/entry/data/img"}, {"split", true}, {"splitSize", 2}}},
                        {"x", Map{{"datasetname", "/entry/data/x"}, {"miss", "hold"}}}}},
        {"stop", Map{{"time", Map{{"datasetname", "/entry/stop_time"}}}}},
    };
}

// The section is stored under "ladder", which the tests expect as the scan type when the task
// names none.
Value entry(const std::string& name, const std::string& folder, Value time_suffix) {
    return Map{{"filename", name}, {"directorypath", folder}, {"time_suffix", std::move(time_suffix)}, {"ladder", section()}};
}

// Three configured storage files.
Value three_files() {
    // The three entries differ in time_suffix (bool true, false, the text "true") and file2's
    // folder ends in a slash, which later shows up as a double slash in its path.
    return Map{
        {"file1", entry("a.h5", "/data/one", true)},
        {"file2", entry("b.h5", "/data/two/", false)},
        {"file3", entry("c.h5", "/data/three", "true")},
    };
}

struct Node {
    std::vector<File> filelist;
    // Starting as "unset" makes it visible whether start overwrote the value.
    Value filelist_dir_name = "unset";
    ComputerCenter cc{Map{}};
    void start(const Value& task, const Value& files = three_files()) {
        kel::archive::panel_ctl_start_process(task, files, filelist, filelist_dir_name, cc);
    }
};

// The tests expect start to copy beamtimeId and samplename from this into the computing centre.
const Value metadata = Map{{"proposal_information", Map{{"beamtimeId", "bt"}}}, {"sample_information", Map{{"samplename", "s"}}}};

}  // namespace

TEST(ScanFile, PathsJoinFolderAndNameAndTakeATimeSuffixWhenSwitchedOn) {
    struct Case {
        const char* name;
        Value conf;
        std::string stem;  // the path is the stem, a time suffix and the extension
        std::string ext;
        std::string plain;  // the path, when no suffix is taken
    };
    // An empty plain marks the cases that expect a suffix; only bool true and the number 1 switch
    // it on here.
    const Case cases[] = {
        {"suffix true", entry("scan.h5", "/data/run", true), "/data/run/scan", ".h5", ""},
        {"suffix one", entry("scan.h5", "/data/run", 1), "/data/run/scan", ".h5", ""},
        {"suffix false", entry("scan.h5", "/data/run", false), "", "", "/data/run/scan.h5"},
        {"suffix text", entry("scan.h5", "/data/run", "true"), "", "", "/data/run/scan.h5"},
        {"suffix null", entry("scan.h5", "/data/run", Value()), "", "", "/data/run/scan.h5"},
        {"folder ending in a slash", entry("scan.h5", "/data/run/", false), "", "", "/data/run//scan.h5"},
        {"empty folder", entry("scan.h5", "", false), "", "", "/scan.h5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        File f(c.conf);
        if (c.plain.empty()) {
            EXPECT_TRUE(suffixed(f.filepath, c.stem, c.ext)) << f.filepath;
        } else {
            EXPECT_EQ(f.filepath, c.plain);
        }
        EXPECT_EQ(f.scan_type, "ladder");
        EXPECT_TRUE(f.init.is_null());
        EXPECT_TRUE(f.get_initmetadata_to_dict().is_null());
    }
    // set_dir_name replaces folder and name, and the suffix is still added because this entry's
    // time_suffix is true.
    File f(entry("scan.h5", "/data/run", true));
    f.set_dir_name("/gui/dir", "named.h5");
    EXPECT_TRUE(suffixed(f.filepath, "/gui/dir/named", ".h5")) << f.filepath;
    EXPECT_EQ(f.filename, "named.h5");
    EXPECT_EQ(f.directorypath, "/gui/dir");
}

TEST(ScanFile, PairsRenameTheConfiguredFilesByPosition) {
    Node node;
    // Two pairs for three files: the third file keeps its configured path, and the third element
    // of the second pair is not used.
    const Value pairs = List{List{"/gui/x", "n1.h5"}, List{"/gui/y", "n2.h5", "ignored"}};
    node.start(Map{{"scan_type", "ladder"}, {"filelist_dir_name", pairs}, {"CTType", 1}, {"identify", "id-3"},
                   {"metadata_generator", metadata}});
    ASSERT_EQ(node.filelist.size(), 3u);
    EXPECT_TRUE(suffixed(node.filelist[0].filepath, "/gui/x/n1", ".h5")) << node.filelist[0].filepath;
    // file2's time_suffix is false, so its renamed path takes no suffix.
    EXPECT_EQ(node.filelist[1].filepath, "/gui/y/n2.h5");
    EXPECT_EQ(node.filelist[2].filepath, "/data/three/c.h5");
    EXPECT_EQ(node.filelist_dir_name, pairs);
    // After start, filepath_dir holds the folder of the last pair, "/gui/y".
    EXPECT_EQ(node.cc.filepath_dir, Value("/gui/y"));
    EXPECT_EQ(node.cc.filename_list, Value(List{"n1.h5", "n2.h5"}));
    EXPECT_EQ(node.cc.CTType, Value(1));
    EXPECT_EQ(node.cc.identify, Value("id-3"));
    EXPECT_EQ(node.cc.sampleName, Value("s"));
    EXPECT_EQ(node.cc.beamtimeId, Value("bt"));
}

TEST(ScanFile, WithoutPairsFilesKeepTheirPathsAndNothingOfThePreviousScanIsReported) {
    struct Case {
        const char* name;
        Value task;
        Value filelist_dir_name;
    };
    const Case cases[] = {
        {"no filelist_dir_name", Map{}, Value()},
        {"an empty list", Map{{"filelist_dir_name", List{}}}, List{}},
        {"null", Map{{"filelist_dir_name", Value()}}, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        // A previous scan with pairs and metadata.
        node.start(Map{{"filelist_dir_name", List{List{"/old", "old.h5"}}}, {"metadata_generator", metadata},
                       {"CTType", 0}, {"identify", "old"}});
        node.start(c.task);
        EXPECT_EQ(node.filelist_dir_name, c.filelist_dir_name);
        // file2's folder "/data/two/" plus "/" gives the double slash.
        EXPECT_EQ(node.filelist[1].filepath, "/data/two//b.h5");
        EXPECT_EQ(node.filelist[2].filepath, "/data/three/c.h5");
        EXPECT_TRUE(node.cc.filepath_dir.is_null());
        EXPECT_EQ(node.cc.filename_list, Value(List{}));
        // Without metadata the names come back as the text "None", not null.
        EXPECT_EQ(node.cc.sampleName, Value("None"));
        EXPECT_EQ(node.cc.beamtimeId, Value("None"));
        EXPECT_TRUE(node.cc.sample_information.is_null());
        EXPECT_TRUE(node.cc.CTType.is_null());
        EXPECT_TRUE(node.cc.identify.is_null());
    }
}

TEST(ScanFile, TheScanTypeNamesTheSectionOfEveryFile) {
    Node node;
    node.start(Map{});
    for (const File& f : node.filelist) EXPECT_EQ(f.scan_type, "ladder");
    Value files = three_files();
    Value fly = section();
    // The fly section differs from ladder only in its start part, so the start filter's dataset
    // names show which section was used.
    fly.at("start") = Map{{"energy", Map{{"datasetname", "/entry/energy"}}}};
    for (auto& [key, e] : files.as_map()) e["fly"] = fly;
    node.start(Map{{"scan_type", "fly"}}, files);
    EXPECT_EQ(node.filelist[0].filters.filter_start.getAllDatasetNames(), List{"/entry/energy"});
    // A file without a section for the scan type is passed over, and so is its pair.
    files.at("file2").as_map().erase("fly");
    // file2 no longer has a fly section, so it is skipped and the pair ("/d2", "2.h5") goes with
    // it; file3 keeps its own name.
    node.start(Map{{"scan_type", "fly"}, {"filelist_dir_name", List{List{"/d1", "1.h5"}, List{"/d2", "2.h5"}}}}, files);
    ASSERT_EQ(node.filelist.size(), 2u);
    EXPECT_EQ(node.filelist[0].directorypath, "/d1");
    EXPECT_EQ(node.filelist[0].filename, "1.h5");
    EXPECT_EQ(node.filelist[1].filename, files.at("file3").at("filename").as_text());
    EXPECT_EQ(node.cc.filename_list, Value(List{"1.h5"}));
}

TEST(ScanFile, InputOutsideTheLimitsIsRefusedAndLeavesTheComputingCentreAlone) {
    // The refused cases are four pairs for three files, a pair with one element, a non-text name,
    // a string instead of a list, and a null scan type.
    const Value bad_tasks[] = {
        Map{{"filelist_dir_name", List{List{"/a", "1"}, List{"/b", "2"}, List{"/c", "3"}, List{"/d", "4"}}}},
        Map{{"filelist_dir_name", List{List{"/a"}}}},
        Map{{"filelist_dir_name", List{List{"/a", 3}}}},
        Map{{"filelist_dir_name", "/a"}},
        Map{{"scan_type", Value()}},
    };
    for (const Value& task : bad_tasks) {
        Node node;
        node.start(Map{{"filelist_dir_name", List{List{"/old", "old.h5"}}}});
        EXPECT_THROW(node.start(task), LayoutError) << kel::repr(task);
        // A refused start leaves filelist empty but does not touch the computing centre, which
        // still shows the previous scan's "/old".
        EXPECT_TRUE(node.filelist.empty());
        EXPECT_EQ(node.cc.filepath_dir, Value("/old"));
    }
    Node node;
    // A null file table, an entry without directorypath and an entry without time_suffix are
    // refused as well.
    EXPECT_THROW(node.start(Map{}, Value()), LayoutError);
    EXPECT_THROW(node.start(Map{}, Map{{"f", Map{{"filename", "a.h5"}, {"time_suffix", false}, {"ladder", section()}}}}), LayoutError);
    EXPECT_THROW(node.start(Map{}, Map{{"f", Map{{"filename", "a.h5"}, {"directorypath", "/d"}, {"ladder", section()}}}}), LayoutError);
}

TEST(ScanFile, InitialMetadataLosesTheTopLevelKeysThatRoutingTablesWrite) {
    kel_test::TempDir dir;
    const auto init = dir / "init.json";
    // Top-level keys equal to routed dataset names (start_time, img, stop_time, x) are dropped;
    // the same key nested under "nested" is kept.
    kel_test::write_file(init, R"({"/entry/start_time": 1, "/entry/data/img": 2, "beamline": "P07", )"
                               R"("nested": {"/entry/start_time": 3}, "/entry/stop_time": 4, "/entry/data/x": 5})");
    Value conf = entry("scan.h5", dir.str(), false);
    conf["init"] = init.string();
    File f(conf);
    EXPECT_EQ(f.get_initmetadata_to_dict(), Value(Map{{"beamline", "P07"}, {"nested", Map{{"/entry/start_time", 3}}}}));
    // The file is read again on each call, so the rewritten content comes back.
    kel_test::write_file(init, R"({"beamline": "P21"})");
    EXPECT_EQ(f.get_initmetadata_to_dict(), Value(Map{{"beamline", "P21"}}));
    f.write_initmetadata_to_h5file();
    kel::h5::File back(f.filepath, kel::h5::Mode::ReadOnly);
    EXPECT_EQ(kel::h5::read(back.id(), "beamline"), Value("P21"));
    // fields() reports init, but reports fs only once setFS has been called, as the writer test
    // checks.
    EXPECT_EQ(f.fields().at("init"), Value(init.string()));
    EXPECT_FALSE(f.fields().contains("fs"));
}

TEST(ScanFile, AScanWrittenThroughTheWriterReadsBack) {
    kel_test::TempDir dir;
    kel_test::write_file(dir / "init.json", R"({"beamline": "P07", "/entry/scan_id": 99})");
    // Only f1 gets an init file, so only one.h5 should carry "beamline".
    Value files = Map{{"f1", entry("one.h5", (dir / "out").string(), false)}, {"f2", entry("two.h5", (dir / "out").string(), false)}};
    files.at("f1")["init"] = (dir / "init.json").string();
    Node node;
    const Value task = Map{{"type", "gui_scan_start"}, {"scan_id", 5}, {"time", "2024-05-01 12:00:00"},
                           {"metadata_generator", Map{{"/entry/user", "kim"}}}};
    node.start(task, files);
    for (File& f : node.filelist) {
        // setFS must come before any fs-> call; start metadata, then the append and split
        // datasets, are created before the first collect message.
        f.setFS(kel::depotline::open(f.filepath));
        f.fs->create_dataset_map(f.get_initmetadata_to_dict());
        f.fs->create_dataset_map(task.at("metadata_generator"));
        f.fs->create_dataset_map(f.filters.filter_start.filter(task));
        f.fs->create_dataset_append(f.filters.filter_collect.getAllDatasetInfos());
        f.fs->create_dataset_append_split(f.filters.filter_collect_split.getAllSplitDatasetInfos());
    }
    // Five frames, i = 0..4, each a 2x2 image filled with i; x is left out of frame 2.
    for (int i = 0; i < 5; ++i) {
        Value msg = Map{{"type", "detector_scan_collect"},
                        {"det", Map{{"img", kel::NdArray::from(std::vector<std::uint16_t>(4, static_cast<std::uint16_t>(i)), {2, 2})}}}};
        if (i != 2) msg["x"] = i * 1.5;
        for (File& f : node.filelist) {
            EXPECT_TRUE(f.fs->dataset_append_map(f.filters.filter_collect.filter(msg)).empty());
            EXPECT_TRUE(f.fs->dataset_append_split_map(f.filters.filter_collect_split.filter(msg), node.cc.CTType, node.cc.identify).empty());
        }
    }
    for (File& f : node.filelist) {
        f.fs->create_dataset_map(f.filters.filter_stop.filter(Map{{"time", "2024-05-01 12:01:00"}}));
        f.fs->close(true, node.cc.CTType, node.cc.identify);
        EXPECT_EQ(f.fields().at("fs"), Value(f.filepath));
    }

    kel::h5::File one((dir / "out" / "one.h5").string(), kel::h5::Mode::ReadOnly);
    EXPECT_EQ(kel::h5::read(one.id(), "beamline"), Value("P07"));
    // The routed scan_id 5 wins over the init file's 99 because routed keys are stripped from the
    // initial metadata.
    EXPECT_EQ(kel::h5::read(one.id(), "/entry/scan_id"), Value(5));  // routed, not the initial metadata's
    EXPECT_EQ(kel::h5::read(one.id(), "/entry/user"), Value("kim"));
    EXPECT_EQ(kel::h5::read(one.id(), "/entry/start_time"), Value("2024-05-01 12:00:00"));
    EXPECT_EQ(kel::h5::read(one.id(), "/entry/stop_time"), Value("2024-05-01 12:01:00"));
    // Row 2 holds -1, which is what the test expects where the message had no x.
    EXPECT_EQ(kel::h5::read(one.id(), "/entry/data/x").as_array().to_vector<double>(), (std::vector<double>{0, 1.5, -1, 4.5, 6}));
    // Five frames with splitSize 2 give parts of 2, 2 and 1 rows; part p starts with frame 2p, so
    // its first element is 2p.
    const std::vector<std::size_t> part_rows{2, 2, 1};
    for (std::size_t p = 0; p < part_rows.size(); ++p) {
        // "img_00000" plus the part number gives names such as "/entry/data/img_000001".
        const std::string part = "/entry/data/img_00000" + std::to_string(p + 1);
        EXPECT_EQ(kel::h5::shape_of(one.id(), part), (std::vector<std::size_t>{part_rows[p], 2, 2})) << part;
        EXPECT_EQ(kel::h5::read(one.id(), part).as_array().int_at(0), static_cast<std::int64_t>(2 * p)) << part;
    }
    kel::h5::File two((dir / "out" / "two.h5").string(), kel::h5::Mode::ReadOnly);
    EXPECT_FALSE(kel::h5::exists(two.id(), "beamline"));
    // two.h5 has had the same five frames written, so it too holds a third part with a single row.
    EXPECT_EQ(kel::h5::shape_of(two.id(), "/entry/data/img_000003"), (std::vector<std::size_t>{1, 2, 2}));
}
