/*
 * Exercises kel::H5File end to end: a JSON description becomes an appendable dataset, appends grow
 * it row by row, and reads come back through the same open object or after reopening with h5::File
 * or the raw HDF5 C API. An entry that does not fit still takes a row holding the dataset's fill
 * value, and the append raises h5::RowRefused naming the dataset and the row. Fixed datasets are
 * written whole from scalars, nested maps and arrays. The last test removes or truncates the file
 * under an open writer and checks that appends and close report the stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "kel/hdf5_vup.hpp"
#include "kel/json.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/h5_doubles.hpp"
#include "kel_test/half_floats.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;

namespace {
// Parses JSON text into a Value; every dataset description below is written as JSON and handed
// over this way.
Value J(const char* text) { return kel::loads_json(text); }
}  // namespace

TEST(H5File, AppendableDatasetsFromDescriptionsReadBackWhileOpen) {
    kel_test::TempDir dir;
    const std::string path = (dir / "scan.h5").string();
    // A file already sits at the requested path, so opening with "w" must pick another name; the
    // old file's content is checked unchanged once the writer has closed.
    kel_test::write_file(path, "old content");
    kel::H5File f(path, "w");
    EXPECT_EQ(f.path(), (dir / "scan_1.h5").string()) << "an existing file is never overwritten";
    auto frames = f.create_dataset(J(R"({"datasetname": "/entry/data/data", "shape": [3, 2, 2], "dtype": "uint16"})"));
    // The unknown key "extra" is accepted beside the three known ones, and the integers appended
    // below are stored converted to the declared little-endian double type.
    auto counts = f.create_dataset(J(R"({"datasetname": "/entry/data/i0", "shape": [3], "dtype": "<f8", "extra": 1})"));
    auto names = f.create_dataset(J(R"({"datasetname": "/entry/names", "shape": [3], "dtype": "str"})"));
    EXPECT_EQ(frames->datasetname(), "/entry/data/data");
    // The first shape axis is a planned entry count, not a bound: the fourth append is taken and
    // size() reports 4.
    for (std::uint16_t k = 0; k < 4; ++k) {  // one more than the configured count
        frames->append(Value(NdArray::from(std::vector<std::uint16_t>(4, k), {2, 2})));
        counts->append(Value(NdArray::from(std::vector<std::int64_t>{k * 10}, {1})));
        // Each text entry is handed over as a one-element List, one list per row.
        names->append(Value(List{"n" + std::to_string(k)}));
    }
    EXPECT_EQ(frames->size(), 4u);
    NdArray data = f.dset("/entry/data/data").read().as_array();
    EXPECT_EQ(data.shape(), (std::vector<std::size_t>{4, 2, 2}));
    EXPECT_EQ(data.dtype(), "<u2");
    // Rows of 2 x 2 hold 4 elements, so flat index 13 is row 3 (13 / 4), element 1, and row 3 was
    // filled with k = 3.
    EXPECT_EQ(data.int_at(13), 3);
    NdArray i0 = counts->read().as_array();
    EXPECT_EQ(i0.dtype(), "<f8");
    EXPECT_EQ(i0.to_vector<double>(), (std::vector<double>{0, 10, 20, 30}));
    EXPECT_EQ(names->read(), Value(List{"n0", "n1", "n2", "n3"}));
    // dsets() lists the datasets in creation order, so index 1 is the second one made.
    ASSERT_EQ(f.dsets().size(), 3u);
    EXPECT_EQ(f.dsets()[1]->datasetname(), "/entry/data/i0");
    EXPECT_THROW(f.dset("/entry/none"), kel::KeyError);

    // Entries that do not fit are refused, each with a fill row.
    EXPECT_THROW(frames->append(Value(List{Value()})), h5::RowRefused);
    EXPECT_THROW(counts->append(Value(List{Value()})), h5::RowRefused);
    // Three elements as a flat row do not match the 2 x 2 row shape.
    EXPECT_THROW(frames->append(Value(NdArray::from(std::vector<std::uint16_t>(3), {3}))), h5::RowRefused);
    // A bare scalar is refused where a one-element array is taken, so frames and counts each end
    // with 4 stored rows plus 2 fill rows, 6 in all.
    EXPECT_THROW(counts->append(Value(5)), h5::RowRefused);
    EXPECT_EQ(frames->size(), 6u);
    EXPECT_EQ(counts->size(), 6u);
    // Reusing a name with another description raises h5::Error, and so does an unknown dtype; a
    // description with no dtype key is a KeyError.
    EXPECT_THROW(f.create_dataset(J(R"({"datasetname": "/entry/data/data", "shape": [3], "dtype": "uint8"})")), h5::Error);
    EXPECT_THROW(f.create_dataset(J(R"({"datasetname": "/x", "shape": [3], "dtype": "complex"})")), h5::Error);
    EXPECT_THROW(f.create_dataset(J(R"({"datasetname": "/y", "shape": [3]})")), kel::KeyError);

    // A second close is harmless; after close, appends and reads through a kept dataset handle
    // raise h5::Error.
    f.close();
    f.close();
    EXPECT_THROW(frames->append(Value(NdArray::from(std::vector<std::uint16_t>(4), {2, 2}))), h5::Error);
    EXPECT_THROW(frames->read(), h5::Error);

    h5::File back(f.path(), h5::Mode::ReadOnly);
    // On disk the dataset holds all 6 rows, the two refused ones included.
    EXPECT_EQ(h5::shape_of(back.id(), "/entry/data/data"), (std::vector<std::size_t>{6, 2, 2}));
    back.close();
    EXPECT_EQ(kel_test::read_file(path), "old content");
    // h5dump must read the finished file and exit with 0 within 30 seconds; its stderr is shown
    // when it does not.
    kel_test::ChildProcess dump("/usr/bin/h5dump", {f.path()});
    EXPECT_EQ(dump.wait(std::chrono::seconds(30)), 0) << dump.err();
}

TEST(H5File, ABatchWithACountAxisInFrontIsThatManyEntries) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "batch.h5").string(), "w");
    // Rows are 2 x 3, so an array of shape (n, 2, 3) is taken as n entries, while one of shape (1,
    // 2, 3) is a single entry.
    auto frames = f.create_dataset(J(R"({"datasetname": "/fx/data1", "shape": [25, 2, 3], "dtype": "<u4"})"));
    auto numbers = f.create_dataset(J(R"({"datasetname": "/fx/i0", "shape": [25], "dtype": "<i8"})"));
    // Elements 0 to 59 laid out as ten 2 x 3 frames, flat element i holding i.
    std::vector<std::uint32_t> ten(10 * 6);
    for (std::size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<std::uint32_t>(i);
    frames->append(Value(NdArray::from(ten, {10, 2, 3})));
    frames->append(Value(NdArray::from(std::vector<std::uint32_t>(6, 99), {1, 2, 3})));
    // For rows of shape (), the three numbers are three entries, not one row of three.
    numbers->append(Value(NdArray::from(std::vector<std::int64_t>{4, 5, 6}, {3})));
    EXPECT_EQ(frames->size(), 11u);
    EXPECT_EQ(numbers->size(), 3u);
    NdArray back = frames->read().as_array();
    EXPECT_EQ(back.shape(), (std::vector<std::size_t>{11, 2, 3}));
    // Frame 9 starts at flat index 9 * 6 = 54, so its last element, index 59, holds 59.
    EXPECT_EQ(back.int_at(9 * 6 + 5), 59) << "row 9 holds the batch's last frame unchanged";
    // Index 10 * 6 = 60 is the first element of the single frame of 99s appended after the batch.
    EXPECT_EQ(back.int_at(10 * 6), 99);
    EXPECT_EQ(numbers->read().as_array().to_vector<std::int64_t>(), (std::vector<std::int64_t>{4, 5, 6}));
    // Frames of another shape are one refused entry, never reshaped.
    EXPECT_THROW(frames->append(Value(NdArray::from(std::vector<std::uint32_t>(12), {2, 3, 2}))), h5::RowRefused);
    // The refused (2, 3, 2) array has as many elements as two frames but adds one fill row, taking
    // 11 to 12.
    EXPECT_EQ(frames->size(), 12u);
}

TEST(H5File, FixedDatasetsScalarsMapsAndArrays) {
    kel_test::TempDir dir;
    const std::string path = (dir / "fixed.h5").string();
    {
        // Opened without a mode; the reads after the scope show the file was written and closed by
        // the destructor.
        kel::H5File f(path);
        f.create_dataset_scalar("/entry/start/energy", 8.5);
        f.create_dataset_scalar("/entry/start/motors", J("[1, 2, 3]"));
        // Nested maps become groups, so team.size is read back at /entry/user/team/size, each
        // member keeping its JSON type.
        f.create_dataset_map("/entry/user", J(R"({"beamtimeId": 123, "name": "Ann", "team": {"size": 2}})").as_map());
        // An empty map still makes a group, one with no members.
        f.create_dataset_map("/entry/empty", kel::Map{});
        // Float elements keep their 4-byte type and their 2 x 1 shape.
        f.create_dataset_numpy("/entry/data/sums", NdArray::from(std::vector<float>{1.5, 2.5}, {2, 1}));
        // A name already written, a null value and a map member that already exists all raise, as
        // does mode "r" on a missing file.
        EXPECT_THROW(f.create_dataset_scalar("/entry/start/energy", 1), h5::Error);
        EXPECT_THROW(f.create_dataset_scalar("/entry/none", Value()), h5::Error);
        EXPECT_THROW(f.create_dataset_map("/entry/user", J(R"({"beamtimeId": 1})").as_map()), h5::Error);
        EXPECT_THROW(kel::H5File((dir / "x.h5").string(), "r"), h5::Error);
    }  // closed when it goes
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/entry/start/energy"), Value(8.5));
    EXPECT_EQ(h5::read(f.id(), "/entry/start/motors").as_array().to_vector<int>(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(h5::read(f.id(), "/entry/user/beamtimeId"), Value(123));
    EXPECT_EQ(h5::read(f.id(), "/entry/user/name"), Value("Ann"));
    EXPECT_EQ(h5::read(f.id(), "/entry/user/team/size"), Value(2));
    EXPECT_TRUE(h5::members(f.id(), "/entry/empty").empty());
    NdArray sums = h5::read(f.id(), "/entry/data/sums").as_array();
    EXPECT_EQ(sums.dtype(), "<f4");
    EXPECT_EQ(sums.shape(), (std::vector<std::size_t>{2, 1}));
    // H5Fget_info2 fills the superblock record whose version is checked below.
    H5F_info2_t info;
    ASSERT_GE(H5Fget_info2(f.id(), &info), 0);
    // The library's default format bounds: no open writer is marked in the
    // file, so a file whose writing stopped early reads back as it is.
    EXPECT_LT(info.super.version, 3u);
}

namespace {

using kel_test::half_array;

// One appendable dataset per case, named by `name`; the expected result is `texts` when that is
// non-empty, `numbers` otherwise.
struct EntryCase {
    const char* name;
    // A JSON fragment without braces, spliced after the datasetname key when the description is
    // built.
    const char* description;        // JSON: shape and dtype
    std::vector<Value> sent;        // one append each
    std::vector<double> numbers;    // read back, flattened (numbers)
    std::vector<std::string> texts; // read back (texts)
    // Row indices reported by RowRefused, in the order the refusals happen.
    std::vector<std::size_t> refused;
    // When set, the stored element type must be a half float whose byte order is given by
    // little_endian.
    bool half_type = false;
    bool little_endian = true;
};

}  // namespace

TEST(H5File, EveryEntryIsReadBackAsSentOrRefusedWithAFillRow) {
    // The length argument keeps the NUL and the two characters after it; built from the plain C
    // string, the text would end at "ab".
    const std::string nul("ab\0cd", 5);
    // The value expected back from refused float16 rows.
    const double nan = std::nan("");
    // Half-float inputs are raw bit patterns and `numbers` lists what each stored element reads
    // back as, rows in order; the first half array of shape (1, 2) is one entry since rows have
    // shape (2). In the float16 case 0.1 is stored rounded while 1e5 and 2049, rows 1 and 2, are
    // refused and read as NaN. The big-endian case sends one little-endian value, converted on the
    // way in.
    const std::vector<EntryCase> cases = {
        {"half floats", R"("shape": [2, 2], "dtype": "<f2")",
         {half_array("<f2", {0x3c00, 0xc100}, {1, 2}), half_array("<f2", {0x7bff, 0x0001, 0x3800, 0x4000}, {2, 2})},
         {1, -2.5, 65504, std::ldexp(1.0, -24), 0.5, 2}, {}, {}, true},
        {"big-endian half floats", R"("shape": [2], "dtype": ">f2")", {half_array(">f2", {0xfc00}, {1}), half_array("<f2", {0x3555}, {1})},
         {-INFINITY, 0.333251953125}, {}, {}, true, false},
        {"float16 by name", R"("shape": [4], "dtype": "float16")",
         {NdArray::from(std::vector<double>{0.1}, {1}), NdArray::from(std::vector<double>{1e5}, {1}),
          NdArray::from(std::vector<std::int64_t>{2049}, {1}), NdArray::from(std::vector<std::int64_t>{-2048}, {1})},
         {0.0999755859375, nan, nan, -2048}, {}, {1, 2}, true},
        {"half floats into float32", R"("shape": [2], "dtype": "float32")", {half_array("<f2", {0x3555}, {1})}, {0.333251953125}, {}, {}},
        {"texts with a NUL", R"("shape": [3], "dtype": "str")", {List{"a"}, List{nul}, List{"c"}}, {}, {"a", "", "c"}, {1}},
    };
    kel_test::TempDir dir;
    const std::string path = (dir / "entries.h5").string();
    // Refused rows per case, gathered while writing and compared only after the file is reopened.
    std::vector<std::vector<std::size_t>> refused(cases.size());
    {
        kel::H5File f(path, "w");
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const EntryCase& c = cases[i];
            // Builds {"datasetname": "<case name>", <fragment>}, so each dataset sits at the
            // file's root under its case name, e.g. "half floats".
            auto d = f.create_dataset(J((std::string(R"({"datasetname": ")") + c.name + "\", " + c.description + "}").c_str()));
            for (const Value& v : c.sent) {
                try {
                    d->append(v);
                } catch (const h5::RowRefused& e) {
                    refused[i].push_back(e.row);
                    // The refusal message must name the dataset, here the case name.
                    EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
                }
            }
        }
    }
    // Reading goes through the HDF5 C API and the test helpers rather than kel, so the stored
    // types are seen as HDF5 reports them.
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EntryCase& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused[i], c.refused);
        if (c.half_type) {
            EXPECT_EQ(kel_test::float_layout(file, c.name), kel_test::half_layout(c.little_endian));
        }
        if (!c.texts.empty()) {
            EXPECT_EQ(kel_test::read_texts(file, c.name), c.texts);
            // Text cases have no numbers to compare.
            continue;
        }
        const std::vector<double> got = kel_test::read_doubles(file, c.name);
        ASSERT_EQ(got.size(), c.numbers.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            // The expected lists hold NaN, which == never matches, so each element goes through
            // same_number.
            EXPECT_TRUE(kel_test::same_number(got[k], c.numbers[k])) << "element " << k << ": " << got[k];
        }
    }
    H5Fclose(file);
}

TEST(H5File, FixedTextsWithANulAreRefusedAndTheOtherEntriesWritten) {
    kel_test::TempDir dir;
    const std::string path = (dir / "fixed_nul.h5").string();
    const std::string nul("ab\0cd", 5);
    {
        kel::H5File f(path);
        // The NUL text raises, yet the dataset is left behind holding the fill value "", as the
        // read after close shows.
        EXPECT_THROW(f.create_dataset_scalar("/entry/start/comment", Value(nul)), h5::Error);
        kel::Map record;
        record.set("operator", nul);
        record.set("names", List{"x", nul});
        record.set("energy", 8.5);
        try {
            // Every member is tried before the error is raised: operator and the second name are
            // refused, and energy is still written.
            f.create_dataset_map("/entry/user", record);
            ADD_FAILURE() << "stored";
        } catch (const h5::Error& e) {
            EXPECT_NE(std::string(e.what()).find("dataset '/entry/user/operator' (str ()): \"ab\\u0000cd\" refused"), std::string::npos)
                << e.what();
        }
    }
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(kel_test::read_texts(file, "/entry/start/comment"), (std::vector<std::string>{""})) << "the fill value";
    EXPECT_EQ(kel_test::read_texts(file, "/entry/user/operator"), (std::vector<std::string>{""}));
    EXPECT_EQ(kel_test::read_texts(file, "/entry/user/names"), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(kel_test::read_doubles(file, "/entry/user/energy"), (std::vector<double>{8.5})) << "written after the refusal";
    H5Fclose(file);
}

// A file removed or cut under the engine takes no more writes from the next
// one on, and its close says what happened and that the rows are not kept.
TEST(H5File, AFileRemovedOrCutUnderTheWriterStopsAndItsCloseSaysSo) {
    // The text each case's stop reason and close message must start with; the cut case's message
    // goes on with the size the file held.
    const std::vector<std::pair<std::string, std::string>> cases = {{"removed", "the file was removed during the scan"},
                                                                     {"cut", "the file was cut to 0 bytes (it held "}};
    for (const auto& [act, told] : cases) {
        SCOPED_TRACE(act);
        kel_test::TempDir dir;
        const std::string path = (dir / "under.h5").string();
        kel::H5File f(path);
        auto d = f.create_dataset(J(R"({"datasetname": "/entry/data/i0", "shape": [3], "dtype": "float64"})"));
        // Two appends, each flushed, so the file on disk has grown before it is taken away.
        for (int i = 0; i < 2; ++i) {
            d->append(Value(NdArray::from(std::vector<double>{1.5 * i}, {1})));
            f.flush();
        }
        // The first case unlinks the path and the second truncates the file to 0 bytes, both while
        // the writer is open.
        if (act == "removed") std::filesystem::remove(path);
        else std::filesystem::resize_file(path, 0);
        // The first append after the change raises h5::Stopped, and the object stays stopped with
        // its reason kept.
        EXPECT_THROW(d->append(Value(NdArray::from(std::vector<double>{3.0}, {1}))), h5::Stopped);
        EXPECT_TRUE(f.stopped());
        EXPECT_TRUE(f.stop_reason().starts_with(told)) << f.stop_reason();
        try {
            // Close must raise too, its message starting with the quoted path and the reason and
            // ending with how many appends are lost, here 2.
            f.close();
            ADD_FAILURE() << "closed as if whole";
        } catch (const h5::Stopped& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("'" + path + "': " + told)) << e.what();
            EXPECT_TRUE(std::string(e.what()).ends_with("; what the 2 appends wrote there is not kept")) << e.what();
        }
        // Even a close that raises leaves the object closed.
        EXPECT_FALSE(f.is_open());
    }
}
