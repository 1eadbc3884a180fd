/*
 * Drives kel::StorageData through whole scans, with settings written as ~/.kel/kel_settings.yaml
 * under a temporary HOME by config_home.hpp before each object is made. set_scan_type picks the
 * section used in every file; open() opens the files and creates each key2dataset dataset, store()
 * appends each message value found by key, and close() writes stop values, closes the files and
 * runs the configured post-processing plug-in. The finished files also hold start values looked up
 * in the start message and the metadata_gui records. Printed warnings are captured from stdout and
 * counted line by line, and files are reopened read-only to check their content.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>

#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel/storage.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/h5_doubles.hpp"
#include "kel_test/half_floats.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/wide_integer_rows.hpp"
#include "config_home.hpp"

using kel::List;
using kel::Map;
using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;
namespace fs = std::filesystem;

namespace {

using kel_test::lines_of;

// Shorthands: J parses JSON into a Value, M into a Map used as a message.
Value J(const std::string& text) { return kel::loads_json(text); }
Map M(const std::string& text) { return kel::loads_json(text).as_map(); }

// `text` with every $NAME replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    // Each pass searches from the start, so every occurrence is replaced; the replaced length is
    // the name plus its '$', e.g. fill("$DIR/a", {{"DIR", "/t"}}) gives "/t/a".
    for (const auto& [name, value] : values)
        for (auto at = text.find("$" + name); at != std::string::npos; at = text.find("$" + name)) text.replace(at, name.size() + 1, value);
    return text;
}

// How many times the exact line appears.
int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// stem + "%Y-%m-%d-%H_%M_%S" + extension
bool is_suffixed(const std::string& name, const std::string& stem, const std::string& ext) {
    // A 'd' stands for any digit and every other character must match as it is; for stem "aux" and
    // ".h5" a matching name has 3 + 19 + 3 = 25 characters.
    const std::string shape = "dddd-dd-dd-dd_dd_dd";
    if (name.size() != stem.size() + shape.size() + ext.size() || !name.starts_with(stem) || !name.ends_with(ext)) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[stem.size() + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
    }
    return true;
}

std::string lib(const std::string& name) { return std::string(KEL_LIB_DIR) + "/lib" + name + ".so"; }

// A 2 x 2 uint16 frame with every pixel v.
NdArray frame(std::uint16_t v) { return NdArray::from(std::vector<std::uint16_t>(4, v), {2, 2}); }

// Base settings: file1 keeps its plain name while file2 gets a time suffix; both have a step
// section, only file1 with start values, and the "collect" section is never selected since the
// tests use "step". $DIR1 and $DIR2 are filled per test.
const char* two_files = R"({
  "enable": true,
  "files": {
    "file1": {"filename": "scan.h5", "directorypath": "$DIR1", "time_suffix": false,
      "step": {
        "start": {"energy": {"datasetname": "/entry/start/energy"}, "sample_x": {"datasetname": "/entry/start/x"}},
        "key2dataset": {"data": {"datasetname": "/entry/data/data", "shape": [3, 2, 2], "dtype": "uint16"},
                        "i0": {"datasetname": "/entry/data/i0", "shape": [3], "dtype": "float64"}},
        "stop": {"ignored": {"datasetname": "/entry/stop/ignored"}}},
      "collect": {"data": "for the storage node only"}},
    "file2": {"filename": "aux.h5", "directorypath": "$DIR2", "time_suffix": 1,
      "step": {
        "key2dataset": {"temperature": {"datasetname": "/entry/aux/temperature", "shape": [3], "dtype": "float32"}},
        "stop": {"end_time": {"datasetname": "/entry/stop/end_time"}}}}
  }
})";

}  // namespace

// The message of one collected frame: the frame, I0 and a nested temperature.
Map collect(std::uint16_t k) {
    // E.g. k = 2 gives i0 20 and a temperature of 22.5 nested under "env"; the aux file's rows
    // 20.5, 21.5, 22.5 show the nested key is found.
    Map m = M(R"({"type": "detector_scan_collect", "i0": )" + std::to_string(k * 10) + R"(, "env": {"temperature": )" +
              std::to_string(20 + k) + ".5}}");
    m.set("data", frame(k));
    return m;
}

TEST(StorageData, TwoFilesThroughOpenStoresAndClose) {
    kel_test::TempDir dir;
    fs::create_directories(dir / "aux");
    // Writes the settings file that the new object is built from.
    auto storage = kel_test::storage_from_json(fill(two_files, {{"DIR1", dir.str()}, {"DIR2", (dir / "aux").string()}}));
    storage->set_scan_type("step");
    // The proposal's beamtimeId goes to /entry/user and the sample information to /entry/sample of
    // each file.
    storage->metadata_gui = J(R"({"proposal_information": {"beamtimeId": "BT-7"},
                                  "sample_information": {"samplename": "quartz", "thickness": 0.5}})");
    testing::internal::CaptureStdout();
    // sample_x is found inside "motors" and written to /entry/start/x.
    storage->open(M(R"({"type": "detector_scan_start", "energy": 8.5, "motors": {"sample_x": 1.25}})"));
    for (std::uint16_t k = 0; k < 3; ++k) storage->store(collect(k));
    storage->close(M(R"({"type": "detector_scan_stop", "end_time": "2024-05-01 12:30:45", "ignored": 1})"));
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    // Only the missing post-processing plug-in is reported.
    EXPECT_EQ(lines, (std::vector<std::string>{"no post-processing plug-in is configured", "postprocess code path: None not found"}));

    // After close, filepath_dir and filepath_filename hold the last file's settings, and
    // key2dataset lists the keys of all files in order: data, i0, then temperature.
    ASSERT_EQ(storage->fs.size(), 2u);
    EXPECT_FALSE(storage->fs[0]->is_open());
    EXPECT_FALSE(storage->fs[1]->is_open());
    EXPECT_EQ(storage->filepath_dir, (dir / "aux").string());
    EXPECT_EQ(storage->filepath_filename, "aux.h5");
    ASSERT_EQ(storage->key2dataset.size(), 3u);
    EXPECT_EQ(storage->key2dataset[2].first, "temperature");

    {
        h5::File f((dir / "scan.h5").string(), h5::Mode::ReadOnly);
        NdArray data = h5::read(f.id(), "/entry/data/data").as_array();
        EXPECT_EQ(data.shape(), (std::vector<std::size_t>{3, 2, 2}));
        // Flat index 8 is row 2, element 0 (8 / 4), which holds k = 2.
        EXPECT_EQ(data.int_at(8), 2);
        EXPECT_EQ(h5::read(f.id(), "/entry/data/i0").as_array().to_vector<double>(), (std::vector<double>{0, 10, 20}));
        EXPECT_EQ(h5::read(f.id(), "/entry/start/energy"), Value(8.5));
        EXPECT_EQ(h5::read(f.id(), "/entry/start/x"), Value(1.25));
        // The stop section of the last entry with a section serves every file.
        EXPECT_EQ(h5::read(f.id(), "/entry/stop/end_time"), Value("2024-05-01 12:30:45"));
        EXPECT_FALSE(h5::exists(f.id(), "/entry/stop/ignored"));
        EXPECT_EQ(h5::read(f.id(), "/entry/user/beamtimeId"), Value("BT-7"));
        EXPECT_EQ(h5::read(f.id(), "/entry/sample/samplename"), Value("quartz"));
        EXPECT_EQ(h5::read(f.id(), "/entry/sample/thickness"), Value(0.5));
    }
    // The second file carries the time suffix in its name.
    std::vector<fs::path> aux(fs::directory_iterator(dir / "aux"), fs::directory_iterator{});
    ASSERT_EQ(aux.size(), 1u);
    // The suffix is checked by pattern only, since its digits depend on when the file was made.
    EXPECT_TRUE(is_suffixed(aux[0].filename().string(), "aux", ".h5")) << aux[0];
    {
        h5::File f(aux[0].string(), h5::Mode::ReadOnly);
        NdArray t = h5::read(f.id(), "/entry/aux/temperature").as_array();
        EXPECT_EQ(t.dtype(), "<f4");
        EXPECT_EQ(t.to_vector<double>(), (std::vector<double>{20.5, 21.5, 22.5}));
        EXPECT_EQ(h5::read(f.id(), "/entry/stop/end_time"), Value("2024-05-01 12:30:45"));
        EXPECT_EQ(h5::read(f.id(), "/entry/user/beamtimeId"), Value("BT-7"));
    }
    // Both finished files must pass h5dump.
    for (const fs::path& p : {dir / "scan.h5", aux[0]}) {
        kel_test::ChildProcess dump("/usr/bin/h5dump", {p.string()});
        EXPECT_EQ(dump.wait(std::chrono::seconds(30)), 0) << dump.err();
    }
}

TEST(StorageData, PrintsWhatTheConfigurationOrTheMessagesLack) {
    kel_test::TempDir dir;
    // file1 has a fly section whose start value the missing message cannot supply, file2 has no
    // fly section, and file3's has a start but neither key2dataset nor stop.
    auto storage = kel_test::storage_from_json(fill(R"({"files": {
      "file1": {"filename": "a.h5", "directorypath": "$DIR", "time_suffix": false,
        "fly": {"start": {"energy": {"datasetname": "/entry/start/energy"}},
                "key2dataset": {"i0": {"datasetname": "/entry/data/i0", "shape": [2], "dtype": "float64"}},
                "stop": {"end_time": {"datasetname": "/entry/stop/end_time"}}}},
      "file2": {"filename": "b.h5", "directorypath": "$DIR", "time_suffix": false},
      "file3": {"filename": "c.h5", "directorypath": "$DIR", "time_suffix": false, "fly": {"start": {}}}}})",
                                                              {{"DIR", dir.str()}}));
    storage->set_scan_type("fly");
    testing::internal::CaptureStdout();
    // Opened without a message, so energy cannot be found; each problem is printed once.
    storage->open();
    // A message without "i0" brings the hint that the key may be missing from the detector's
    // document.
    storage->store(M(R"({"other": 1})"));
    storage->close();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(count(lines, "scalar key: energy not found in collection parameters, please see kel_settings.yaml"), 1);
    EXPECT_EQ(count(lines, "warning: don't have fly scan type in kel_settings.yaml"), 1);
    EXPECT_EQ(count(lines, "fly type: no key2dataset field in kel.conf"), 1);
    EXPECT_EQ(count(lines, "check whether kel.conf/storage dataset name: i0 in detector's doc?"), 1);
    // file3's section has no stop: nothing is written at close, and nothing is said.
    EXPECT_EQ(count(lines, "scalar key: end_time not found in collection parameters, please see kel_settings.yaml"), 0);
    EXPECT_TRUE(storage->key2dataset_stop.is_null());
    // The file without a section is created and closed empty.
    h5::File b((dir / "b.h5").string(), h5::Mode::ReadOnly);
    EXPECT_TRUE(h5::members(b.id(), "/").empty());

    // Without a scan type every entry says so, with None.
    auto plain = kel_test::storage_from_json(fill(R"({"files": {
      "file1": {"filename": "d.h5", "directorypath": "$DIR", "time_suffix": false, "fly": {}},
      "file2": {"filename": "e.h5", "directorypath": "$DIR", "time_suffix": false}}})",
                                                            {{"DIR", dir.str()}}));
    testing::internal::CaptureStdout();
    // set_scan_type was never called, so each of the two files prints the warning with None, and
    // both files are still created.
    plain->open();
    plain->close(M(R"({"end_time": 1})"));
    const auto plain_lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(count(plain_lines, "warning: don't have None scan type in kel_settings.yaml"), 2);
    EXPECT_TRUE(fs::exists(dir / "d.h5"));
    EXPECT_TRUE(fs::exists(dir / "e.h5"));
}

TEST(StorageData, StopValuesMissingFromTheMessageArePrintedPerFile) {
    kel_test::TempDir dir;
    auto storage = kel_test::storage_from_json(fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}));
    storage->set_scan_type("step");
    testing::internal::CaptureStdout();
    storage->open(M(R"({"energy": 1.0, "sample_x": 2.0})"));
    // Closing without a message prints the missing end_time once per file, 2 in all, since both
    // files take the same stop section.
    storage->close();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(count(lines, "scalar key: end_time not found in collection parameters, please see kel_settings.yaml"), 2);
}

TEST(StorageData, EnableFalseOrZeroWritesNothing) {
    // Boolean false and a numeric zero, integer or float, switch storage off: nothing is printed,
    // no file object is made and the folder stays empty.
    for (const char* enable : {"false", "0", "0.0"}) {
        SCOPED_TRACE(enable);
        kel_test::TempDir dir;
        auto storage = kel_test::storage_from_json(
            fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}).replace(std::string(two_files).find("true"), 4, enable));
        storage->set_scan_type("step");
        testing::internal::CaptureStdout();
        storage->open(M(R"({"energy": 1.0})"));
        storage->store(collect(0));
        storage->close(M(R"({"end_time": 1})"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(storage->fs.empty());
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // The string "false", null and 1 leave storage on: both file objects are made.
    for (const char* enable : {"\"false\"", "null", "1"}) {
        SCOPED_TRACE(enable);
        kel_test::TempDir dir;
        auto storage = kel_test::storage_from_json(
            fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}).replace(std::string(two_files).find("true"), 4, enable));
        testing::internal::CaptureStdout();
        storage->open();
        storage->close();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(storage->fs.size(), 2u);
    }
}

TEST(StorageData, ADatasetMadeAlreadyRaisesInsteadOfEndingTheProcess) {
    kel_test::TempDir dir;
    // Both files name /entry/data/data, under different keys.
    auto storage = kel_test::storage_from_json(fill(R"({"files": {
      "file1": {"filename": "a.h5", "directorypath": "$DIR", "time_suffix": false,
                "s": {"key2dataset": {"data": {"datasetname": "/entry/data/data", "shape": [1], "dtype": "int32"}}}},
      "file2": {"filename": "b.h5", "directorypath": "$DIR", "time_suffix": false,
                "s": {"key2dataset": {"frames": {"datasetname": "/entry/data/data", "shape": [1], "dtype": "int32"}}}}}})",
                                                              {{"DIR", dir.str()}}));
    storage->set_scan_type("s");
    testing::internal::CaptureStdout();
    // Dataset names are checked across all files of the object, so file2's copy raises
    // DatasetExistsError and the message is printed once.
    EXPECT_THROW(storage->open(), kel::DatasetExistsError);
    // close still runs and closes both files; b.h5 is left without the dataset.
    storage->close();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(count(lines, "!!! see kel_settings file, dataset: /entry/data/data has been created"), 1);
    ASSERT_EQ(storage->fs.size(), 2u);
    EXPECT_FALSE(storage->fs[1]->is_open());
    h5::File b((dir / "b.h5").string(), h5::Mode::ReadOnly);
    EXPECT_FALSE(h5::exists(b.id(), "/entry/data/data"));
}

TEST(StorageData, ASecondOpenOfTheSameObjectRaises) {
    kel_test::TempDir dir;
    auto storage = kel_test::storage_from_json(fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}));
    storage->set_scan_type("step");
    testing::internal::CaptureStdout();
    storage->open();
    storage->close();
    // The datasets of the first open are still known to the object, so a second open refuses them.
    EXPECT_THROW(storage->open(), kel::DatasetExistsError);
    testing::internal::GetCapturedStdout();
}

TEST(StorageData, AFileThatFailsToCloseLeavesNoOtherFileOpen) {
    kel_test::TempDir dir;
    const fs::path printed = dir / "printed.txt";
    // The file-size limit is the child's alone, so the scan runs in a child
    // process. The test's home is made here, so that this process removes it.
    kel_test::test_home();
    // fork copies the process, HOME included; the child only leaves through _exit, so static
    // destructors do not run there and its copy of the home's TempDir is not removed under the
    // parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's output goes to a file the parent reads; exit codes 10, 12 and 13 tell which
        // step failed in the child.
        if (!std::freopen(printed.c_str(), "w", stdout)) ::_exit(10);
        auto storage = kel_test::storage_from_json(fill(R"({"files": {
          "file1": {"filename": "big.h5", "directorypath": "$DIR", "time_suffix": false,
                    "s": {"key2dataset": {"data": {"datasetname": "/entry/data/data", "shape": [4, 64, 64], "dtype": "uint16"}}}},
          "file2": {"filename": "small.h5", "directorypath": "$DIR", "time_suffix": false,
                    "s": {"key2dataset": {"i0": {"datasetname": "/entry/data/i0", "shape": [4], "dtype": "float64"}}}}}})",
                                                                  {{"DIR", dir.str()}}));
        storage->set_scan_type("s");
        storage->open();
        for (int k = 0; k < 4; ++k) {
            Map m = M(R"({"i0": 1.5})");
            m.set("data", NdArray::from(std::vector<std::uint16_t>(64 * 64, 7), {64, 64}));
            storage->store(m);
        }
        // No file may grow any more: the first file still has a dataset
        // made since its last flush to write and fails to flush before its
        // close; the second, flushed after every store, has nothing to write.
        storage->fs[0]->create_dataset_numpy("/entry/data/extra", NdArray::from(std::vector<double>(512, 1.5), {512}));
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered, to 1024 bytes; big.h5 is past it already, its four
        // frames alone holding 4 x 64 x 64 x 2 = 32768 bytes.
        limit.rlim_cur = 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        storage->close();
        std::fflush(stdout);
        // Exactly one close failure, naming big.h5, must be recorded, and both files must end
        // closed for exit code 0.
        if (storage->close_failures.size() != 1 || storage->close_failures[0].find("big.h5") == std::string::npos) ::_exit(13);
        ::_exit(storage->fs[0]->is_open() || storage->fs[1]->is_open() ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto lines = lines_of(kel_test::read_file(printed));
    // One "close file error" line, for the file that failed.
    EXPECT_EQ(count(lines, "close file error"), 1) << kel_test::read_file(printed);
    h5::File small_file((dir / "small.h5").string(), h5::Mode::ReadOnly);  // complete and closed
    // small.h5 is still closed whole, with its 4 i0 rows.
    EXPECT_EQ(h5::read(small_file.id(), "/entry/data/i0").as_array().count(), 4u);
}

TEST(StorageData, SettersEditOnlyFile1OfThisObject) {
    kel_test::TempDir dir;
    auto storage = kel_test::storage_from_json(fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}));
    // Null values clear the fields instead of setting them.
    storage->set_filepath_store_dir(Value());
    storage->set_filepath_store_filename(Value());
    EXPECT_FALSE(storage->filepath_dir.has_value());
    EXPECT_FALSE(storage->filepath_filename.has_value());
    const std::string target = (dir / "new" / "deeper").string();
    // The missing target folder, two levels deep here, is created.
    storage->set_filepath_store_dir(target);
    storage->set_filepath_store_filename("renamed.h5");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(storage->filepath_dir, target);
    // Only file1 of this object's parsed settings changes; file2 keeps its folder.
    const Value& files = storage->storageParser.files;
    EXPECT_EQ(files.at("file1").at("directorypath"), Value(target));
    EXPECT_EQ(files.at("file1").at("filename"), Value("renamed.h5"));
    EXPECT_EQ(files.at("file2").at("directorypath"), Value(dir.str()));

    // A new object from the same settings still sees file1 as scan.h5.
    auto other = kel_test::storage_from_json(fill(two_files, {{"DIR1", dir.str()}, {"DIR2", dir.str()}}));
    EXPECT_EQ(other->storageParser.files.at("file1").at("filename"), Value("scan.h5"));

    auto no_file1 = kel_test::storage_from_json(R"({"files": {"file2": {}}})");
    // Without file1 the setter raises KeyError; without any "files", the setters and open() raise
    // TypeError.
    EXPECT_THROW(no_file1->set_filepath_store_filename("x.h5"), kel::KeyError);
    auto no_files = kel_test::storage_from_json(R"({})");
    EXPECT_THROW(no_files->set_filepath_store_dir(dir.str()), kel::TypeError);
    EXPECT_THROW(no_files->open(), kel::TypeError);
}

TEST(StorageFunctions, LookupsAndDescriptions) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "f.h5").string());
    kel::DatasetMap map;
    // dsetHadCreated finds a dataset in the map by its datasetname and returns nullptr when none
    // matches; b stands under two keys and is still found.
    EXPECT_EQ(kel::dsetHadCreated("/a", map), nullptr);
    auto a = f.create_dataset(J(R"({"datasetname": "/a", "shape": [1], "dtype": "int8"})"));
    auto b = f.create_dataset(J(R"({"datasetname": "/b", "shape": [1], "dtype": "int8"})"));
    map = {{"k1", b}, {"k2", a}, {"k3", b}};
    EXPECT_EQ(kel::dsetHadCreated("/b", map), b);
    EXPECT_EQ(kel::dsetHadCreated("/c", map), nullptr);

    // Builds the description create_dataset takes; the shape must be a list, so 5 raises
    // TypeError.
    Value d = kel::dataset_process_dict("/entry/data/data", J("[10, 4]"), "uint16");
    EXPECT_EQ(kel::dumps_json(d), R"({"datasetname": "/entry/data/data", "shape": [10, 4], "dtype": "uint16"})");
    EXPECT_THROW(kel::dataset_process_dict("/x", 5, "uint16"), kel::TypeError);

    // A number becomes a one-element array, nested lists an array of their shape, and null or text
    // a one-element List; a map raises TypeError.
    EXPECT_EQ(kel::appended_array(5).as_array().shape(), std::vector<std::size_t>{1});
    EXPECT_EQ(kel::appended_array(5).as_array().int_at(0), 5);
    EXPECT_EQ(kel::appended_array(J("[[1, 2], [3, 4]]")).as_array().shape(), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(kel::appended_array(Value()), Value(List{Value()}));
    EXPECT_EQ(kel::appended_array("t"), Value(List{"t"}));
    EXPECT_THROW(kel::appended_array(J("{}")), kel::TypeError);
}

// Integers beyond int64 into the engine's datasets, each handed over as the
// engine's store does, read back in each dataset's own type.
TEST(StorageData, WideIntegersAreStoredExactlyOrRefusedWithTheFillValue) {
    kel_test::TempDir dir;
    const std::string path = (dir / "wide.h5").string();
    {
        kel::H5File f(path);
        for (const kel_test::WideIntegerRow& row : kel_test::wide_integer_rows()) {
            if (!row.dtype) continue;  // the engine's datasets always have their type
            SCOPED_TRACE(row.name);
            // One dataset per row, named after it, planned for one entry and typed with the row's
            // dtype.
            auto d = f.create_dataset(Value(kel::Map{{"datasetname", row.name}, {"shape", List{1}}, {"dtype", row.dtype}}));
            try {
                // appended_entry converts the value as the engine's store does; the row's refused
                // flag says whether RowRefused is expected.
                d->append(kel::appended_entry(row.sent));
                EXPECT_FALSE(row.refused) << "stored, not refused";
            } catch (const kel::h5::RowRefused& e) {
                EXPECT_TRUE(row.refused) << e.what();
            }
        }
        f.close();
    }
    kel_test::expect_rows_read_back(path, true);
}

TEST(StorageData, PostProcessingRunsAtEveryCloseWithThePlugInAsItIsThen) {
    kel_test::TempDir dir;
    const fs::path plugin = dir / "plugin.so";
    // The plug-in is copied to a fixed path and replaced between the two objects, so each close
    // must load the library as it is on disk at that moment.
    fs::copy_file(lib("test_postprocess_1"), plugin);
    const std::string config = fill(R"({"files": {
      "file1": {"filename": "$NAME", "directorypath": "$DIR", "time_suffix": false, "postprocess_codepath": "$PLUGIN"},
      "file2": {"filename": "second_$NAME", "directorypath": "$DIR", "time_suffix": false}}})",
                                    {{"DIR", dir.str()}, {"PLUGIN", plugin.string()}});
    auto first = kel_test::storage_from_json(fill(config, {{"NAME", "one.h5"}}));
    testing::internal::CaptureStdout();
    first->open();
    first->close();
    fs::copy_file(lib("test_postprocess_2"), plugin, fs::copy_options::overwrite_existing);
    auto second = kel_test::storage_from_json(fill(config, {{"NAME", "two.h5"}}));
    second->open();
    second->close();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    // Each library version prints its init once: one run per close.
    EXPECT_EQ(count(lines, "init 1"), 1);
    EXPECT_EQ(count(lines, "init 2"), 1);
    EXPECT_EQ(h5::read(h5::File((dir / "one.h5").string(), h5::Mode::ReadOnly).id(), "/entry/pp/version_1"), Value(1));
    EXPECT_EQ(h5::read(h5::File((dir / "two.h5").string(), h5::Mode::ReadOnly).id(), "/entry/pp/version_2"), Value(2));
    // The plug-in wrote only into file1's file, not into second_two.h5.
    EXPECT_FALSE(h5::exists(h5::File((dir / "second_two.h5").string(), h5::Mode::ReadOnly).id(), "/entry/pp"));

    // A failing plug-in is reported with the configured path, and closing goes on.
    auto failing = kel_test::storage_from_json(fill(config, {{"NAME", "three.h5"}, {"PLUGIN", lib("test_postprocess_3")}}));
    // The public member is set to the same library the settings name.
    failing->postprocess_codepath = lib("test_postprocess_3");
    failing->metadata_gui = J(R"({"sample_information": {"samplename": "s"}})");
    testing::internal::CaptureStdout();
    failing->open();
    failing->close();
    const auto failing_lines = lines_of(testing::internal::GetCapturedStdout());
    // The failing entry's message is printed and close goes on to the "not found" line with the
    // configured path, without raising.
    EXPECT_EQ(failing_lines, (std::vector<std::string>{"warning: don't have None scan type in kel_settings.yaml",
                                                        "warning: don't have None scan type in kel_settings.yaml", "init 3", "first entry failed",
                                                        "postprocess code path: " + lib("test_postprocess_3") + " not found"}));
    h5::File three((dir / "three.h5").string(), h5::Mode::ReadOnly);
    // metadata_gui without proposal information gives /entry/sample but no /entry/user group.
    EXPECT_EQ(h5::read(three.id(), "/entry/sample/samplename"), Value("s"));
    EXPECT_FALSE(h5::exists(three.id(), "/entry/user"));
}

TEST(StorageData, TheShippedPlugInNormalisesAFluorescenceScan) {
    kel_test::TempDir dir;
    auto storage = kel_test::storage_from_json(fill(R"({"files": {
      "file1": {"filename": "xrf.h5", "directorypath": "$DIR", "time_suffix": false, "postprocess_codepath": "$PLUGIN",
        "xrf": {"key2dataset": {
          "pandabox": {"datasetname": "/entry/instrument/pandabox", "shape": [1, 1, 5], "dtype": "float64"},
          "xpress": {"datasetname": "/entry/data/data", "shape": [1, 2, 3], "dtype": "uint32"}}}}}})",
                                                              {{"DIR", dir.str()}, {"PLUGIN", lib("kel_finisher")}}));
    storage->set_scan_type("xrf");
    // set_count rewrites the first shape axis, 1 in the settings, to 3, as the xpress shape read
    // below shows.
    storage->set_count(3);
    EXPECT_EQ(storage->storageParser.files.at("file1").at("xrf").at("key2dataset").at("xpress").at("shape"),
              J("[3, 2, 3]"));
    testing::internal::CaptureStdout();
    storage->open();
    const double i0[] = {2, 0, 4};
    for (int n = 0; n < 3; ++n) {
        Map m;
        // One pandabox row of five columns with I0 last; to_string gives e.g. "2.000000", still
        // valid JSON.
        m.set("pandabox", J("[[0, 0, 0, 0, " + std::to_string(i0[n]) + "]]"));
        // Frame n holds [1, 2, 3] in channel 0 and [n, 0, 1] in channel 1.
        m.set("xpress", J("[[1, 2, 3], [" + std::to_string(n) + ", 0, 1]]"));
        storage->store(m);
    }
    storage->close();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    // Frame 1 has I0 0, so "node1" is reported and its row is NaN.
    EXPECT_EQ(lines, (std::vector<std::string>{"channelAdd", "attention: node1 I0 is 0"}));
    h5::File f((dir / "xrf.h5").string(), h5::Mode::ReadOnly);
    NdArray div = h5::read(f.id(), "/entry/data/xpress_sum_div_I0").as_array();
    ASSERT_EQ(div.shape(), (std::vector<std::size_t>{3, 3}));
    EXPECT_DOUBLE_EQ(div.real_at(0), 0.5);   // (1 + 0) / 2
    EXPECT_DOUBLE_EQ(div.real_at(2), 2.0);   // (3 + 1) / 2
    EXPECT_TRUE(std::isnan(div.real_at(3)));
    EXPECT_DOUBLE_EQ(div.real_at(6), 0.75);  // (1 + 2) / 4
    NdArray merge = h5::read(f.id(), "/entry/data/xpress_sum_merge").as_array();
    EXPECT_EQ(merge.dtype(), "<u8");
    // Bins summed over frames and channels: bin 0 is 3 x 1 + (0 + 1 + 2) = 6, bin 1 is 3 x 2 + 0 =
    // 6, bin 2 is 3 x 3 + 3 x 1 = 12.
    EXPECT_EQ(merge.to_vector<int>(), (std::vector<int>{3 + 0 + 1 + 2, 6, 12}));
}

TEST(StorageData, ScansInARowNeverOverwriteAndRefusedValuesLeaveAFillRow) {
    kel_test::TempDir dir;
    fs::create_directories(dir / "aux");
    const std::string config = fill(two_files, {{"DIR1", dir.str()}, {"DIR2", (dir / "aux").string()}});
    for (int scan = 1; scan <= 2; ++scan) {  // one storage object per scan, as the GUI makes them
        // A fresh object per scan reading the same settings; the second finds scan.h5 and writes
        // scan_1.h5.
        auto storage = kel_test::storage_from_json(config);
        storage->set_scan_type("step");
        testing::internal::CaptureStdout();
        storage->open(M(R"({"type": "detector_scan_start", "scan_id": )" + std::to_string(scan) + "}"));
        for (std::uint16_t k = 0; k < 3; ++k) {
            Map m = collect(k);
            m.set("scan_id", scan);
            // A flat 4-element frame cannot fill a 2 x 2 row, so row 1 of the second scan is
            // refused.
            if (scan == 2 && k == 1) m.set("data", NdArray::from(std::vector<std::uint16_t>(4, 7), {4}));  // a flat frame
            storage->store(m);
        }
        storage->close(M(R"({"type": "detector_scan_stop"})"));
        const std::string out = testing::internal::GetCapturedStdout();
        if (scan == 2) {
            EXPECT_NE(out.find("warning: " + (dir / "scan.h5").string() + " exists already and is not overwritten; writing " +
                               (dir / "scan_1.h5").string()),
                      std::string::npos) << out;
            // The message names the dataset with its element type and row shape, the row index and
            // the refused array.
            EXPECT_NE(out.find("dataset '/entry/data/data' (<u2 (2, 2)), row 1: array <u2 (4,) refused: a row of shape (4,) "
                               "does not fit rows of shape (2, 2)"),
                      std::string::npos) << out;
        }
    }
    h5::File first((dir / "scan.h5").string(), h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(first.id(), "/entry/data/i0").as_array().to_vector<double>(), (std::vector<double>{0, 10, 20}))
        << "the first scan's file is kept";
    h5::File second((dir / "scan_1.h5").string(), h5::Mode::ReadOnly);
    // Rows 0 and 2 hold k = 0 and 2; row 1 holds 65535, the uint16 dataset's fill value.
    EXPECT_EQ(h5::read(second.id(), "/entry/data/data").as_array().to_vector<int>(),
              (std::vector<int>{0, 0, 0, 0, 65535, 65535, 65535, 65535, 2, 2, 2, 2}))
        << "the refused frame's row holds the fill value";
    // i0 is untouched by the refused frame.
    EXPECT_EQ(h5::read(second.id(), "/entry/data/i0").as_array().to_vector<double>(), (std::vector<double>{0, 10, 20}));
}

TEST(StorageData, HalfFloatDatasetsStartAndStoreAndNulTextsAreRefusedByKey) {
    kel_test::TempDir dir;
    // Rows of two half floats for "half", single half floats for "level" and single texts for
    // "note", each planned for 2 entries.
    const std::string config = fill(R"({
      "enable": true,
      "files": {"file1": {"filename": "half.h5", "directorypath": "$DIR", "time_suffix": false,
        "step": {"key2dataset": {
          "half": {"datasetname": "/entry/data/half", "shape": [2, 2], "dtype": "<f2"},
          "level": {"datasetname": "/entry/data/level", "shape": [2], "dtype": "float16"},
          "note": {"datasetname": "/entry/data/note", "shape": [2], "dtype": "str"}}}}}})",
                                    {{"DIR", dir.str()}});
    auto storage = kel_test::storage_from_json(config);
    storage->set_scan_type("step");
    testing::internal::CaptureStdout();
    storage->open(M(R"({"type": "detector_scan_start", "scan_id": 3})"));
    Map first = M(R"({"type": "detector_scan_collect", "scan_id": 3, "level": 0.5, "note": "ok"})");
    // Half arrays enter as raw bit patterns; the second one is big-endian and is converted into
    // the little-endian dataset.
    first.set("half", kel_test::half_array("<f2", {0x3c00, 0xc100}, {2}));
    storage->store(first);
    // 1e5 lies out of the half range and "note" carries a NUL, so row 1 of both is refused while
    // row 1 of "half" is stored.
    Map second = M(R"({"type": "detector_scan_collect", "scan_id": 3, "level": 1e5})");
    second.set("half", kel_test::half_array(">f2", {0x7bff, 0x3800}, {2}));
    second.set("note", std::string("ab\0cd", 5));
    storage->store(second);
    storage->close(M(R"({"type": "detector_scan_stop"})"));
    const std::string out = testing::internal::GetCapturedStdout();
    // No "unknown element type" line: the half arrays are taken as half floats.
    EXPECT_EQ(out.find("unknown element type"), std::string::npos) << out;
    EXPECT_NE(out.find("dataset '/entry/data/note' (str ()), row 1: \"ab\\u0000cd\" refused: it holds a NUL character"),
              std::string::npos) << out;
    // The scalar is handed over as a 0-d float64 array, and the message gives its value.
    EXPECT_NE(out.find("dataset '/entry/data/level' (<f2 ()), row 1: array <f8 () refused: value 100000.0 is out of the range of <f2"), std::string::npos) << out;

    hid_t file = H5Fopen((dir / "half.h5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // Stored as half floats with half_layout()'s default byte order.
    EXPECT_EQ(kel_test::float_layout(file, "/entry/data/half"), kel_test::half_layout());
    EXPECT_EQ(kel_test::read_doubles(file, "/entry/data/half"), (std::vector<double>{1, -2.5, 65504, 0.5}));
    const std::vector<double> level = kel_test::read_doubles(file, "/entry/data/level");
    ASSERT_EQ(level.size(), 2u);
    // Row 0 holds 0.5 and the refused row 1 reads as NaN.
    EXPECT_TRUE(level[0] == 0.5 && std::isnan(level[1])) << "the refused value's row holds the fill value";
    EXPECT_EQ(kel_test::read_texts(file, "/entry/data/note"), (std::vector<std::string>{"ok", ""}));
    H5Fclose(file);
}
