#include <gtest/gtest.h>

#include <cmath>

#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel_test/tempdir.hpp"

using kel::Value;
namespace h5 = kel::h5;

TEST(H5Layer, DtypesMapToHdf5TypesAndBack) {
    for (const char* d : {"|u1", "|i1", "<u2", ">u2", "<i4", ">i8", "<u8", "<f2", ">f2", "<f4", ">f8", "|b1"}) {
        SCOPED_TRACE(d);
        h5::Handle t = h5::type_of_dtype(d);
        EXPECT_EQ(h5::dtype_of_type(t), d);
    }
    for (const char* d : {"<c8", "<f16", "<u16"}) EXPECT_THROW(h5::type_of_dtype(d), h5::Error) << d;
}

TEST(H5Layer, FixedScalarAndTextDatasetsReadBack) {
    kel_test::TempDir dir;
    std::string path = (dir / "f.h5").string();
    kel::NdArray big(">u2", {2, 2}, kel::Buffer::copy_of(std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8)));
    kel::NdArray fortran("<u1", {2, 3}, kel::Buffer::copy_of(std::string("\x01\x04\x02\x05\x03\x06", 6)), true);
    {
        h5::File f(path, h5::Mode::Create);
        h5::write_array(f.id(), "/entry/data/big", big);
        h5::write_array(f.id(), "/entry/data/fortran", fortran);
        h5::write_scalar(f.id(), "/entry/n", 42);
        h5::write_scalar(f.id(), "/entry/x", 2.5);
        h5::write_scalar(f.id(), "/entry/ok", true);
        h5::write_scalar(f.id(), "/entry/name", "détecteur");
        h5::write_texts(f.id(), "/entry/list", {"a", "bc"});
        EXPECT_THROW(h5::write_scalar(f.id(), "/entry/n", 1), h5::Error);
        EXPECT_THROW(h5::write_scalar(f.id(), "/entry/m", Value(kel::Map{})), h5::Error);
        f.close();
        f.close();  // idempotent
    }
    EXPECT_THROW(h5::File(path, h5::Mode::Create), h5::Error);
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/entry/data/big"), Value(big));
    kel::NdArray rows = h5::read(f.id(), "/entry/data/fortran").as_array();
    EXPECT_EQ(rows.buffer().view(), std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(h5::read(f.id(), "/entry/n"), Value(42));
    EXPECT_EQ(h5::read(f.id(), "/entry/x"), Value(2.5));
    EXPECT_EQ(h5::read(f.id(), "/entry/ok"), Value(true));
    EXPECT_EQ(h5::read(f.id(), "/entry/name"), Value("détecteur"));
    EXPECT_EQ(h5::read(f.id(), "/entry/list"), Value(kel::List{"a", "bc"}));
    EXPECT_TRUE(h5::exists(f.id(), "/entry/data/big"));
    EXPECT_FALSE(h5::exists(f.id(), "/entry/nothing/here"));
}

TEST(H5Layer, AppendableDatasetsGrowRowByRow) {
    kel_test::TempDir dir;
    std::string path = (dir / "a.h5").string();
    {
        h5::File f(path, h5::Mode::Create);
        auto frames = h5::Appendable::create(f.id(), "/entry/frames", "<u2", {2, 3});
        auto counts = h5::Appendable::create(f.id(), "/entry/counts", "<f8", {});
        auto names = h5::Appendable::create_text(f.id(), "/entry/names");
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint16_t> px(6, static_cast<std::uint16_t>(i));
            frames.append(Value(kel::NdArray::from(px, {2, 3})));
            counts.append(Value(i * 0.5));
            names.append(Value("n" + std::to_string(i)));
        }
        counts.append(Value(7));  // an integer that a float holds exactly
        EXPECT_THROW(frames.append(Value(kel::NdArray::from(std::vector<std::uint16_t>{1, 2}, {2}))), h5::RowRefused);
        EXPECT_THROW(counts.append(Value("text")), h5::RowRefused);
        frames.append_rows(kel::NdArray::from(std::vector<std::uint32_t>(12, 9), {2, 2, 3}));
        EXPECT_EQ(frames.rows(), 6u) << "three rows, a fill row, two rows";
    }
    h5::File f(path, h5::Mode::ReadWrite);
    EXPECT_EQ(h5::shape_of(f.id(), "/entry/frames"), (std::vector<std::size_t>{6, 2, 3}));
    kel::NdArray frames = h5::read(f.id(), "/entry/frames").as_array();
    EXPECT_EQ(frames.int_at(6), 1);
    EXPECT_EQ(frames.int_at(18), 65535) << "the refused row holds the fill value";
    EXPECT_EQ(frames.int_at(35), 9);
    const std::vector<double> counts = h5::read(f.id(), "/entry/counts").as_array().to_vector<double>();
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(std::vector<double>(counts.begin(), counts.begin() + 4), (std::vector<double>{0, 0.5, 1.0, 7.0}));
    EXPECT_TRUE(std::isnan(counts[4]));
    EXPECT_EQ(h5::read(f.id(), "/entry/names"), Value(kel::List{"n0", "n1", "n2"}));
    auto reopened = h5::Appendable::open(f.id(), "/entry/counts");
    EXPECT_EQ(reopened.rows(), 5u);
}

