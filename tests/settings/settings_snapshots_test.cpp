// The section snapshots over a table of configurations, the detector's frame
// count, depot lines, setCount and the process-wide instances.
#include <gtest/gtest.h>

#include "settings_support.hpp"

using namespace kel;
using namespace settings_test;

namespace {

// Every field of the snapshots that build, as one record; "error" for a class
// whose construction fails.
Value snapshot_fields() {
    Map out;
    // Runs `build` and stores what it returns under `name`. A SettingsError thrown while a class
    // is built becomes the string "error", so one failing section still lets every later section
    // be recorded.
    auto take = [&](const char* name, auto build) {
        try {
            out.set(name, build());
        } catch (const SettingsError&) {
            out.set(name, "error");
        }
    };
    take("gui", [] {
        GUIParser p;
        return Value(List{p.ip, p.port});
    });
    take("storage", [] {
        StorageParser p;
        // Nine fields in a fixed order. `files` is reduced to whether it is a map, so a table row
        // can state it as true or false instead of spelling out the whole record.
        return Value(List{p.enable, p.count, p.ip, p.port, p.clients, p.postprocess_codepath, p.depotline.ip,
                          p.depotline.port, p.files.is_map()});
    });
    take("computerCenter", [] {
        ComputerCenterParser p;
        return Value(List{p.ip, p.port, p.enable, p.topic, p.mod});
    });
    take("function", [] { return FunctionParser().dirpath; });
    take("recast3d", [] {
        Recast3dParser p;
        return Value(List{p.shaft, p.skip, p.row});
    });
    take("buffer", [] {
        KelSpool p;
        return Value(List{p.ip, p.port, p.db, p.spoolNodeIP, p.spoolNodePort});
    });
    take("detector", [] {
        DetectorParser p;
        // `files` is reduced to its entry count, or -1 when it is not a list, and `scan` to
        // whether it is a map. The shipped example row expects 2 and true here.
        return Value(List{p.ip, p.port, p.type, p.count, p.batch, p.junk_frame_check,
                          p.files.is_list() ? static_cast<int>(p.files.size()) : -1, p.scan.is_map()});
    });
    return out;
}

// What buffer reads when neither the file nor its section gives a value: host "localhost", port
// 6379, db 0, spool node "localhost" on port 6378. The missing-file row and the example row both
// expect exactly these.
Value spool_defaults() { return List{"localhost", 6379, 0, "localhost", 6378}; }

}  // namespace

