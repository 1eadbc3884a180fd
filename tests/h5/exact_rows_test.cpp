// Rows of appendable datasets are stored exactly or refused with a fill row:
// each case writes one dataset and reads it back through the HDF5 C API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel/h5/value_form.hpp"
#include "kel_test/h5_doubles.hpp"
#include "kel_test/half_floats.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/wide_integer_rows.hpp"

using kel::List;
using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Case {
    const char* name;
    const char* dtype;                // the dataset's element type
    std::vector<std::size_t> rows;    // the dataset's row shape
    Value row;                        // what is appended
    std::vector<double> stored;       // the row read back (the fill value when refused)
    const char* refusal;              // a part of the refusal, or nullptr when the row is stored
};

NdArray i64(std::vector<std::int64_t> v, std::vector<std::size_t> shape) { return NdArray::from(v, std::move(shape)); }

using kel_test::half_array;

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"fraction into int", "<i8", {}, Value(2.9), {-9223372036854775808.0}, "value 2.9 would lose its fraction in <i8"},
        {"whole float into int", "<i8", {}, Value(2.0), {2}, nullptr},
        {"range of u1", "|u1", {2}, Value(i64({300, 70000}, {2})), {255, 255}, "element 0 = 300 is out of the range of |u1"},
        {"sign into u2", "<u2", {}, Value(-1), {65535}, "value -1 is negative and <u2 is unsigned"},
        {"top of u2", "<u2", {}, Value(65535), {65535}, nullptr},
        {"range of i2", "<i2", {}, Value(40000), {-32768}, "out of the range of <i2"},
        {"element sign", "<u2", {2}, Value(NdArray::from(std::vector<std::int32_t>{1, -2}, {2})), {65535, 65535},
         "element 1 = -2 is negative"},
        {"NaN into int", "<i4", {}, Value(nan), {-2147483648.0}, "is not a whole number for <i4"},
        {"float beyond f4", "<f4", {}, Value(1e300), {nan}, "out of the range of <f4"},
        {"float takes f4 precision", "<f4", {}, Value(0.5), {0.5}, nullptr},
        {"int beyond f8 mantissa", "<f8", {}, Value(std::int64_t{9007199254740993}), {nan}, "does not hold exactly"},
        {"int into f8", "<f8", {}, Value(-1), {-1}, nullptr},
        {"number into bool", "|b1", {}, Value(1), {0}, "are not booleans"},
        {"bool into int", "<i8", {}, Value(true), {1}, nullptr},
        {"text into numbers", "<f8", {}, Value("abc"), {nan}, "a text does not go into numbers"},
        {"big-endian u2", "<u2", {2}, Value(NdArray(">u2", {2}, kel::Buffer::adopt(std::string("\x01\x02\x00\x03", 4)))),
         {258, 3}, nullptr},
        {"transposed frame", "<u2", {2, 3}, Value(NdArray::from(std::vector<std::uint16_t>(6, 1), {3, 2})),
         {65535, 65535, 65535, 65535, 65535, 65535}, "a row of shape (3, 2) does not fit rows of shape (2, 3)"},
        {"flat list of the right length", "<f8", {2, 3}, Value(NdArray::from(std::vector<double>(6, 1.5), {6})),
         {nan, nan, nan, nan, nan, nan}, "a row of shape (6,) does not fit rows of shape (2, 3)"},
        {"scalar into a row of one", "<f8", {1}, Value(1.5), {nan}, "a row of shape () does not fit rows of shape (1,)"},
        {"half floats", "<f2", {3}, Value(half_array("<f2", {0x3c00, 0xc100, 0x7bff}, {3})), {1, -2.5, 65504}, nullptr},
        {"big-endian half floats", "<f2", {2}, Value(half_array(">f2", {0x0001, 0xfc00}, {2})), {std::ldexp(1.0, -24), -INFINITY},
         nullptr},
        {"half floats into f4", "<f4", {}, Value(half_array("<f2", {0x3555}, {})), {0.333251953125}, nullptr},
        {"float takes f2 precision", "<f2", {}, Value(0.1), {0.0999755859375}, nullptr},
        {"float beyond f2", "<f2", {}, Value(65536.0), {nan}, "value 65536.0 is out of the range of <f2"},
        {"int into f2", "<f2", {}, Value(-2048), {-2048}, nullptr},
        {"int beyond f2 mantissa", "<f2", {}, Value(2049), {nan}, "value 2049 is an integer that <f2 does not hold exactly"},
        {"u1 into f2", "<f2", {2}, Value(NdArray::from(std::vector<std::uint8_t>{255, 7}, {2})), {255, 7}, nullptr},
        {"half fraction into int", "<i2", {}, Value(half_array("<f2", {0x4100}, {})), {-32768}, "value 2.5 would lose its fraction in <i2"},
        {"column-major frame", "<i4", {2, 2},
         Value(NdArray("<i4", {2, 2}, kel::Buffer::copy_of(std::vector<std::int32_t>{1, 3, 2, 4}.data(), 16), true)),
         {1, 2, 3, 4}, nullptr},
    };
    return table;
}

