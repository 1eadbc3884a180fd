/*
 * Tests the path helpers: inserting a local-time stamp into a file name, giving a path's name
 * relative to a folder, and reading the direct datasets of several HDF5 groups into one record.
 * The time tests set their own time zone and build a fixed local time, so the expected stamps do
 * not depend on the machine. GroupReader writes one file whose groups share dataset names, so the
 * reader's override order can be seen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kel/h5/file.hpp"
#include "kel/pathtools.hpp"
#include "kel_test/tempdir.hpp"

using kel::Value;
namespace h5 = kel::h5;

namespace {

// 1 May 2024, 12:30:45 in the process's time zone.
std::chrono::system_clock::time_point may_first_local() {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    // Months count from zero, so 4 is the fifth month.
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    tm.tm_min = 30;
    tm.tm_sec = 45;
    // -1 lets mktime decide whether daylight saving time is in force.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

TEST(FilepathAddtime, PutsTheLocalTimeBetweenStemAndExtension) {
    // Another zone than the machine's shows that the local time is used.
    ::setenv("TZ", "KEL-05:30", 1);
    ::tzset();
    // The extra 999 ms must not round the seconds up, since the stamp keeps whole seconds only.
    const auto when = may_first_local() + std::chrono::milliseconds(999);
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/data/run/scan.h5", "/data/run/scan2024-05-01-12_30_45.h5"},
        {"/data/run/scan", "/data/run/scan2024-05-01-12_30_45"},
        {"/data/set.1/scan", "/data/set.1/scan2024-05-01-12_30_45"},
        {"/data/scan.tar.gz", "/data/scan.tar2024-05-01-12_30_45.gz"},
        {"/data/.scan", "/data/.scan2024-05-01-12_30_45"},
        {"/data/.scan.h5", "/data/.scan2024-05-01-12_30_45.h5"},
        {"/data/..scan", "/data/..scan2024-05-01-12_30_45"},
        {"/data/scan.", "/data/scan2024-05-01-12_30_45."},
        {"/data/", "/data/2024-05-01-12_30_45"},
        {"", "2024-05-01-12_30_45"},
        {"scan.h5", "scan2024-05-01-12_30_45.h5"},
    };
    // The stamp goes only before the last dot of the file name. Dots in folder names are ignored,
    // a name whose only dot is leading counts as having no extension, and a trailing dot stays
    // after the stamp. A path ending in a slash, or an empty path, gets the stamp as its whole
    // name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kel::filepath_addtime(c.path, when), c.expected);
    }
    // Year, month, day and the three time fields with their five separators make 19 characters.
    EXPECT_EQ(kel::time_suffix(when).size(), 19u);
}

TEST(FilepathAddtime, ReadsTheSystemClock) {
    auto before = std::chrono::system_clock::now();
    std::string got = kel::filepath_addtime("/x/scan.h5");
    auto after = std::chrono::system_clock::now();
    // The second may change between the two clock reads, so a stamp from either end is accepted.
    EXPECT_TRUE(got == "/x/scan" + kel::time_suffix(before) + ".h5" || got == "/x/scan" + kel::time_suffix(after) + ".h5")
        << got;
}

TEST(NameInFolder, GivesTheNameBelowTheFolderWithItsSubFolders) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;  // nullptr: refused
    };
    const Case cases[] = {
        {"D/A/fa.h5", "D/A", "fa.h5"},
        {"D/A/sub/n.h5", "D/A", "sub/n.h5"},
        {"D/A//n.h5", "D/A/", "n.h5"},
        {"/n.h5", "", "n.h5"},
        {"/data/./x/n.h5", "/data/x", "n.h5"},
        {"D/B/fb.h5", "D/A", nullptr},
        {"D/A", "D/A", nullptr},
    };
    // Repeated slashes, a trailing slash on the folder and . segments are normalised before
    // comparing. A path outside the folder, or the folder itself, raises std::invalid_argument.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        if (c.name) {
            EXPECT_EQ(kel::name_in_folder(c.path, c.folder), c.name);
        } else {
            EXPECT_THROW(kel::name_in_folder(c.path, c.folder), std::invalid_argument);
        }
    }
}

class GroupReader : public ::testing::Test {
protected:
    void SetUp() override {
        // shared, deep and data occur in more than one group so precedence can be seen, and
        // sub/hidden sits one group further down.
        h5::File f(path, h5::Mode::Create);
        h5::write_scalar(f.id(), "/entry/instrument/positioners/x", 1.5);
        h5::write_scalar(f.id(), "/entry/instrument/positioners/shared", "from positioners");
        h5::write_scalar(f.id(), "/entry/instrument/positioners/deep", 1);
        h5::write_array(f.id(), "/entry/data/data", kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
        h5::write_scalar(f.id(), "/entry/data/shared", "from data");
        h5::write_scalar(f.id(), "/entry/data/sub/hidden", 7);
        h5::write_scalar(f.id(), "/entry/shared", "from entry");
        h5::write_scalar(f.id(), "/entry/title", "scan 12");
        h5::write_scalar(f.id(), "/other/deep", 99);
    }
    kel_test::TempDir dir;
    std::string path = (dir / "groups.h5").string();
};

TEST_F(GroupReader, LaterGroupsWinAndOnlyDirectDatasetsAreRead) {
    Value r = kel::kel_hdf5_read_from_groups(path);
    EXPECT_EQ(r.size(), 5u);  // x, shared, deep, data, title; no subgroup, nothing below one
    EXPECT_EQ(r.at("x"), Value(1.5));
    // shared from /entry wins over data and positioners, so /entry is read after them by default.
    // deep = 1 shows /other is not among the default groups.
    EXPECT_EQ(r.at("shared"), Value("from entry"));
    EXPECT_EQ(r.at("deep"), Value(1));
    EXPECT_EQ(r.at("title"), Value("scan 12"));
    EXPECT_EQ(r.at("data").as_array().shape(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(r.at("data").as_array().int_at(5), 6);
    EXPECT_FALSE(r.contains("hidden"));
    EXPECT_FALSE(r.contains("sub"));
    EXPECT_FALSE(r.contains("data/sub"));

    // Order decides: reversed, the positioners win.
    Value rev = kel::kel_hdf5_read_from_groups(path, {"/entry", "/entry/data/", "/entry/instrument/positioners"});
    EXPECT_EQ(rev.at("shared"), Value("from positioners"));
    // An absent group adds nothing; the others are still read.
    Value some = kel::kel_hdf5_read_from_groups(path, {"/nothing/here", "/other", "/entry/data"});
    EXPECT_EQ(some.at("deep"), Value(99));
    EXPECT_EQ(some.at("shared"), Value("from data"));
    // The root holds only groups, so nothing is read from it.
    EXPECT_EQ(kel::kel_hdf5_read_from_groups(path, {"/"}).size(), 0u);
}

TEST_F(GroupReader, FailuresReachTheCaller) {
    // An empty group list gives an empty record without error.
    EXPECT_EQ(kel::kel_hdf5_read_from_groups(path, {}).size(), 0u);
    // The file is opened even when no group is asked for, so a missing file still fails.
    EXPECT_THROW(kel::kel_hdf5_read_from_groups((dir / "missing.h5").string(), {}), h5::Error);
    kel_test::write_file(dir / "not.h5", "plain text");
    EXPECT_THROW(kel::kel_hdf5_read_from_groups((dir / "not.h5").string()), h5::Error);
    // Naming a dataset as a group is an error, not a skip.
    EXPECT_THROW(kel::kel_hdf5_read_from_groups(path, {"/entry/title"}), h5::Error);
    // The file was closed after the failure: it can be opened for writing again.
    h5::File again(path, h5::Mode::ReadWrite);
}
