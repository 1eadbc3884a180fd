/*
 * Tests the map helpers: finding a key anywhere in a nested record, removing top-level keys in
 * place, and writing a record as datasets of an HDF5 file. J, dtype_at and type_at turn JSON text
 * and stored datasets into values the assertions can compare. expect_h5dump_reads runs the
 * standard dump tool on a finished file. The writing tests cover how each value kind is stored,
 * what happens at the first key that cannot be stored, and how repeated writes add to one file.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel/json.hpp"
#include "kel/maptools.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Map;
using kel::Value;
namespace h5 = kel::h5;

namespace {

// Parses JSON text so records and expected values can be written inline.
Value J(const char* text) { return kel::loads_json(text); }

std::string dtype_at(hid_t file, const std::string& path) {
    return h5::read(file, path, false).as_array().dtype();
}

// The dataset's HDF5 type class, size and, for texts, whether it is variable-length UTF-8.
struct TypeInfo {
    H5T_class_t cls;
    std::size_t size;
    bool vlen_utf8;
};
TypeInfo type_at(hid_t file, const std::string& path) {
    h5::Handle dset(H5Dopen2(file, path.c_str(), H5P_DEFAULT), path);
    h5::Handle type(H5Dget_type(dset), path);
    bool text = H5Tget_class(type) == H5T_STRING;
    // H5Tis_variable_str returns a negative value on error, so only a positive result counts, and
    // the UTF-8 check applies only to text types.
    return {H5Tget_class(type), H5Tget_size(type),
            text && H5Tis_variable_str(type) > 0 && H5Tget_cset(type) == H5T_CSET_UTF8};
}

void expect_h5dump_reads(const std::string& path) {
    kel_test::ChildProcess dump("/usr/bin/h5dump", {path});
    EXPECT_EQ(dump.wait(std::chrono::seconds(30)), 0) << dump.err();
}

}  // namespace

TEST(DictFinditem, SearchesOwnEntriesFirstThenNestedRecordsDepthFirst) {
    const struct {
        const char* record;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"({"a": null, "b": {"a": 1}})", "a", "null"},
        {R"({"x": {"a": null}, "y": {"a": 1}})", "a", "1"},
        {R"({"x": {"a": null, "z": {"a": 2}}, "y": {"a": 1}})", "a", "1"},
        {R"({"x": {"y": {"a": 3}}, "w": {"a": 4}})", "a", "3"},
        {R"({"items": [{"a": 1}]})", "a", "null"},
        {R"({"a": 0})", "a", "0"},
        {R"({"a": false})", "a", "false"},
        {R"({"a": ""})", "a", "\"\""},
        {R"({"b": {"a": []}, "c": {"a": 5}})", "a", "[]"},
        {R"({"A": 1})", "a", "null"},
        {R"({})", "a", "null"},
        {R"({"p": 1, "q": {"r": {"s": {"a": [1, 2]}}}})", "a", "[1, 2]"},
    };
    // Only null counts as not found: 0, false, "" and [] are all returned. A record's own entries
    // come before any nested record, and nested records are searched depth first, so x.y.a = 3
    // beats w.a = 4. A null inside a nested record ends that record's search and the parent moves
    // on. In the third case x's own null hides x.z.a = 2, so y's 1 is returned. Lists are not
    // searched, and keys match case-sensitively.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " / " + c.key);
        EXPECT_EQ(kel::dict_finditem(J(c.record), c.key), J(c.expected));
    }
    // A value that is not a record yields null rather than an error.
    EXPECT_TRUE(kel::dict_finditem(Value(3), "a").is_null());
}

TEST(DictRemoveKey, RemovesListedTopLevelKeysInPlace) {
    Value v = J(R"({"a": 1, "b": {"a": 2}, "c": 3})");
    // Absent and repeated keys are ignored, and the call returns the very object it changed. The
    // nested "a" under b stays.
    Value& same = kel::dict_remove_key(v, {"a", "zz", "a"});
    EXPECT_EQ(&same, &v);
    EXPECT_EQ(kel::dumps_json(v), R"({"b": {"a": 2}, "c": 3})");
    kel::dict_remove_key(v, {});
    EXPECT_EQ(kel::dumps_json(v), R"({"b": {"a": 2}, "c": 3})");
    Map& m = v.as_map();
    // The Map overload behaves the same way and returns the map itself.
    EXPECT_EQ(&kel::dict_remove_key(m, {"c"}), &m);
    EXPECT_EQ(kel::dumps_json(v), R"({"b": {"a": 2}})");
}

TEST(WriteDictToHdf5, EveryValueKindRoundTrips) {
    kel_test::TempDir dir;
    const std::string path = (dir / "record.h5").string();
    Map d;
    d.set("int", 42);
    d.set("real", 2.5);
    d.set("flag", true);
    d.set("name", "Probe ü");
    d.set("ints", List{1, 2, 3});
    d.set("numbers", List{1, 2.5});
    d.set("empty", List{});
    d.set("matrix", J("[[1, 2, 3], [4, 5, 6]]"));
    d.set("cube", J("[[[1.5], [2]], [[3], [4]]]"));
    d.set("flags", List{true, false, true});
    d.set("texts", List{"a", "bé"});
    d.set("frame", kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
    d.set("big_endian", kel::NdArray(">i4", {2}, kel::Buffer::copy_of(std::string("\0\0\0\x07\xff\xff\xff\xfe", 8))));
    d.set("sample/name", "powder");
    d.set("/entry/instrument/detector/distance", 0.75);
    // The copy is kept to show that writing does not alter the record.
    const Map copy = d;
    kel::write_dict_to_hdf5(d, path);
    EXPECT_EQ(d, copy);

    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "int"), Value(42));
    // A plain integer becomes a 64-bit scalar with an empty shape.
    EXPECT_EQ(dtype_at(f.id(), "int"), "<i8");
    EXPECT_EQ(h5::shape_of(f.id(), "int"), std::vector<std::size_t>{});
    EXPECT_EQ(h5::read(f.id(), "real"), Value(2.5));
    EXPECT_EQ(dtype_at(f.id(), "real"), "<f8");
    EXPECT_EQ(h5::read(f.id(), "flag"), Value(true));
    // A single boolean is stored as a one-byte enum type, not as an integer.
    EXPECT_EQ(type_at(f.id(), "flag").cls, H5T_ENUM);
    EXPECT_EQ(type_at(f.id(), "flag").size, 1u);
    EXPECT_EQ(h5::read(f.id(), "name"), Value("Probe ü"));
    // Text is stored as a variable-length UTF-8 scalar, so "ü" survives the round trip.
    EXPECT_TRUE(type_at(f.id(), "name").vlen_utf8);
    EXPECT_EQ(h5::shape_of(f.id(), "name"), std::vector<std::size_t>{});

    auto ints = h5::read(f.id(), "ints").as_array();
    EXPECT_EQ(ints.dtype(), "<i8");
    EXPECT_EQ(ints.to_vector<std::int64_t>(), (std::vector<std::int64_t>{1, 2, 3}));
    // One real in a list makes the whole list real, so [1, 2.5] reads back as <f8.
    auto numbers = h5::read(f.id(), "numbers").as_array();
    EXPECT_EQ(numbers.dtype(), "<f8");
    EXPECT_EQ(numbers.to_vector<double>(), (std::vector<double>{1.0, 2.5}));
    // An empty list still makes a dataset: real, with shape {0}.
    auto empty = h5::read(f.id(), "empty").as_array();
    EXPECT_EQ(empty.dtype(), "<f8");
    EXPECT_EQ(empty.shape(), std::vector<std::size_t>{0});
    // Nested lists of equal length become a multi-dimensional dataset; index 4 of the row-major 2
    // x 3 matrix is 5.
    auto matrix = h5::read(f.id(), "matrix").as_array();
    EXPECT_EQ(matrix.dtype(), "<i8");
    EXPECT_EQ(matrix.shape(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(matrix.int_at(4), 5);
    auto cube = h5::read(f.id(), "cube").as_array();
    EXPECT_EQ(cube.dtype(), "<f8");
    EXPECT_EQ(cube.shape(), (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(cube.to_vector<double>(), (std::vector<double>{1.5, 2, 3, 4}));
    auto flags = h5::read(f.id(), "flags").as_array();
    // A list of booleans becomes a one-byte boolean array, unlike the enum used for a single flag.
    EXPECT_EQ(flags.dtype(), "|b1");
    EXPECT_EQ(flags.to_vector<int>(), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(h5::read(f.id(), "texts"), Value(List{"a", "bé"}));
    EXPECT_EQ(h5::read(f.id(), "frame"), d.at("frame"));
    // The array's big-endian byte order is kept rather than converted.
    auto be = h5::read(f.id(), "big_endian").as_array();
    EXPECT_EQ(be.dtype(), ">i4");
    EXPECT_EQ(be.to_vector<int>(), (std::vector<int>{7, -2}));
    // Keys containing slashes are written as group paths, with or without a leading slash.
    EXPECT_EQ(h5::read(f.id(), "/sample/name"), Value("powder"));
    EXPECT_EQ(h5::read(f.id(), "/entry/instrument/detector/distance"), Value(0.75));
    // The last part of such a key is a dataset inside the groups that the earlier parts create.
    EXPECT_EQ(h5::members(f.id(), "/sample").front().kind, h5::ObjectKind::Dataset);
    f.close();
    expect_h5dump_reads(path);
}

TEST(WriteDictToHdf5, FailsAtTheKeyItCannotWriteKeepingWhatCameBefore) {
    kel_test::TempDir dir;
    const std::string path = (dir / "partial.h5").string();
    const struct {
        const char* json;
        const char* bad_key;
    } cases[] = {
        {R"({"ok": 1, "bad": null, "after": 2})", "bad"},
        {R"({"ok": 1, "bad": {"x": 1}, "after": 2})", "bad"},
        {R"({"ok": 1, "bad": [1, "a"], "after": 2})", "bad"},
        {R"({"ok": 1, "bad": [[1, 2], [3]], "after": 2})", "bad"},
        {R"({"ok": 1, "bad": [true, 1], "after": 2})", "bad"},
        {R"({"ok": 1, "bad": [null], "after": 2})", "bad"},
        {R"({"ok": 1, "ok/deeper": 2, "after": 2})", "ok/deeper"},
    };
    // null, a nested record, text mixed with numbers, ragged nesting, booleans mixed with integers
    // and a list of null have no dataset form. ok/deeper fails because ok is already a dataset and
    // cannot hold a child.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case starts without a file, so what is read back comes from that case alone.
        std::filesystem::remove(path);
        try {
            kel::write_dict_to_hdf5(J(c.json).as_map(), path);
            ADD_FAILURE() << "no failure";
        } catch (const h5::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.bad_key + "'"), std::string::npos) << e.what();
        }
        // Closed: the file opens for writing, holds the first key and nothing after the bad one.
        h5::File f(path, h5::Mode::ReadWrite);
        EXPECT_EQ(h5::read(f.id(), "ok"), Value(1));
        EXPECT_FALSE(h5::exists(f.id(), "after"));
    }
}

TEST(WriteDictToHdf5, AddsToAnExistingFileAndNeverReplacesIt) {
    kel_test::TempDir dir;
    const std::string path = (dir / "twice.h5").string();
    kel::write_dict_to_hdf5(Map{}, path);  // an empty record still creates the file
    EXPECT_TRUE(std::filesystem::exists(path));
    kel::write_dict_to_hdf5(J(R"({"a": 1, "b": [1.5, 2.5]})").as_map(), path);
    kel::write_dict_to_hdf5(J(R"({"c": "three"})").as_map(), path);
    kel::write_dict_to_hdf5(Map{}, path);
    // a already exists, so this write fails at its first key, and d, which follows it, is never
    // written.
    EXPECT_THROW(kel::write_dict_to_hdf5(J(R"({"a": 10, "d": 4})").as_map(), path), h5::Error);
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "a"), Value(1));
    EXPECT_EQ(h5::read(f.id(), "c"), Value("three"));
    EXPECT_FALSE(h5::exists(f.id(), "d"));
    // Root holds only a, b and c: neither the empty writes nor the failed one changed the count.
    EXPECT_EQ(h5::members(f.id(), "/").size(), 3u);

    kel_test::write_file(dir / "text.h5", "not hdf5");
    // A file that is not HDF5 is refused, and its bytes are left as they were rather than replaced
    // by a new file.
    EXPECT_THROW(kel::write_dict_to_hdf5(J(R"({"a": 1})").as_map(), (dir / "text.h5").string()), h5::Error);
    EXPECT_EQ(kel_test::read_file(dir / "text.h5"), "not hdf5");
    // A missing parent folder raises h5::Error too.
    EXPECT_THROW(kel::write_dict_to_hdf5(Map{}, (dir / "no/such/folder.h5").string()), h5::Error);
}