// The dataset's HDF5 fill value as a double.
double fill_value(hid_t file, const std::string& path) {
    hid_t dset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(dset);
    double fill = 0;
    EXPECT_GE(H5Pget_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill), 0);
    H5Pclose(dcpl);
    H5Dclose(dset);
    return fill;
}

using kel_test::same_number;

}  // namespace

TEST(ExactRows, EveryRowIsStoredExactlyOrRefusedWithTheFillValue) {
    kel_test::TempDir dir;
    const std::string path = (dir / "rows.h5").string();
    std::vector<std::optional<std::string>> refusals;
    {
        h5::File f(path, h5::Mode::Create);
        for (const Case& c : cases()) {
            auto d = h5::Appendable::create(f.id(), std::string("/") + c.name, c.dtype, c.rows);
            // A row of zeros before and after: the refused row keeps its place.
            std::size_t count = 1;
            for (std::size_t e : c.rows) count *= e;
            const Value zeros(NdArray(c.dtype, c.rows, kel::Buffer::adopt(std::string(count * kel::DType::parse(c.dtype).itemsize, '\0'))));
            d.append(zeros);
            try {
                d.append(c.row);
                refusals.emplace_back();
            } catch (const h5::RowRefused& e) {
                EXPECT_EQ(e.row, 1u) << c.name;
                EXPECT_EQ(e.dataset_type, std::string(c.dtype) + " " + h5::shape_text(c.rows)) << c.name;
                refusals.emplace_back(e.what());
            } catch (const h5::Error& e) {
                refusals.emplace_back(e.what());
                ADD_FAILURE() << c.name << ": " << e.what();
            }
            d.append(zeros);
            EXPECT_EQ(d.rows(), 3u) << c.name;
        }
    }
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.name);
        if (c.refusal) {
            ASSERT_TRUE(refusals[i].has_value()) << "stored, not refused";
            EXPECT_NE(refusals[i]->find(c.refusal), std::string::npos) << *refusals[i];
            if (std::string(c.dtype) != "|b1") {
                EXPECT_TRUE(same_number(fill_value(file, std::string("/") + c.name), c.stored[0])) << "the HDF5 fill value";
            }
        } else {
            EXPECT_FALSE(refusals[i].has_value()) << *refusals[i];
        }
        const std::vector<double> all = kel_test::read_doubles(file, std::string("/") + c.name);
        const std::size_t n = c.stored.size();
        ASSERT_EQ(all.size(), 3 * n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_TRUE(same_number(all[n + k], c.stored[k])) << "element " << k << ": " << all[n + k] << " != " << c.stored[k];
            EXPECT_EQ(all[k], 0) << "the row before";
            EXPECT_EQ(all[2 * n + k], 0) << "the row after";
        }
    }
    H5Fclose(file);
}

TEST(ExactRows, TextRowsAndTextDatasetsDoNotMix) {
    kel_test::TempDir dir;
    h5::File f((dir / "t.h5").string(), h5::Mode::Create);
    auto texts = h5::Appendable::create_text(f.id(), "/texts");
    texts.append(Value("a"));
    EXPECT_THROW(texts.append(Value(1.5)), h5::RowRefused);
    texts.append(Value("c"));
    EXPECT_EQ(h5::read(f.id(), "/texts"), Value(List{"a", "", "c"})) << "the refused row holds the empty text";
}