TEST(Snapshots, TableOfConfigurations) {
    // A default Value, standing for a field read as missing.
    const Value null;
    struct Row {
        const char* name;
        const char* text;  // nullptr: no file
        Value expected;
    };
    // A missing file leaves most fields null and only detector failing. An empty file makes every
    // class fail, function included. Sections written as null make every class but function fail.
    const std::vector<Row> rows = {
        {"missing file", nullptr,
         Map{{"gui", List{null, null}},
             {"storage", List{null, List{null}, null, null, null, null, null, null, false}},
             {"computerCenter", List{null, null, null, null, null}},
             {"function", null},
             {"recast3d", List{null, null, null}},
             {"buffer", spool_defaults()},
             {"detector", "error"}}},
        {"empty file", "",
         Map{{"gui", "error"}, {"storage", "error"}, {"computerCenter", "error"}, {"function", "error"},
             {"recast3d", "error"}, {"buffer", "error"}, {"detector", "error"}}},
        {"null sections", "gui:\nstorage:\ncomputerCenter:\nrecast3d:\nbuffer:\ndetector:\nfunction:\n",
         Map{{"gui", "error"}, {"storage", "error"}, {"computerCenter", "error"}, {"function", null},
             {"recast3d", "error"}, {"buffer", "error"}, {"detector", "error"}}},
        {"null keys read as missing; present values stay as written",
         "gui:\n  ip:\n  port: '5010'\nbuffer:\n  port:\n  db: 3\n  spoolNode:\n    ip: ~\n    port: 'x'\n"
         "detector:\n  scan:\n    count: '7'\n",
         Map{{"gui", List{null, "5010"}},
             {"storage", List{null, List{null}, null, null, null, null, null, null, false}},
             {"computerCenter", List{null, null, null, null, null}},
             {"function", null},
             {"recast3d", List{null, null, null}},
             {"buffer", List{"localhost", 6379, 3, "localhost", "x"}},
             {"detector", List{null, null, "", 7, null, null, -1, true}}}},
        {"the shipped example", "<example>",
         Map{{"gui", List{"127.0.0.1", 5010}},
             {"storage", List{true, List{100}, "127.0.0.1", 5020, List{}, null, null, null, true}},
             {"computerCenter", List{"127.0.0.1", 9092, false, "kel-scans", 0664}},
             {"function", "/tmp/kel-hooks"},
             {"recast3d", List{0, 1, 512}},
             {"buffer", spool_defaults()},
             {"detector", List{"127.0.0.1", 5030, "", 100, 10, false, 2, true}}}},
    };
    // Each row replaces the file before anything is built, so no row sees the previous row's text.
    for (const auto& r : rows) {
        // Removes the whole .kel folder, so the classes find no file at all rather than an empty
        // one.
        if (!r.text) no_config();
        else write_config(std::string(r.text) == "<example>" ? example() : r.text);
        // Each class is built anew here and reads the file just written.
        auto got = snapshot_fields();
        // Only the sections a row lists are compared; `at` fails on a section that
        // `snapshot_fields` did not record.
        for (const auto& [name, want] : r.expected.as_map())
            EXPECT_EQ(got.at(name), want) << r.name << ": " << name << " = " << repr(got.at(name));
    }
}

// Reads the example's nested records: a file entry takes the defaults merged into it, and detector
// entries can be indexed by position.
TEST(Snapshots, ExampleStructuredFieldsAreRecords) {
    write_config(example());
    StorageParser storage;
    const Value& file1 = storage.files.at("file1");
    EXPECT_EQ(file1.at("directorypath"), Value("/tmp/kel-data"));  // merged in from the defaults
    EXPECT_EQ(file1.at("time_suffix"), Value(true));
    EXPECT_EQ(storage.files.at("file2").at("time_suffix"), Value(true));  // every entry takes the defaults
    EXPECT_EQ(file1.at("step").at("key2dataset").at("eiger").at("shape"), Value(List{1, 512, 512}));
    DetectorParser detector;
    // Position 1 is the second of the two detector file entries.
    EXPECT_EQ(detector.files.at(1).at("docname"), Value("xspress"));
    EXPECT_EQ(detector.scan.at("batch"), Value(10));
    // Overlapping fields are separate reads: changing one changes no other.
    detector.scan.as_map().set("files", nullptr);
    EXPECT_EQ(detector.files.size(), 2u);
}

