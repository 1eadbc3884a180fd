// How a reader turns the settings' file entries and the sweep's paths and
// count into the followed files, and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kel/fx/tail_reader.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Value;

namespace {

// One HOME for the process (the settings path is fixed at its first use).
const kel_test::TempDir& home() {
    static kel_test::TempDir dir;
    // The lambda runs only once per process, so the `.kel` directory is created and HOME is
    // overwritten before the first settings file is written, and later calls reuse the same
    // directory.
    static bool set = [] {
        std::filesystem::create_directories(dir / ".kel");
        return ::setenv("HOME", dir.str().c_str(), 1) == 0;
    }();
    // This is checked on every call, so each test that writes settings reports the failure if
    // `setenv` did not succeed.
    EXPECT_TRUE(set);
    return dir;
}

// Rewrites the whole settings file on each call. The given entries are indented four spaces, so
// they nest under `detector.scan` beside `count` and `batch`.
void settings(const std::string& files_yaml) {
    kel_test::write_file(home() / ".kel" / "kel_settings.yaml",
                         "gui:\n  ip: 127.0.0.1\n  port: 1\ndetector:\n  ip: 127.0.0.1\n  port: 2\n  scan:\n"
                         "    count: 7\n    batch: 3\n" + files_yaml);
}

const char* kTwo =
    "    files:\n"
    "      - {datasetname: /entry/data, shape: [10, 2, 3], dtype: '<u4'}\n"
    "      - {datasetname: /fx/spectrum, shape: [10, 4], dtype: int32}\n";

// Each case holds the reader's constructor arguments and the file list it should build.
struct FilelistCase {
    const char* name;
    const char* files_yaml;
    // These are Values, so a case can pass `nullptr` for an absent path or a string where an
    // integer is needed.
    Value path1, path2, count;
    std::int64_t batch;
    Value filelist;  // null: the reader is refused
};
// Lets gtest print a failing case by its name.
void PrintTo(const FilelistCase& c, std::ostream* os) { *os << c.name; }


class Filelist : public ::testing::TestWithParam<FilelistCase> {};

}  // namespace

TEST_P(Filelist, FromSettingsPathsAndCount) {
    const FilelistCase& p = GetParam();
    settings(p.files_yaml);
    auto flag = std::make_shared<kel::swmr::ThreadStopFlag>();
    // Refused cases only check that construction throws `std::invalid_argument`.
    if (p.filelist.is_null()) {
        EXPECT_THROW(kel::fx::TailReader(p.path1, p.path2, p.count, p.batch, flag, 1), std::invalid_argument);
        return;
    }
    kel::fx::TailReader reader(p.path1, p.path2, p.count, p.batch, flag, 1);
    EXPECT_EQ(reader.filelist, p.filelist);
    EXPECT_EQ(reader.batch, p.batch);
    // Construction alone must not start the reader.
    EXPECT_FALSE(reader.is_alive()) << "nothing runs before start";
}

// In two_files, each entry becomes [path, datasetname, rank, shape, dtype]: the shape [10, 2, 3]
// becomes [25, 2, 3] with count 25 and rank 3, and the two entries take path1 and path2 in order.
// Three entries, a missing dtype, an empty shape, files that are not a list, a string count, a
// null path1 and batch 0 are each refused.
INSTANTIATE_TEST_SUITE_P(
    Reader, Filelist,
    ::testing::Values(
        FilelistCase{"two_files", kTwo, "/d/a.h5", "/d/b.h5", 25, 10,
                     List{List{"/d/a.h5", "/entry/data", 3, List{25, 2, 3}, "<u4"},
                          List{"/d/b.h5", "/fx/spectrum", 2, List{25, 4}, "int32"}}},
        FilelistCase{"one_file_uses_the_first_path",
                     "    files:\n      - {datasetname: /d, shape: [100, 4096], dtype: '<u2'}\n", "/d/a.h5",
                     nullptr, 250, 1, List{List{"/d/a.h5", "/d", 2, List{250, 4096}, "<u2"}}},
        FilelistCase{"three_files",
                     "    files:\n      - {datasetname: /a, shape: [1], dtype: '<u2'}\n"
                     "      - {datasetname: /b, shape: [1], dtype: '<u2'}\n"
                     "      - {datasetname: /c, shape: [1], dtype: '<u2'}\n",
                     "/a.h5", "/b.h5", 5, 1, nullptr},
        FilelistCase{"no_dtype", "    files:\n      - {datasetname: /a, shape: [1, 2]}\n", "/a.h5", "/b.h5", 5, 1,
                     nullptr},
        FilelistCase{"empty_shape", "    files:\n      - {datasetname: /a, shape: [], dtype: '<u2'}\n", "/a.h5",
                     "/b.h5", 5, 1, nullptr},
        FilelistCase{"files_not_a_list", "    files: {datasetname: /a}\n", "/a.h5", "/b.h5", 5, 1, nullptr},
        FilelistCase{"count_not_an_integer", kTwo, "/a.h5", "/b.h5", "25", 1, nullptr},
        FilelistCase{"path_absent", kTwo, nullptr, "/b.h5", 5, 1, nullptr},
        FilelistCase{"batch_zero", kTwo, "/a.h5", "/b.h5", 5, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });
