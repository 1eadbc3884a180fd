/*
 * Tests loading JSON documents and turning their top-level entries into datasets of an HDF5 file.
 * json_load must keep key order and the integer/real distinction, and must name the file in its
 * errors. write_hdf5_json must empty the target only once the document parses as an object, then
 * write entries in order and stop at the first one it cannot store. superblock_version and an
 * h5dump run check that the written files stay readable by standard HDF5 tools.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kel/doctools.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel/maptools.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Value;
namespace h5 = kel::h5;

namespace {

// The superblock version: 0 for files written with the library's default bounds.
unsigned superblock_version(hid_t file) {
    H5F_info2_t info;
    // 99 stands for a failed query, so it can never match the expected 0.
    if (H5Fget_info2(file, &info) < 0) return 99;
    return info.super.version;
}

}  // namespace

TEST(JsonLoad, KeepsOrderAndNumberKinds) {
    kel_test::TempDir dir;
    const struct {
        const char* text;
        const char* dumped;
    } cases[] = {
        {R"({"z": 1, "a": 1.0, "m": [true, null, "é"]})", R"({"z": 1, "a": 1.0, "m": [true, null, "\u00e9"]})"},
        {"[1, 2]", "[1, 2]"},
        {" null \n", "null"},
        {"1e2", "100.0"},
    };
    // Dumping shows what was loaded: key order kept, 1 and 1.0 told apart, non-ASCII text escaped,
    // and 1e2 read as the real 100.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kel_test::write_file(dir / "in.json", c.text);
        EXPECT_EQ(kel::dumps_json(kel::json_load((dir / "in.json").string())), c.dumped);
    }
    // in.json still holds the last case, 1e2.
    EXPECT_TRUE(kel::json_load((dir / "in.json").string()).is_real());
}

TEST(JsonLoad, RefusesWhatIsNotExactlyOneJsonText) {
    kel_test::TempDir dir;
    // Empty input, two texts, a missing value, an unclosed list and a string with an invalid byte
    // must each raise DecodeError with the file named in the message.
    for (const char* text : {"", "{} {}", "{\"a\": }", "[1, 2", "\"\xff\""}) {
        SCOPED_TRACE(text);
        kel_test::write_file(dir / "bad.json", text);
        try {
            kel::json_load((dir / "bad.json").string());
            ADD_FAILURE() << "no failure";
        } catch (const kel::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(kel::json_load((dir / "missing.json").string()), kel::DecodeError);
}

TEST(WriteHdf5Json, WritesTopLevelEntriesAsDatasetsOfANewFile) {
    kel_test::TempDir dir;
    const std::string json = (dir / "meta.json").string(), path = (dir / "meta.h5").string();
    // A dataset written beforehand shows that the file is rebuilt rather than added to.
    kel::write_dict_to_hdf5(kel::loads_json(R"({"old": 1})").as_map(), path);
    kel_test::write_file(json, R"({"one": 1, "real": 1.0, "flag": false, "sample/name": "S1",
                                   "grid": [[1, 2], [3, 4]], "names": ["a", "b"]})");
    kel::write_hdf5_json(json, path);
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_FALSE(h5::exists(f.id(), "old"));  // emptied first
    // 1 and 1.0 become a 64-bit integer dataset and a 64-bit real dataset.
    EXPECT_EQ(h5::read(f.id(), "one", false).as_array().dtype(), "<i8");
    EXPECT_EQ(h5::read(f.id(), "real", false).as_array().dtype(), "<f8");
    EXPECT_EQ(h5::read(f.id(), "flag"), Value(false));
    // A slash in a key becomes a group path.
    EXPECT_EQ(h5::read(f.id(), "/sample/name"), Value("S1"));
    EXPECT_EQ(h5::shape_of(f.id(), "grid"), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(h5::read(f.id(), "names"), Value(List{"a", "b"}));
    EXPECT_EQ(superblock_version(f.id()), 0u);
    f.close();
    kel_test::ChildProcess dump("/usr/bin/h5dump", {path});
    EXPECT_EQ(dump.wait(std::chrono::seconds(30)), 0) << dump.err();

    // An empty object leaves a file whose root has no members.
    kel_test::write_file(json, "{}");
    kel::write_hdf5_json(json, path);
    EXPECT_TRUE(h5::members(h5::File(path, h5::Mode::ReadOnly).id(), "/").empty());
}

TEST(WriteHdf5Json, BadDocumentsLeaveAnExistingFileAlone) {
    kel_test::TempDir dir;
    const std::string json = (dir / "bad.json").string(), path = (dir / "keep.h5").string();
    // A broken document, a top-level array and a top-level number are all refused before the
    // existing file is touched.
    for (const char* text : {"{\"a\": 1,", "[1, 2]", "3"}) {
        SCOPED_TRACE(text);
        // The file is recreated each round, so every case starts from a file holding only keep =
        // 7.
        std::filesystem::remove(path);
        kel::write_dict_to_hdf5(kel::loads_json(R"({"keep": 7})").as_map(), path);
        kel_test::write_file(json, text);
        EXPECT_ANY_THROW(kel::write_hdf5_json(json, path));
        h5::File f(path, h5::Mode::ReadOnly);
        EXPECT_EQ(h5::read(f.id(), "keep"), Value(7));
    }
    // A missing JSON file fails with DecodeError and also leaves the file alone.
    EXPECT_THROW(kel::write_hdf5_json((dir / "missing.json").string(), path), kel::DecodeError);
    EXPECT_EQ(h5::read(h5::File(path, h5::Mode::ReadOnly).id(), "keep"), Value(7));
}

TEST(WriteHdf5Json, AValueWithoutDatasetFormStopsAtItsKey) {
    kel_test::TempDir dir;
    const std::string json = (dir / "meta.json").string(), path = (dir / "meta.h5").string();
    kel_test::write_file(json, R"({"first": 1, "nested": {"x": 1}, "last": 2})");
    try {
        kel::write_hdf5_json(json, path);
        ADD_FAILURE() << "no failure";
    } catch (const h5::Error& e) {
        // The error names the nested object's key in quotes.
        EXPECT_NE(std::string(e.what()).find("'nested'"), std::string::npos) << e.what();
    }
    h5::File f(path, h5::Mode::ReadWrite);  // closed after the failure
    EXPECT_EQ(h5::read(f.id(), "first"), Value(1));
    // Entries before the failing key are written and those after it are not.
    EXPECT_FALSE(h5::exists(f.id(), "last"));
}