// A count that is an integer, a float (100.7 gives 100), a numeric string with spaces around it,
// or true (giving 1) is read as a whole number. A count that is missing, empty, non-numeric, a
// fractional string or a list fails with an error naming detector.scan.count.
TEST(Snapshots, DetectorFrameCount) {
    struct Row {
        const char* count;  // nullptr: the key is missing
        Value expected;     // null: construction fails
    } rows[] = {{"100", 100}, {"'100'", 100}, {"100.7", 100}, {"' 42 '", 42}, {"true", 1},
                {nullptr, {}}, {"", {}},      {"abc", {}},    {"'1.5'", {}},  {"[1]", {}}};
    for (const auto& r : rows) {
        // For a missing count the file still has an empty `scan` map, so only the count key is
        // absent.
        write_config(r.count ? std::string("detector:\n  scan:\n    count: ") + r.count + "\n" : "detector:\n  scan: {}\n");
        // A null expectation means construction must throw.
        if (r.expected.is_null()) {
            try {
                DetectorParser p;
                // Reaching this line means construction succeeded; the message shows the count it
                // read.
                ADD_FAILURE() << (r.count ? r.count : "missing") << " built " << repr(p.count);
            } catch (const SettingsError& e) {
                EXPECT_NE(std::string(e.what()).find("detector.scan.count"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(DetectorParser().count, r.expected) << r.count;
        }
    }
}

// A depot line splits at its first colon and keeps the port as a string. "a:b:c" gives "a" and
// "b", dropping the rest; "host:" gives an empty port. Text without a colon, or a number, fails;
// null gives null for both parts.
TEST(Snapshots, DepotlineValues) {
    struct Row {
        Value value;
        Value ip, port;
        bool fails;
    } rows[] = {
        {nullptr, nullptr, nullptr, false},
        {"10.0.0.1:9000", "10.0.0.1", "9000", false},
        {"a:b:c", "a", "b", false},
        {"host:", "host", "", false},
        {"nocolon", {}, {}, true},
        {9000, {}, {}, true},
    };
    for (const auto& r : rows) {
        if (r.fails) {
            EXPECT_THROW(DepotlineParser{r.value}, SettingsError) << repr(r.value);
            continue;
        }
        DepotlineParser d(r.value);
        EXPECT_EQ(d.ip, r.ip) << repr(r.value);
        EXPECT_EQ(d.port, r.port) << repr(r.value);
    }
    // The same split, reached through the storage section's `depotline` key.
    write_config("storage:\n  depotline: 127.0.0.1:9000\n");
    StorageParser s;
    EXPECT_EQ(s.depotline.ip, Value("127.0.0.1"));
    EXPECT_EQ(s.depotline.port, Value("9000"));
    write_config("storage:\n  depotline: nowhere\n");
    try {
        StorageParser bad;
        ADD_FAILURE() << "a depot line without a colon was taken";
    } catch (const SettingsError& e) {
        // The error from the storage section names the configuration file's path.
        EXPECT_NE(std::string(e.what()).find(config_path().string()), std::string::npos) << e.what();
    }
}

// `setCount` writes the count into the first length of every dataset shape, across every file
// entry of the example.
TEST(Snapshots, SetCountOverTheExampleLayout) {
    write_config(example());
    StorageParser storage;
    ::testing::internal::CaptureStdout();
    storage.setCount(50);
    std::string printed = ::testing::internal::GetCapturedStdout();
    for (const char* file : {"file1", "file2"})
        for (const auto& [section, body] : storage.files.at(file).as_map()) {
            // Plain keys such as `directorypath` carry no dataset descriptions, so only sections
            // with key2dataset are checked.
            if (!body.is_map() || !body.contains("key2dataset")) continue;
            for (const auto& [key, description] : body.at("key2dataset").as_map())
                EXPECT_EQ(description.at("shape").at(0), Value(50)) << file << "." << section << "." << key;
        }
    // The plain keys of a file entry have no key2dataset: two lines each.
    const std::string tail = "  error in collection parameters, please see kel_settings.yaml\n";
    // No dataset key has been reached yet, so the key prints as empty and "key:" is followed
    // directly by the tail. `substr(7)` skips the tail's own leading "  error", which the pattern
    // has already spelled out.
    EXPECT_NE(printed.find("key directorypath  or  key:   error" + tail.substr(7)), std::string::npos) << printed;
    // The dataset key is the last one reached in the call, here in file1.
    EXPECT_NE(printed.find("key filename  or  key: xspress" + tail), std::string::npos) << printed;
    // A plain key also gets a line giving its full dotted path and saying that it is not a map.
    EXPECT_NE(printed.find("storage.files.file1.filename is not a map"), std::string::npos) << printed;
    // Only this snapshot changed.
    EXPECT_EQ(StorageParser().files.at("file1").at("step").at("key2dataset").at("eiger").at("shape").at(0), Value(1));
}

// A description without a shape ends its section: z, which follows y, keeps its shape. Sections
// after that one are still processed, and a key2dataset that is not a map is reported.
TEST(Snapshots, SetCountSkipsTheRestOfAFailingSection) {
    write_config(
        "storage:\n  files:\n    f:\n      a:\n        key2dataset:\n"
        "          x: {shape: [1, 2]}\n          y: {dtype: <u2}\n          z: {shape: [1]}\n"
        "      b:\n        key2dataset:\n          w: {shape: [3]}\n      c:\n        key2dataset: [1]\n");
    StorageParser s;
    ::testing::internal::CaptureStdout();
    s.setCount(9);
    std::string printed = ::testing::internal::GetCapturedStdout();
    const Value& f = s.files.at("f");
    // Only the first length changes: [1, 2] becomes [9, 2].
    EXPECT_EQ(f.at("a").at("key2dataset").at("x").at("shape"), Value(List{9, 2}));
    EXPECT_EQ(f.at("a").at("key2dataset").at("z").at("shape"), Value(List{1}));  // skipped
    EXPECT_EQ(f.at("b").at("key2dataset").at("w").at("shape"), Value(List{9}));
    // Each failure prints a reason line, then a line with the section and the last dataset key
    // reached. For c that key is still w from section b, because c's key2dataset holds no keys.
    EXPECT_EQ(printed,
              "storage.files.f.a.key2dataset.y has no shape\n"
              "key a  or  key: y  error in collection parameters, please see kel_settings.yaml\n"
              "storage.files.f.c.key2dataset is not a map\n"
              "key c  or  key: w  error in collection parameters, please see kel_settings.yaml\n");
}

// With no files key, `setCount` throws. An empty files map prints nothing, and an entry that is
// not a map throws.
TEST(Snapshots, SetCountFailsOnAMissingLayout) {
    write_config("storage:\n  enable: true\n");
    StorageParser none;
    EXPECT_THROW(none.setCount(5), SettingsError);
    write_config("storage:\n  files: {}\n");
    StorageParser empty;
    ::testing::internal::CaptureStdout();
    empty.setCount(5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    write_config("storage:\n  files:\n    f: 3\n");
    StorageParser bad_entry;
    EXPECT_THROW(bad_entry.setCount(5), SettingsError);
    // The snapshot can still be read after the failed call; enable is absent from this file, so it
    // reads null.
    EXPECT_EQ(bad_entry.getEnable(), Value{});
}

// `getDict` adds a null dtype when the description has none and keeps the keys in the order
// datasetname, shape, dtype.
TEST(Snapshots, DataSetDescriptions) {
    DataSetParser d(Map{{"datasetname", "/entry/a"}, {"shape", List{1, 2}}});
    EXPECT_EQ(d.getDict(), Value(Map{{"datasetname", "/entry/a"}, {"shape", List{1, 2}}, {"dtype", nullptr}}));
    std::vector<std::string> keys;
    const Value dict = d.getDict();
    // Map iteration gives the keys in their stored order, which the next line checks.
    for (const auto& [k, v] : dict.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"datasetname", "shape", "dtype"}));
}

TEST(Snapshots, ProcessWideInstancesAreBuiltOnFirstUseAndRetriedAfterAFailure) {
    write_config("");
    // The checks run in the child process of EXPECT_EXIT, so the instances built there never reach
    // the rest of the test program. The child exits with 0 only when every check held.
    EXPECT_EXIT(
        {
            bool failed_first = false;
            try {
                // The empty file makes the first build throw. The later calls after a valid file
                // is written show that the failure was not kept. The rewrite to port 7000 shows
                // that an instance, once built, is not read again.
                guiParser();
            } catch (const SettingsError&) {
                failed_first = true;
            }
            write_config("gui:\n  port: 5010\nbuffer:\n  db: 2\n");
            bool ok = failed_first && guiParser().port == Value(5010) && kelSpoolParser().db == Value(2) &&
                      kelSpoolParser().ip == Value("localhost") && storageParser().count == Value(List{nullptr}) &&
                      computerCenterParser().enable.is_null() && functionParser().dirpath.is_null();
            guiParser().port = 6000;  // shared by every user in the process
            write_config("gui:\n  port: 7000\n");
            ok = ok && guiParser().port == Value(6000);
            std::_Exit(ok ? 0 : 1);  // no static destructors: they belong to the parent
        },
        ::testing::ExitedWithCode(0), "");
}
