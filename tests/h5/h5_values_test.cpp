/*
 * Tests how values become HDF5 data: array_of_list forms a typed array only from rectangular lists
 * of one kind, write_value stores values at slash paths and refuses the rest with an error quoting
 * the path, and dtype_of_name turns element type names into dtype texts.
 */
#include <gtest/gtest.h>

#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel/h5/values.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Value;
namespace h5 = kel::h5;

// A nullopt dtype means no array may form; integers mixed with reals widen to "<f8", and empty
// lists at any depth give "<f8" with a zero last extent, so two empty rows give shape {2, 0}.
TEST(H5Values, ListsFormArraysOnlyWhenRectangularAndOfOneKind) {
    struct Case {
        const char* name;
        Value list;
        std::optional<std::string> dtype;
        std::vector<std::size_t> shape;
    };
    const Case cases[] = {
        {"ints", List{1, 2, 3}, "<i8", {3}},
        {"ints and reals widen", List{1, 2.5}, "<f8", {2}},
        {"nested", List{List{1, 2}, List{3, 4}, List{5, 6}}, "<i8", {3, 2}},
        {"booleans", List{true, false}, "|b1", {2}},
        {"empty", List{}, "<f8", {0}},
        {"empty rows", List{List{}, List{}}, "<f8", {2, 0}},
        {"ragged", List{List{1, 2}, List{3}}, std::nullopt, {}},
        {"mixed depth", List{1, List{2}}, std::nullopt, {}},
        {"booleans and numbers", List{true, 1}, std::nullopt, {}},
        {"texts", List{"a", "b"}, std::nullopt, {}},
        {"records", List{kel::Map{{"a", 1}}}, std::nullopt, {}},
        {"not a list", Value(3), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = h5::array_of_list(c.list);
        ASSERT_EQ(a.has_value(), c.dtype.has_value());
        if (!a) continue;
        // Both sides pass through DType::parse(...).str(), so only the normalised spelling is
        // compared, not the literal text in the table.
        EXPECT_EQ(a->dtype(), kel::DType::parse(*c.dtype).str());
        EXPECT_EQ(a->shape(), c.shape);
    }
    // Values flatten row-major, here 1, 2, 3, 4.5, with the integers widened to double because one
    // leaf is real.
    auto nested = h5::array_of_list(List{List{1, 2}, List{3, 4.5}});
    EXPECT_EQ(nested->to_vector<double>(), (std::vector<double>{1, 2, 3, 4.5}));
}

TEST(H5Values, WriteValueFollowsTheTableAndNamesThePathOnRefusal) {
    kel_test::TempDir dir;
    std::string path = (dir / "v.h5").string();
    h5::File f(path, h5::Mode::Create);
    h5::write_value(f.id(), "n", 3);
    h5::write_value(f.id(), "sample/name", "Ångström");
    h5::write_value(f.id(), "grid", List{List{1, 2}, List{3, 4}});
    h5::write_value(f.id(), "flags", List{true, false, true});
    h5::write_value(f.id(), "names", List{"a", "b"});
    EXPECT_EQ(h5::read(f.id(), "n"), Value(3));
    EXPECT_EQ(h5::read(f.id(), "sample/name"), Value("Ångström"));
    EXPECT_EQ(h5::shape_of(f.id(), "grid"), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(h5::read(f.id(), "grid").as_array().int_at(3), 4);
    EXPECT_EQ(h5::read(f.id(), "flags").as_array().dtype(), "|b1");
    EXPECT_EQ(h5::read(f.id(), "names"), Value(List{"a", "b"}));
    // Writing "sample/name" made "sample" a group, while the dataset "n" and a path never written
    // are not groups.
    EXPECT_TRUE(h5::is_group(f.id(), "sample"));
    EXPECT_FALSE(h5::is_group(f.id(), "n"));
    EXPECT_FALSE(h5::is_group(f.id(), "missing"));
    // Each of these values must throw h5::Error quoting 'bad'; reaching ADD_FAILURE means it was
    // written.
    for (const Value& bad : {Value(), Value(kel::Map{{"a", 1}}), Value(List{1, "a"}), Value(kel::Bytes("xy"))}) {
        try {
            h5::write_value(f.id(), "bad", bad);
            ADD_FAILURE() << "written: " << kel::repr(bad);
        } catch (const h5::Error& e) {
            EXPECT_NE(std::string(e.what()).find("'bad'"), std::string::npos) << e.what();
        }
    }
}

TEST(H5Values, ElementTypeNamesGiveDtypeTexts) {
    // Multi-byte names take native order "=", one-byte types and bool take "|", and dtype texts
    // such as ">i4" pass through.
    EXPECT_EQ(h5::dtype_of_name("uint16"), kel::DType::parse("=u2").str());
    EXPECT_EQ(h5::dtype_of_name("float32"), kel::DType::parse("=f4").str());
    EXPECT_EQ(h5::dtype_of_name("bool"), "|b1");
    EXPECT_EQ(h5::dtype_of_name("uint8"), "|u1");
    EXPECT_EQ(h5::dtype_of_name(">i4"), ">i4");
    EXPECT_EQ(h5::dtype_of_name("u1"), "|u1");
    EXPECT_THROW(h5::dtype_of_name("uint12"), h5::Error);
    EXPECT_THROW(h5::dtype_of_name(""), h5::Error);
}