TEST(ExactRows, AFloat16DatasetHasTheLayoutNumpyReadsAsFloat16) {
    kel_test::TempDir dir;
    const std::string path = (dir / "half.h5").string();
    EXPECT_EQ(h5::dtype_from_name("float16"), (kel::DType{kel::dtype_of<float>()[0], 'f', 2}.str()));
    {
        h5::File f(path, h5::Mode::Create);
        h5::Appendable::create(f.id(), "/little", "<f2", {});
        h5::Appendable::create(f.id(), "/big", ">f2", {2}).append(Value(half_array(">f2", {0x3c00, 0x4000}, {2})));
        h5::write_array(f.id(), "/fixed", half_array("<f2", {0x3800, 0x7e00}, {2}));
        h5::write_array(f.id(), "/scalar", half_array("<f2", {0xbc00}, {}));
    }
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(kel_test::float_layout(file, "/little"), kel_test::half_layout(true));
    EXPECT_EQ(kel_test::float_layout(file, "/big"), kel_test::half_layout(false));
    EXPECT_EQ(kel_test::float_layout(file, "/fixed"), kel_test::half_layout(true));
    EXPECT_EQ(kel_test::read_doubles(file, "/big"), (std::vector<double>{1, 2}));
    const std::vector<double> fixed = kel_test::read_doubles(file, "/fixed");
    ASSERT_EQ(fixed.size(), 2u);
    EXPECT_TRUE(fixed[0] == 0.5 && std::isnan(fixed[1]));
    H5Fclose(file);
    // Our own reader gives the dtype and the bytes back as they were written.
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/fixed"), Value(half_array("<f2", {0x3800, 0x7e00}, {2})));
    EXPECT_EQ(h5::read(f.id(), "/big").as_array().dtype(), ">f2");
    EXPECT_EQ(h5::read(f.id(), "/scalar"), Value(-1.0));
}

TEST(ExactRows, TextsWithANulCharacterAreRefusedNeverCut) {
    kel_test::TempDir dir;
    const std::string path = (dir / "nul.h5").string();
    const std::string nul("ab\0cd", 5);
    {
        h5::File f(path, h5::Mode::Create);
        auto texts = h5::Appendable::create_text(f.id(), "/rows");
        texts.append(Value("a"));
        try {
            texts.append(Value(nul));
            ADD_FAILURE() << "stored";
        } catch (const h5::RowRefused& e) {
            EXPECT_EQ(e.row, 1u);
            EXPECT_EQ(std::string(e.what()), "dataset '/rows' (str ()), row 1: \"ab\\u0000cd\" refused: it holds a NUL "
                                             "character, where an HDF5 text would end; the row holds the fill value");
        }
        texts.append(Value("c"));
        try {
            h5::write_scalar(f.id(), "/scalar", Value(nul));
            ADD_FAILURE() << "stored";
        } catch (const h5::Error& e) {
            EXPECT_NE(std::string(e.what()).find("dataset '/scalar' (str ()): \"ab\\u0000cd\" refused"), std::string::npos) << e.what();
        }
        try {
            h5::write_texts(f.id(), "/list", {"x", nul, "z"});
            ADD_FAILURE() << "stored";
        } catch (const h5::Error& e) {
            EXPECT_NE(std::string(e.what()).find("dataset '/list' (str (3,)): element 1 = \"ab\\u0000cd\" refused"), std::string::npos)
                << e.what();
        }
    }
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(kel_test::read_texts(file, "/rows"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(kel_test::read_texts(file, "/scalar"), (std::vector<std::string>{""})) << "the dataset holds the fill value";
    EXPECT_EQ(kel_test::read_texts(file, "/list"), (std::vector<std::string>{"x", "", "z"}));
}

// Every way a text reaches a file refuses one that is not UTF-8: its place
// holds the empty text (never no text at all), and the error says why.
TEST(ExactRows, TextsThatAreNotUtf8AreRefusedAndTheirPlaceHoldsTheEmptyText) {
    kel_test::TempDir dir;
    const std::string path = (dir / "utf8.h5").string();
    const std::string ff_fe = "\xff\xfe", latin1 = "b\xe9ta", utf8 = "b\xc3\xa9ta";
    struct Row {
        const char* name;
        std::function<void(hid_t)> write;
        std::string error;  // empty: written without one
        const char* dataset;
        std::vector<std::string> stored;
    };
    const std::vector<Row> rows = {
        {"row ff fe", [&](hid_t f) {
             auto d = h5::Appendable::create_text(f, "/rows");
             d.append(Value(utf8));
             try {
                 d.append(Value(ff_fe));
             } catch (...) {
                 d.append(Value("c"));
                 throw;
             }
         },
         "dataset '/rows' (str ()), row 1: \"\\xff\\xfe\" refused: it is not UTF-8: byte 0xff at offset 0 is not valid "
         "UTF-8; the row holds the fill value",
         "/rows", {utf8, "", "c"}},
        {"fill row of a text dataset", [](hid_t f) { h5::Appendable::create_text(f, "/filled").append_fill(); }, "",
         "/filled", {""}},
        {"scalar Latin-1", [&](hid_t f) { h5::write_scalar(f, "/scalar", Value(latin1)); },
         "dataset '/scalar' (str ()): \"b\\xe9ta\" refused: it is not UTF-8: byte 0xe9 at offset 1 is not valid UTF-8; the "
         "dataset holds the fill value (the empty text)",
         "/scalar", {""}},
        {"scalar UTF-8", [&](hid_t f) { h5::write_scalar(f, "/fine", Value(utf8)); }, "", "/fine", {utf8}},
        {"list element", [&](hid_t f) { h5::write_value(f, "/list", Value(List{"x", latin1, utf8})); },
         "dataset '/list' (str (3,)): element 1 = \"b\\xe9ta\" refused: it is not UTF-8: byte 0xe9 at offset 1 is not "
         "valid UTF-8; each such element holds the fill value (the empty text)",
         "/list", {"x", "", utf8}},
        {"dataset name", [&](hid_t f) { h5::write_scalar(f, "/group/" + latin1, Value(1)); },
         "path \"/group/b\\xe9ta\" refused: byte 0xe9 at offset 8 is not valid UTF-8", nullptr, {}},
    };
    {
        h5::File f(path, h5::Mode::Create);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            try {
                r.write(f.id());
                EXPECT_EQ(r.error, "") << "stored, not refused";
            } catch (const h5::Error& e) {
                EXPECT_EQ(std::string(e.what()), r.error);
            }
        }
    }
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.dataset) {
            EXPECT_EQ(kel_test::read_texts(file, r.dataset), r.stored);
        }
    }
    EXPECT_EQ(H5Lexists(file, "/group", H5P_DEFAULT), 0) << "nothing made for a refused name";
    // The text datasets carry the empty text as their HDF5 fill value, as any reader sees it.
    hid_t dset = H5Dopen2(file, "/rows", H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(dset);
    hid_t type = H5Dget_type(dset);
    char* fill = nullptr;
    EXPECT_GE(H5Pget_fill_value(dcpl, type, &fill), 0);
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(std::string(fill), "");
    H5free_memory(fill);
    H5Tclose(type);
    H5Pclose(dcpl);
    H5Dclose(dset);
    H5Fclose(file);
}