TEST(H5Layer, OpenOrCreateKeepsWhatAFileHolds) {
    kel_test::TempDir dir;
    std::string path = (dir / "oc.h5").string();
    {
        h5::File f(path, h5::Mode::OpenOrCreate);
        h5::write_scalar(f.id(), "/a", 1);
    }
    {
        h5::File f(path, h5::Mode::OpenOrCreate);
        EXPECT_EQ(h5::read(f.id(), "/a"), Value(1));
        h5::write_scalar(f.id(), "/b", 2);
    }
    h5::File f(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(f.id(), "/b"), Value(2));
    EXPECT_EQ(h5::read(f.id(), "/a"), Value(1));
    kel_test::write_file(dir / "text.h5", "plain");
    EXPECT_THROW(h5::File((dir / "text.h5").string(), h5::Mode::OpenOrCreate), h5::Error);
}

TEST(H5Layer, FilesUseTheLatestFormatUnlessToldOtherwise) {
    kel_test::TempDir dir;
    for (auto [format, latest] : {std::pair{h5::Format::Latest, true}, std::pair{h5::Format::LibraryDefault, false}}) {
        { h5::File f((dir / "fmt.h5").string(), h5::Mode::Truncate, format); }
        h5::File f((dir / "fmt.h5").string(), h5::Mode::ReadOnly);
        H5F_info2_t info;
        ASSERT_GE(H5Fget_info2(f.id(), &info), 0);
        EXPECT_EQ(info.super.version >= 3, latest);
    }
}

TEST(H5Layer, NumpyTypeNamesGiveDtypeTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"uint16", "<u2"}, {"int32", "<i4"}, {"float32", "<f4"}, {"float64", "<f8"}, {"bool", "|b1"},
        {"int", "<i8"},    {"float", "<f8"}, {">u2", ">u2"},     {"u1", "|u1"}, {"float16", "<f2"}, {">f2", ">f2"},
    };
    for (auto [name, dtype] : cases) EXPECT_EQ(h5::dtype_from_name(name), dtype) << name;
    for (const char* bad : {"complex", "float128", "", "str"}) EXPECT_THROW(h5::dtype_from_name(bad), h5::Error) << bad;
}

TEST(H5Layer, MembersListTheDirectChildrenWithTheirKinds) {
    kel_test::TempDir dir;
    h5::File f((dir / "m.h5").string(), h5::Mode::Create);
    h5::write_scalar(f.id(), "/entry/b", 1);
    h5::write_scalar(f.id(), "/entry/a/deep", 2);
    H5Lcreate_soft("/nowhere", f.id(), "/entry/c", H5P_DEFAULT, H5P_DEFAULT);
    auto m = h5::members(f.id(), "/entry");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].name, "a");
    EXPECT_EQ(m[0].kind, h5::ObjectKind::Group);
    EXPECT_EQ(m[1].name, "b");
    EXPECT_EQ(m[1].kind, h5::ObjectKind::Dataset);
    EXPECT_EQ(m[2].kind, h5::ObjectKind::Other);  // dangling link
    EXPECT_EQ(h5::members(f.id(), "/").size(), 1u);
    EXPECT_THROW(h5::members(f.id(), "/entry/b"), h5::Error);
    EXPECT_THROW(h5::members(f.id(), "/none"), h5::Error);
}

// A call the system refuses carries the system's reason; other failures have none.
TEST(H5Layer, ACallTheSystemRefusesTellsWhy) {
    kel_test::TempDir dir;
    kel_test::write_file(dir / "text.h5", "plain");
    struct Case {
        std::string path;
        std::string reason;  // empty: no IoError
    };
    const std::vector<Case> cases = {
        {(dir / "missing" / "x.h5").string(), "No such file or directory"},
        {(dir / "text.h5").string(), ""},  // HDF5 refuses it, not the system
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            h5::File f(c.path, h5::Mode::ReadOnly);
            ADD_FAILURE() << "opened";
        } catch (const h5::IoError& e) {
            EXPECT_EQ(e.reason, c.reason);
            EXPECT_EQ(std::string(e.what()), "cannot open HDF5 file '" + c.path + "': " + c.reason);
        } catch (const h5::Error& e) {
            EXPECT_EQ(c.reason, "") << e.what();
            EXPECT_EQ(std::string(e.what()), "cannot open HDF5 file '" + c.path + "'");
        }
    }
}

// A sealed file closes, releasing every handle (no file stays open in the
// library), and keeps on disk what was written before the seal.
TEST(H5Layer, ASealedFileClosesAndKeepsWhatWasFlushedBefore) {
    const auto open_objects = [] { return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL); };
    const ssize_t before = open_objects();
    kel_test::TempDir dir;
    const std::string path = (dir / "sealed.h5").string();
    {
        h5::File f(path, h5::Mode::Create, h5::Format::LibraryDefault);
        h5::Appendable rows = h5::Appendable::create(f.id(), "/rows", "<f8", {});
        rows.append(Value(1.0));
        f.flush();
        rows.append(Value(2.0));  // after the seal, nothing more reaches the disk
        f.seal();
        rows.close();
        f.close();
    }
    EXPECT_EQ(open_objects(), before);
    h5::File back(path, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read(back.id(), "/rows").as_array().to_vector<double>(), (std::vector<double>{1.0}));
}
