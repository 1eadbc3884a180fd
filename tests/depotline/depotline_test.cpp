/*
 * Tests the depotline HDF5 writer from open to close. It covers records stored as datasets and
 * groups, appendable datasets typed by a description or by their first value, split datasets
 * rolled into numbered parts, hold defaults, refused values that leave fill rows, exact round
 * trips of half floats, texts with NULs and wide integers, and file naming and closing rules. Each
 * test writes in an inner scope, so the writer has closed before the file is reopened read-only
 * with the h5 helpers or the kel_test readers. ErrorLog collects what the writer logs at ERROR, so
 * tests can tell logged problems apart from returned refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/handle.hpp"
#include "kel/logging.hpp"
#include "kel_test/h5_doubles.hpp"
#include "kel_test/half_floats.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/wide_integer_rows.hpp"

using kel::List;
using kel::Map;
using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;
namespace depotline = kel::depotline;

namespace {

// Collects what the writer logs at ERROR while it lives.
class ErrorLog {
public:
    // The handler captures this, so the destructor removes it from the depotline logger before the
    // object is gone.
    ErrorLog() : handler_(std::make_shared<kel::logging::CallbackHandler>([this](const kel::logging::LogRecord& r) {
          std::lock_guard lock(mutex_);
          if (r.levelno >= kel::logging::ERROR) lines_.push_back(r.msg);
      })) {
        kel::logging::getLogger("depotline").add_handler(handler_);
    }
    ~ErrorLog() { kel::logging::getLogger("depotline").remove_handler(handler_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool mentions(const std::string& text) const {
        // The search runs over a copy taken under the lock, so it is not disturbed by messages
        // that arrive meanwhile.
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<kel::logging::CallbackHandler> handler_;
};

NdArray frame(std::uint16_t fill, std::size_t h = 4, std::size_t w = 3) {
    // The default 4 by 3 frame has 12 elements, which is why a row of frames is addressed as index
    // * 12 further down.
    return NdArray::from(std::vector<std::uint16_t>(h * w, fill), {h, w});
}

}  // namespace

TEST(Depotline, RecordsBecomeDatasetsAndGroups) {
    kel_test::TempDir dir;
    const std::string path = (dir / "scan.h5").string();
    ErrorLog errors;
    {
        auto f = depotline::open(path);
        // An empty Value is accepted as an entry with no metadata and logs nothing; the later
        // check allows exactly two errors in all.
        f->create_dataset_map(Value());  // an entry without initial metadata
        f->create_dataset_map(Map{
            {"/entry/start_time", "2024-05-01 12:30:45"},
            {"sample", Map{{"name", "Ångström"}, {"temperature", 21.5}, {"tags", List{"a", "b"}}, {"empty", Map{}}}},
            {"count", 3},
            {"ok", true},
            {"grid", List{List{1, 2}, List{3, 4}}},
            {"pairs", List{List{"/data", "a.h5"}, 7}},
            {"comment", Value()},
            {"raw", kel::Bytes(std::string("\x01\x02", 2))},
            {"frame", frame(5)},
        });
        // count already exists, so it is logged and skipped. sample is an existing group and gains
        // an operator member, and /entry/stop is a new absolute path.
        f->create_dataset_map(Map{{"count", 4}, {"sample", Map{{"operator", "kim"}}}, {"/entry/stop", 1}});
        // A non-record value is logged with "takes a record" instead of throwing.
        f->create_dataset_map(Value("not a record"));
        f->close(true, "projection", "id-1");
    }
    EXPECT_TRUE(errors.mentions("'count' exists already")) << testing::PrintToString(errors.lines());
    EXPECT_TRUE(errors.mentions("takes a record"));
    EXPECT_EQ(errors.lines().size(), 2u);

    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/entry/start_time"), Value("2024-05-01 12:30:45"));
    EXPECT_EQ(h5::read(f.id(), "sample/name"), Value("Ångström"));
    EXPECT_EQ(h5::read(f.id(), "sample/temperature"), Value(21.5));
    EXPECT_EQ(h5::read(f.id(), "sample/tags"), Value(List{"a", "b"}));
    EXPECT_EQ(h5::read(f.id(), "sample/operator"), Value("kim"));
    EXPECT_TRUE(h5::is_group(f.id(), "sample/empty"));
    EXPECT_EQ(h5::read(f.id(), "count"), Value(3));  // the first value stays
    EXPECT_EQ(h5::read(f.id(), "ok"), Value(true));
    EXPECT_EQ(h5::shape_of(f.id(), "grid"), (std::vector<std::size_t>{2, 2}));
    // A list mixing a list and a number has no array form, so it is stored as its JSON text.
    EXPECT_EQ(h5::read(f.id(), "pairs"), Value(R"([["/data", "a.h5"], 7])"));
    // A null value creates nothing.
    EXPECT_FALSE(h5::exists(f.id(), "comment"));
    // The two raw bytes are read back as a numeric array, so element 1 is the second byte.
    EXPECT_EQ(h5::read(f.id(), "raw").as_array().int_at(1), 2);
    EXPECT_EQ(h5::read(f.id(), "frame"), Value(frame(5)));
    EXPECT_EQ(h5::read(f.id(), "/entry/stop"), Value(1));
}

TEST(Depotline, AppendableDatasetsTakeTheirLayoutFromTheDescriptionOrTheFirstEntry) {
    kel_test::TempDir dir;
    const std::string path = (dir / "scan.h5").string();
    ErrorLog errors;
    {
        auto f = depotline::open(path);
        // Frames and labels and eiger learn from their first value, declared takes its dtype and
        // shape from its description, and unused gets no value at all. The second frames entry
        // names another dtype, yet the dtype check below shows frames keeps the u16 type of its
        // first frame.
        f->create_dataset_append(List{
            Map{{"datasetname", "/entry/data/frames"}},
            Map{{"datasetname", "/entry/data/declared"}, {"dtype", "uint16"}, {"shape", List{2, 2}}, {"miss", "hold"}},
            Map{{"datasetname", "/entry/data/unused"}, {"dtype", "<f4"}, {"shape", List{}}},
            Map{{"datasetname", "/entry/data/positions"}, {"dtype", "float32"}},
            Map{{"datasetname", "/entry/data/labels"}},
            Map{{"datasetname", "/entry/data/eiger"}},
            Map{{"datasetname", "/entry/data/frames"}, {"dtype", "<i4"}},  // a second key for the same dataset
        });
        for (int i = 0; i < 3; ++i) {
            // An empty result means no value in this entry was refused.
            EXPECT_TRUE(f->dataset_append_map(Map{
                {"/entry/data/frames", frame(static_cast<std::uint16_t>(i))},
                {"/entry/data/declared", List{List{i, i}, List{i, i}}},
                {"/entry/data/positions", i * 0.5},
                {"/entry/data/labels", "p" + std::to_string(i)},
                {"/entry/data/eiger", Map{{"index", i}, {"sum", i * 10.0}}},
            }).empty());
        }
        // A misfit entry is refused with a fill row and an undeclared name is
        // logged; the other entries still go in.
        auto refused = f->dataset_append_map(Map{
            {"/entry/data/frames", frame(9, 2, 2)},
            {"/entry/data/nowhere", 1},
            {"/entry/data/positions", 9.5},
        });
        // The 2 by 2 frame does not fit the 4 by 3 rows, so it is refused and a fill row takes its
        // place at row 3. positions still gets 9.5, and the undeclared name is only logged.
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].dataset, "/entry/data/frames");
        EXPECT_EQ(refused[0].row, 3u);
        f->close();
    }
    EXPECT_TRUE(errors.mentions("no appendable dataset '/entry/data/nowhere'"));
    EXPECT_EQ(errors.lines().size(), 1u) << testing::PrintToString(errors.lines());

    h5::File f(path, h5::Mode::ReadOnly);
    // The refused frame still took a row, giving 4 rows of 4 by 3.
    EXPECT_EQ(h5::shape_of(f.id(), "/entry/data/frames"), (std::vector<std::size_t>{4, 4, 3}));
    NdArray frames = h5::read(f.id(), "/entry/data/frames").as_array();
    EXPECT_EQ(frames.dtype(), frame(0).dtype());
    // Row 2 starts at flat index 2 * 12, and every element of frame(2) is 2.
    EXPECT_EQ(frames.int_at(2 * 12), 2);
    NdArray declared = h5::read(f.id(), "/entry/data/declared").as_array();
    EXPECT_EQ(declared.dtype(), kel::dtype_of<std::uint16_t>());
    EXPECT_EQ(declared.shape(), (std::vector<std::size_t>{3, 2, 2}));
    // declared has 3 rows of 2 by 2, so index 11 is the last element of row 2.
    EXPECT_EQ(declared.int_at(11), 2);
    // A declared dataset that never got a value exists with zero rows.
    EXPECT_EQ(h5::shape_of(f.id(), "/entry/data/unused"), (std::vector<std::size_t>{0}));
    NdArray positions = h5::read(f.id(), "/entry/data/positions").as_array();
    EXPECT_EQ(positions.dtype(), kel::dtype_of<float>());
    EXPECT_EQ(positions.to_vector<double>(), (std::vector<double>{0, 0.5, 1.0, 9.5}));
    EXPECT_EQ(h5::read(f.id(), "/entry/data/labels"), Value(List{"p0", "p1", "p2"}));
    // A record value becomes a group with one appendable dataset per member.
    EXPECT_EQ(h5::read(f.id(), "/entry/data/eiger/index").as_array().to_vector<int>(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(h5::read(f.id(), "/entry/data/eiger/sum").as_array().to_vector<double>(), (std::vector<double>{0, 10, 20}));
}

TEST(Depotline, SplitDatasetsRollToANewPartEverySplitSizeEntries) {
    kel_test::TempDir dir;
    const std::string path = (dir / "split.h5").string();
    {
        auto f = depotline::open(path);
        // 2.0 is taken as a split size of 2, while the refusal test shows that 2.5 is refused.
        f->create_dataset_append_split(List{List{"/entry/data/img", 3}, List{"/entry/data/n", 2.0}});
        for (int i = 0; i < 7; ++i) {
            EXPECT_TRUE(f->dataset_append_split_map(
                Map{{"/entry/data/img", frame(static_cast<std::uint16_t>(i), 2, 2)}, {"/entry/data/n", i}}, 0, "id").empty());
        }
        f->close(true, 0, "id");
    }
    h5::File f(path, h5::Mode::ReadOnly);
    // Only the numbered parts exist, with no dataset under the plain name.
    EXPECT_FALSE(h5::exists(f.id(), "/entry/data/img"));
    const std::vector<std::vector<int>> img_parts{{0, 1, 2}, {3, 4, 5}, {6}};
    for (std::size_t p = 0; p < img_parts.size(); ++p) {
        const std::string part = "/entry/data/img_00000" + std::to_string(p + 1);
        SCOPED_TRACE(part);
        NdArray a = h5::read(f.id(), part).as_array();
        ASSERT_EQ(a.shape(), (std::vector<std::size_t>{img_parts[p].size(), 2, 2}));
        // r * 4 + 3 is the last element of row r's 2 by 2 frame. With 7 entries and split size 3
        // the parts hold 3, 3 and 1 rows.
        for (std::size_t r = 0; r < img_parts[p].size(); ++r) EXPECT_EQ(a.int_at(r * 4 + 3), img_parts[p][r]);
    }
    EXPECT_FALSE(h5::exists(f.id(), "/entry/data/img_000004"));
    // With split size 2 the same 7 entries fill four parts of 2, 2, 2 and 1.
    const std::vector<std::vector<int>> n_parts{{0, 1}, {2, 3}, {4, 5}, {6}};
    for (std::size_t p = 0; p < n_parts.size(); ++p) {
        EXPECT_EQ(h5::read(f.id(), "/entry/data/n_00000" + std::to_string(p + 1)).as_array().to_vector<int>(), n_parts[p]);
    }
}

namespace {

// The chunk extents of a dataset.
std::vector<hsize_t> chunk_of(hid_t file, const std::string& path) {
    h5::Handle dataset(H5Dopen2(file, path.c_str(), H5P_DEFAULT), "opening " + path);
    h5::Handle dcpl(H5Dget_create_plist(dataset), "reading the layout of " + path);
    std::vector<hsize_t> chunk(8, 0);
    // H5Pget_chunk returns the chunk rank, which trims the eight-slot buffer to the real extents.
    chunk.resize(static_cast<std::size_t>(H5Pget_chunk(dcpl, 8, chunk.data())));
    return chunk;
}

struct SplitCase {
    const char* name;
    std::size_t split_size;
    std::size_t height, width;
    std::size_t entries;
};

}  // namespace

// A part is chunked no deeper than it may grow, so the parts take the disk
// their rows need, and a scan of many parts, flushed after every entry as
// the storage node flushes, closes whole with every entry in order.
TEST(Depotline, SplitPartsAreChunkedNoDeeperThanTheirSplitSize) {
    // 114 entries at 16 per part give 8 parts, the last with 2 rows. 23 at 3 per part also give 8
    // parts ending with 2, and 256 at 1000 per part stay in one part that never fills.
    const std::vector<SplitCase> cases = {
        {"16 frames of 64x64 per part", 16, 64, 64, 114},
        {"3 frames of 4x5 per part", 3, 4, 5, 23},
        {"1000 frames of 64x64 per part", 1000, 64, 64, 256},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::TempDir dir;
        const std::string path = (dir / "split.h5").string();
        {
            auto f = depotline::open(path);
            f->create_dataset_append_split(List{List{"/entry/data/img", static_cast<int>(c.split_size)}});
            for (std::size_t i = 0; i < c.entries; ++i) {
                EXPECT_TRUE(f->dataset_append_split_map(Map{{"/entry/data/img", frame(static_cast<std::uint16_t>(i), c.height, c.width)}}).empty());
                // The flush after every entry repeats the storage node's pattern, so partly filled
                // chunks are written over and over.
                f->flush();
            }
            f->close();
        }
        // Frames are u16, so each element takes 2 bytes.
        const std::size_t data_bytes = c.entries * c.height * c.width * 2;
        // The file may carry a quarter over the raw data plus 64 KiB. A part chunked deeper than
        // it can grow would reserve space for rows it never gets.
        EXPECT_LT(std::filesystem::file_size(path), data_bytes + data_bytes / 4 + 64 * 1024);
        h5::File f(path, h5::Mode::ReadOnly);
        // The ceiling division gives the number of parts, for example (23 + 2) / 3 = 8.
        const std::size_t parts = (c.entries + c.split_size - 1) / c.split_size;
        std::size_t entry = 0;
        for (std::size_t p = 1; p <= parts; ++p) {
            char part[64];
            // Part names use a six-digit number starting at 1.
            std::snprintf(part, sizeof part, "/entry/data/img_%06zu", p);
            EXPECT_LE(chunk_of(f.id(), part).at(0), c.split_size) << part;
            const NdArray rows = h5::read(f.id(), part).as_array();
            // The first element of each row equals its entry index, carried across parts, so order
            // and count are both checked.
            for (std::size_t r = 0; r < rows.shape().at(0); ++r, ++entry)
                ASSERT_EQ(rows.int_at(r * c.height * c.width), static_cast<std::int64_t>(entry)) << part;
        }
        EXPECT_EQ(entry, c.entries);
    }
}

TEST(Depotline, MalformedDescriptionsAndSplitSizesAreRefused) {
    kel_test::TempDir dir;
    auto f = depotline::open((dir / "bad.h5").string());
    // In turn these are: no datasetname, an unknown dtype, a shape that is not a list, an entry
    // that is not a map, and a map instead of a list.
    for (const Value& bad : {Value(List{Map{{"shape", List{1}}}}), Value(List{Map{{"datasetname", "a"}, {"dtype", "uint12"}}}),
                             Value(List{Map{{"datasetname", "a"}, {"shape", "2x2"}}}), Value(List{3}), Value(Map{})}) {
        EXPECT_THROW(f->create_dataset_append(bad), depotline::Error) << kel::repr(bad);
    }
    // Split sizes of zero, a fraction, a text, a missing size or a boolean are each refused.
    for (const Value& bad : {Value(List{List{"a", 0}}), Value(List{List{"a", 2.5}}), Value(List{List{"a", "10"}}),
                             Value(List{List{"a"}}), Value(List{List{"a", true}})}) {
        EXPECT_THROW(f->create_dataset_append_split(bad), depotline::Error) << kel::repr(bad);
    }
}

TEST(Depotline, OpenMakesFoldersTakesTheNextFreeNameAndClosedFilesRefuseWrites) {
    kel_test::TempDir dir;
    // The folders a and b do not exist yet; open creates them.
    const std::string path = (dir / "a" / "b" / "scan.h5").string();
    auto f = depotline::open(path);
    f->create_dataset_map(Map{{"x", 1}});
    f->close();
    f->close();  // a second close does nothing
    EXPECT_FALSE(f->is_open());
    // After close, both kinds of write throw depotline::Error.
    EXPECT_THROW((void)f->dataset_append_map(Map{{"x", 2}}), depotline::Error);
    EXPECT_THROW(f->create_dataset_map(Map{{"y", 2}}), depotline::Error);
    auto again = depotline::open(path);
    auto third = depotline::open(path);
    // An existing name gets _1, then _2, inserted before the extension.
    EXPECT_EQ(again->filepath(), (dir / "a" / "b" / "scan_1.h5").string());
    EXPECT_EQ(third->filepath(), (dir / "a" / "b" / "scan_2.h5").string());
    again->close();
    third->discard();
    EXPECT_FALSE(std::filesystem::exists(third->filepath())) << "a discarded file is removed";
    h5::File back(path, h5::Mode::ReadOnly);
    // The later opens chose new names instead of reusing the first path.
    EXPECT_EQ(h5::read(back.id(), "x"), Value(1)) << "the first file is not overwritten";
}

namespace {

struct Step {
    Value value;
    // When held is set, the value is sent with both of the case's dataset names listed as held.
    bool held;  // a hold default standing in for a missing key
};

struct HoldCase {
    const char* name;
    Value description;  // beyond datasetname
    std::vector<Step> steps;
    const char* dtype;                   // the type the dataset ends with
    std::vector<double> stored;          // read back, flattened
    // These are row numbers, collected from the plain dataset's appends.
    std::vector<std::size_t> refused;    // rows refused, from the appends and the close
};


}  // namespace

TEST(Depotline, HoldDefaultsNeverFixTheTypeAndRefusedValuesLeaveAFillRow) {
    const Value u2_300 = NdArray::from(std::vector<std::uint16_t>{300}, {});
    // Fills seen here are 65535 for u2, the int64 minimum for i8 and NaN for f8. For example,
    // after 1 fixes <i8, 2.9 is refused at row 1 and leaves the int64 minimum. A held -1 is stored
    // when the type can hold it, and even a dataset of only held values ends as <i8.
    const std::vector<HoldCase> cases = {
        {"a default before floats", Map{}, {{-1, true}, {2.5, false}, {-1, true}, {3.25, false}}, "<f8", {-1, 2.5, -1, 3.25}, {}},
        {"a default before integers", Map{}, {{7, true}, {5, false}}, "<i8", {7, 5}, {}},
        {"a default the learned type cannot hold", Map{}, {{-1, true}, {u2_300, false}, {-1, true}}, "<u2",
         {65535, 300, 65535}, {0, 2}},
        {"a default the configured type cannot hold", Map{{"dtype", "uint16"}}, {{-1, true}, {4, false}}, "<u2", {65535, 4}, {0}},
        {"a float after integers", Map{}, {{1, false}, {2.9, false}, {3, false}}, "<i8",
         {1, -9223372036854775808.0, 3}, {1}},
        {"only defaults", Map{}, {{-1, true}, {-1, true}}, "<i8", {-1, -1}, {}},
        {"a transposed frame", Map{}, {{frame(1, 2, 3), false}, {frame(2, 3, 2), false}}, "<u2",
         {1, 1, 1, 1, 1, 1, 65535, 65535, 65535, 65535, 65535, 65535}, {1}},
        {"a flat list after frames", Map{{"shape", List{2, 2}}}, {{List{1, 2, 3, 4}, false}, {List{List{1, 2}, List{3, 4}}, false}},
         "<i8", {-9223372036854775808.0, -9223372036854775808.0, -9223372036854775808.0, -9223372036854775808.0, 1, 2, 3, 4}, {0}},
        {"a text into numbers", Map{{"dtype", "float64"}}, {{"n/a", false}, {0.5, false}}, "<f8", {std::nan(""), 0.5}, {0}},
    };
    kel_test::TempDir dir;
    const std::string path = (dir / "hold.h5").string();
    std::vector<std::vector<std::size_t>> refused(cases.size());
    {
        auto f = depotline::open(path);
        for (const HoldCase& c : cases) {
            Value d = c.description;
            d["datasetname"] = c.name;
            f->create_dataset_append(List{d});
            // Each case also gets a split twin of size 100, so all its values land in part
            // _000001.
            Value split = List{List{std::string(c.name) + " split", 100}};
            f->create_dataset_append_split(split);
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (const Step& s : cases[i].steps) {
                // The held names cover both the plain dataset and its split twin, so the same step
                // counts as held in both calls.
                const std::vector<std::string> held = s.held ? std::vector<std::string>{cases[i].name, std::string(cases[i].name) + " split"}
                                                             : std::vector<std::string>{};
                for (const auto& r : f->dataset_append_map(Map{{cases[i].name, s.value}}, held)) refused[i].push_back(r.row);
                for (const auto& r : f->dataset_append_split_map(Map{{std::string(cases[i].name) + " split", s.value}}, Value(),
                                                                 Value(), held)) {
                    // Split refusals are not counted as rows, only checked for the word "refused".
                    EXPECT_NE(r.message.find("refused"), std::string::npos) << r.message;
                }
            }
        }
        f->close();
    }
    // The kel_test readers take a raw file id, so the file is also opened directly and closed
    // after the loop.
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HoldCase& c = cases[i];
        SCOPED_TRACE(c.name);
        h5::File back(path, h5::Mode::ReadOnly);
        // A split dataset has no description: it learns like a dataset described by its name only.
        std::vector<std::string> names{c.name};
        // Only cases with an empty description are compared on the split twin, since a twin with
        // no description behaves like them.
        if (c.description.size() == 0) names.push_back(std::string(c.name) + " split_000001");
        for (const std::string& name : names) {
            EXPECT_EQ(h5::read(back.id(), name).as_array().dtype(), c.dtype) << name;
            const std::vector<double> got = kel_test::read_doubles(file, name);
            ASSERT_EQ(got.size(), c.stored.size()) << name;
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_TRUE(kel_test::same_number(got[k], c.stored[k]))
                    << name << " element " << k << ": " << got[k];
            }
        }
        EXPECT_EQ(refused[i], c.refused);
    }
    H5Fclose(file);
}

namespace {

// Little-endian 16-bit floats from their bits.
NdArray half(const std::vector<std::uint16_t>& bits, std::vector<std::size_t> shape) {
    // The bits are read as little-endian IEEE half floats, for example 0x3c00 is 1.0.
    return kel_test::half_array("<f2", bits, std::move(shape));
}

struct ExactCase {
    const char* name;
    Value description;            // beyond datasetname; "split" for a split dataset of splitSize 10
    std::vector<Value> sent;      // one value per collect message
    std::string read_back;        // the dataset read back: "" for numbers in `numbers`, else the texts joined by '|'
    std::vector<double> numbers;  // flattened
    std::vector<std::size_t> refused;
    bool half_type = false;       // the dataset is a 16-bit float dataset
};

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "|" : "") + texts[i];
    return out;
}

}  // namespace

TEST(Depotline, EveryValueIsReadBackAsSentOrRefusedWithAFillRow) {
    const std::string nul("ab\0cd", 5);
    const double fill_u2 = 65535, nan = std::nan("");
    // With configured float16, 70000 exceeds the largest half, 65504. 2049 is not exactly
    // representable, because the spacing at 2048 is 2, so both are refused with NaN. Yet 0.1 is
    // rounded to the nearest half and stored without refusal.
    const std::vector<ExactCase> cases = {
        {"half floats learned", Map{}, {half({0x3c00, 0xc100}, {2}), half({0x7bff, 0x0001}, {2})}, "",
         {1, -2.5, 65504, std::ldexp(1.0, -24)}, {}, true},
        {"half floats configured", Map{{"dtype", "float16"}}, {half({0x3555}, {}), 0.5, 70000.0, 2048, 2049}, "",
         {0.333251953125, 0.5, nan, 2048, nan}, {2, 4}, true},
        {"half floats as <f2", Map{{"dtype", "<f2"}, {"shape", List{}}}, {0.1, half({0xfc00}, {})}, "",
         {0.0999755859375, -INFINITY}, {}, true},
        {"half floats split", "split", {half({0x3800}, {}), 1.0}, "", {0.5, 1}, {}, true},
        {"a text with a NUL", Map{{"dtype", "str"}}, {"a", nul, "c"}, "a||c", {}, {1}},
        {"a learned text with a NUL", Map{}, {nul, "b"}, "|b", {}, {0}},
        {"a split text with a NUL", "split", {"a", nul}, "a|", {}, {1}},
        {"a list of texts with a NUL", Map{}, {List{"x", nul}}, R"(["x", "ab\u0000cd"])", {}, {}},
        {"a record first", Map{{"dtype", "uint16"}}, {Map{{"a", 1}}, 7, 8}, "", {fill_u2, 7, 8}, {0}},
        {"a record after numbers", Map{{"dtype", "uint16"}, {"shape", List{}}}, {7, Map{{"a", 1}}, 8}, "", {7, fill_u2, 8}, {1}},
        {"a record first, split", "split", {Map{{"a", 1}}, 7}, "", {-9223372036854775808.0, 7}, {0}},
    };
    kel_test::TempDir dir;
    const std::string path = (dir / "exact.h5").string();
    ErrorLog errors;
    std::vector<std::vector<depotline::Refusal>> refused(cases.size());
    {
        auto f = depotline::open(path);
        for (const ExactCase& c : cases) {
            if (c.description == Value("split")) {
                f->create_dataset_append_split(List{List{c.name, 10}});
            } else {
                Value d = c.description;
                d["datasetname"] = c.name;
                f->create_dataset_append(List{d});
            }
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ExactCase& c = cases[i];
            for (const Value& v : c.sent) {
                auto more = c.description == Value("split") ? f->dataset_append_split_map(Map{{c.name, v}})
                                                            : f->dataset_append_map(Map{{c.name, v}});
                for (auto& r : more) refused[i].push_back(std::move(r));
            }
        }
        f->close();
    }
    // Refusals are returned to the caller, not logged, so the depotline logger stays silent.
    EXPECT_TRUE(errors.lines().empty()) << testing::PrintToString(errors.lines());
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ExactCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const bool split = c.description == Value("split");
        // A split dataset of size 10 holds these few values in its first part.
        const std::string dataset = split ? std::string(c.name) + "_000001" : c.name;
        std::vector<std::size_t> rows;
        for (const depotline::Refusal& r : refused[i]) {
            rows.push_back(r.row);
            EXPECT_EQ(r.name, c.name) << "a refusal names the key it came under";
            EXPECT_EQ(r.dataset, dataset);
            EXPECT_NE(r.message.find("refused"), std::string::npos) << r.message;
        }
        EXPECT_EQ(rows, c.refused);
        if (c.half_type) {
            EXPECT_EQ(kel_test::float_layout(file, dataset), kel_test::half_layout());
        }
        // The text path is taken when a read-back text is given or no numbers are expected.
        if (!c.read_back.empty() || c.numbers.empty()) {
            EXPECT_EQ(joined(kel_test::read_texts(file, dataset)), c.read_back);
            continue;
        }
        const std::vector<double> got = kel_test::read_doubles(file, dataset);
        ASSERT_EQ(got.size(), c.numbers.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            // same_number lets a NaN fill match the expected NaN.
            EXPECT_TRUE(kel_test::same_number(got[k], c.numbers[k])) << "element " << k << ": " << got[k];
        }
    }
    H5Fclose(file);
}

// Integers beyond int64 into configured datasets and into one typed by its
// first value, read back in each dataset's own type.
TEST(Depotline, WideIntegersAreStoredExactlyOrRefusedWithTheFillValue) {
    kel_test::TempDir dir;
    const std::string path = (dir / "wide.h5").string();
    std::vector<bool> refused;
    {
        auto f = depotline::open(path);
        for (const kel_test::WideIntegerRow& row : kel_test::wide_integer_rows()) {
            Value d = Map{{"datasetname", row.name}};
            if (row.dtype) {
                d["dtype"] = row.dtype;
                // A dtype with an empty shape makes the dataset scalar per row and creates it
                // before any value arrives.
                d["shape"] = List{};  // a configured dataset is made before its first value
            }
            f->create_dataset_append(List{d});
        }
        for (const kel_test::WideIntegerRow& row : kel_test::wide_integer_rows()) {
            const std::vector<depotline::Refusal> r = f->dataset_append_map(Map{{row.name, row.sent}});
            // Only whether the row was refused is kept, and it is compared with the table's
            // expectation after close.
            refused.push_back(!r.empty());
            for (const auto& one : r) EXPECT_NE(one.message.find("refused"), std::string::npos) << one.message;
        }
        f->close();
    }
    for (std::size_t i = 0; i < kel_test::wide_integer_rows().size(); ++i) {
        EXPECT_EQ(refused[i], kel_test::wide_integer_rows()[i].refused) << kel_test::wide_integer_rows()[i].name;
    }
    // The shared helper reopens the file and checks each row's stored value in its dataset's own
    // type.
    kel_test::expect_rows_read_back(path, false);
}