// Integers beyond int64 (read back in each dataset's own type, so that 2**64-1
// is seen exactly), and the fixed datasets of a record.
TEST(ExactRows, WideIntegersAreStoredExactlyOrRefusedWithTheFillValue) {
    kel_test::TempDir dir;
    const std::string path = (dir / "wide.h5").string();
    {
        h5::File f(path, h5::Mode::Create);
        for (const kel_test::WideIntegerRow& row : kel_test::wide_integer_rows()) {
            if (!row.dtype) continue;  // an appendable dataset here always has its type
            SCOPED_TRACE(row.name);
            auto d = h5::Appendable::create(f.id(), row.name, h5::dtype_from_name(row.dtype), {});
            try {
                d.append(row.sent);
                EXPECT_FALSE(row.refused) << "stored, not refused";
            } catch (const h5::RowRefused& e) {
                EXPECT_TRUE(row.refused) << e.what();
                EXPECT_NE(std::string(e.what()).find(h5::short_text(row.sent)), std::string::npos) << e.what();
            }
        }
        h5::write_value(f.id(), "scalar", Value(UINT64_MAX));
        h5::write_value(f.id(), "list", Value(List{1, Value(UINT64_MAX)}));
        EXPECT_THROW(h5::write_value(f.id(), "negative", Value(kel::WideInt(true, UINT64_MAX))), h5::Error);
        EXPECT_THROW(h5::write_value(f.id(), "mixed signs", Value(List{-1, Value(UINT64_MAX)})), h5::Error);
    }
    kel_test::expect_rows_read_back(path, true);
    EXPECT_EQ(h5::read(h5::File(path, h5::Mode::ReadOnly).id(), "scalar"), Value(UINT64_MAX));
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(kel_test::read_exact(file, "scalar"), (std::vector<Value>{Value(UINT64_MAX)}));
    EXPECT_EQ(kel_test::read_exact(file, "list"), (std::vector<Value>{Value(1), Value(UINT64_MAX)}));
    H5Fclose(file);
}
