// Files written under watch: the library shrinking its own file is no cut,
// a file cut and written past again is never closed as whole, and a create
// that a full disk refuses fails at once and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <functional>

#include "kel/h5/file.hpp"
#include "kel/h5/value_form.hpp"
#include "kel/h5/written_file.hpp"
#include "kel_test/cut_file.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/small_disk.hpp"
#include "kel_test/tempdir.hpp"

using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;
namespace fs = std::filesystem;

namespace {

struct PartsCase {
    const char* name;
    std::size_t part_rows;       // rows per part, as a split dataset writes them
    std::size_t chunk_rows;      // deeper than a part: the library frees the rest of a part's last chunk
    std::vector<std::size_t> row_shape;
    std::size_t rows;
};

std::string part_path(std::size_t part) {
    char name[48];
    std::snprintf(name, sizeof name, "/entry/data/img_%06zu", part);
    return name;
}

}  // namespace

// Parts whose chunks are deeper than the part make the library give space at
// the file's end back and cut the file to its end of allocation at a flush:
// the file is never taken for one cut under the writer.
TEST(WrittenFile, TheLibraryShrinkingItsOwnFileIsNoCut) {
    const std::vector<PartsCase> cases = {
        {"16-row parts of 64x64 frames in 1 MiB chunks", 16, 128, {64, 64}, 200},
        {"3-row parts of 4x5 frames in 1024-row chunks", 3, 1024, {4, 5}, 60},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::TempDir dir;
        const std::string path = (dir / "parts.h5").string();
        std::size_t count = 1;
        for (std::size_t d : c.row_shape) count *= d;
        {
            h5::WrittenFile file(path);
            std::optional<h5::Appendable> part;
            for (std::size_t i = 0; i < c.rows; ++i) {
                file.write("append", [&] {
                    if (i % c.part_rows == 0) {
                        if (part) part->close();
                        part = h5::Appendable::create(file.id(), part_path(i / c.part_rows + 1), "<u2", c.row_shape,
                                                      c.chunk_rows);
                    }
                    file.appended();
                    part->append(Value(NdArray::from(std::vector<std::uint16_t>(count, static_cast<std::uint16_t>(i)),
                                                     c.row_shape)));
                });
                ASSERT_NO_THROW(file.flush()) << "row " << i;
            }
            EXPECT_FALSE(file.stopped());
            EXPECT_EQ(file.kept(), c.rows);
            file.close({}, [&] { part->close(); });
        }
        h5::File back(path, h5::Mode::ReadOnly);
        for (std::size_t i = 0; i < c.rows; ++i) {
            const auto values = h5::read(back.id(), part_path(i / c.part_rows + 1)).as_array().to_vector<std::uint16_t>();
            ASSERT_EQ(values.at((i % c.part_rows) * count), i) << "row " << i;
        }
    }
}

namespace {

constexpr std::size_t kFrameRows = kel_test::kCutFrameRows, kFrameColumns = kel_test::kCutFrameColumns;

Value frame(std::size_t i) { return kel_test::cut_frame(static_cast<int>(i)); }

struct CutCase {
    const char* name;
    std::function<std::uintmax_t(std::uintmax_t size)> cut_to;  // from the file's size at the cut
};

// The system's temporary folder, and tmpfs (which tells holes its own way)
// where the machine has it at /dev/shm.
std::vector<std::string> temp_folders() {
    std::vector<std::string> folders{fs::temp_directory_path().string()};
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && fs::temp_directory_path() != "/dev/shm") folders.push_back("/dev/shm");
    return folders;
}

}  // namespace

// A file cut between the look before a write and the write, so that the
// library writes past the longest size seen before the next look: no look
// during the scan can tell, and the close does. Frames, a text and a number
// per row are written, the cut comes after a few rows, and more rows follow.
TEST(WrittenFile, AFileCutAndWrittenPastAgainIsNeverClosedAsWhole) {
    const std::vector<CutCase> cases = {
        {"cut to 0 bytes", [](std::uintmax_t) { return 0; }},
        {"cut to 4096 bytes", [](std::uintmax_t) { return 4096; }},
        {"cut to half its size", [](std::uintmax_t size) { return size / 2; }},
        {"the last frame cut away", [](std::uintmax_t size) { return size - kFrameRows * kFrameColumns; }},
    };
    constexpr std::size_t kRows = 6, kCutBefore = 4;
    for (const std::string& folder : temp_folders()) {
        for (const CutCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + folder);
            kel_test::ScopedEnv tmpdir("TMPDIR", folder);
            kel_test::TempDir dir;
            const std::string path = (dir / "cut.h5").string();
            h5::WrittenFile file(path);
            std::optional<h5::Appendable> frames, labels, counts;
            file.write("create", [&] {
                frames = h5::Appendable::create(file.id(), "/entry/data/frame", "<u2", {kFrameRows, kFrameColumns}, 1);
                labels = h5::Appendable::create_text(file.id(), "/entry/data/label");
                counts = h5::Appendable::create(file.id(), "/entry/data/count", "<i8", {}, 0);
            });
            for (std::size_t i = 0; i < kRows; ++i) {
                file.write("append", [&] {
                    if (i == kCutBefore) fs::resize_file(path, c.cut_to(fs::file_size(path)));
                    file.appended();
                    frames->append(frame(i));
                    labels->append(Value("row " + std::to_string(i)));
                    counts->append(Value(static_cast<std::int64_t>(i)));
                });
                ASSERT_NO_THROW(file.flush()) << "the flush after row " << i << " cannot tell the cut";
            }
            try {
                file.close({"/entry/data/frame", "/entry/data/label", "/entry/data/count"}, [&] {
                    frames->close();
                    labels->close();
                    counts->close();
                });
                ADD_FAILURE() << "closed as whole";
            } catch (const h5::Stopped& e) {
                const std::string told = e.what();
                EXPECT_TRUE(told.starts_with("'" + path + "': the file does not read back whole after its close (")) << told;
                EXPECT_TRUE(told.ends_with("; what the 6 appends wrote there is not kept")) << told;
            }
            EXPECT_FALSE(file.is_open());
        }
    }
}

// Files that nothing touched read back whole at their close: frames, texts
// and numbers, empty datasets and start values, on every kind of temporary folder.
TEST(WrittenFile, AFileNothingTouchedClosesWhole) {
    for (const std::string& folder : temp_folders()) {
        SCOPED_TRACE(folder);
        kel_test::ScopedEnv tmpdir("TMPDIR", folder);
        kel_test::TempDir dir;
        const std::string path = (dir / "whole.h5").string();
        h5::WrittenFile file(path);
        std::optional<h5::Appendable> frames, labels, empty;
        file.write("create", [&] {
            frames = h5::Appendable::create(file.id(), "/entry/data/frame", "<u2", {kFrameRows, kFrameColumns}, 1);
            labels = h5::Appendable::create_text(file.id(), "/entry/data/label");
            empty = h5::Appendable::create(file.id(), "/entry/data/empty", "<f8", {}, 0);
            h5::write_value(file.id(), "/entry/start/name", Value("a start value"));
            h5::write_array(file.id(), "/entry/start/table",
                            NdArray::from(std::vector<double>(100000, 1.5), {100000}));
        });
        for (std::size_t i = 0; i < 5; ++i) {
            file.write("append", [&] {
                file.appended();
                frames->append(frame(i));
                labels->append(Value("row " + std::to_string(i)));
            });
            file.flush();
        }
        EXPECT_NO_THROW(file.close({"/entry/data/frame", "/entry/data/label", "/entry/data/empty"}, [&] {
            frames->close();
            labels->close();
            empty->close();
        }));
        h5::File back(path, h5::Mode::ReadOnly);
        EXPECT_EQ(h5::shape_of(back.id(), "/entry/data/frame"), (std::vector<std::size_t>{5, kFrameRows, kFrameColumns}));
    }
}

// A read back that runs out of its time gives up: the file is closed, and
// readable, but not said to be whole. A file closed unread (a scan that gets
// no answer) is closed the same way, nothing said of it.
TEST(WrittenFile, AReadBackThatRunsOutOfTimeLeavesTheFileClosedButNotKnownWhole) {
    struct Case {
        const char* name;
        std::function<void(h5::WrittenFile&, const std::function<void()>&)> close;
        std::string failure;  // what the close throws; empty: nothing
    };
    const std::vector<Case> table = {
        {"read back until a time already past",
         [](h5::WrittenFile& f, const std::function<void()>& objects) {
             f.close({"/entry/data/frame"}, objects, h5::WrittenFile::Clock::now());
         },
         "is not known to be whole: its read back after the close was cut short by its deadline"},
        {"closed unread", [](h5::WrittenFile& f, const std::function<void()>& objects) { f.close_unread(objects); }, ""},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        kel_test::TempDir dir;
        const std::string path = (dir / "scan.h5").string();
        h5::WrittenFile file(path);
        std::optional<h5::Appendable> frames;
        file.write("create", [&] { frames = h5::Appendable::create(file.id(), "/entry/data/frame", "<u2", {kFrameRows, kFrameColumns}, 1); });
        for (std::size_t i = 0; i < 3; ++i) {
            file.write("append", [&] {
                file.appended();
                frames->append(frame(i));
            });
            file.flush();
        }
        EXPECT_GT(file.close_cost(), h5::WrittenFile::Clock::duration::zero()) << "the close is reckoned";
        const auto objects = [&] { frames->close(); };
        if (c.failure.empty()) {
            EXPECT_NO_THROW(c.close(file, objects));
        } else {
            try {
                c.close(file, objects);
                ADD_FAILURE() << "the close said nothing";
            } catch (const h5::Stopped& e) {
                ADD_FAILURE() << "told as cut: " << e.what();
            } catch (const h5::Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(file.is_open());
        h5::File back(path, h5::Mode::ReadOnly);
        EXPECT_EQ(h5::shape_of(back.id(), "/entry/data/frame"), (std::vector<std::size_t>{3, kFrameRows, kFrameColumns}));
    }
}

// A full disk refuses the create: the writer hears why at once, naming the
// name it asked for, and no file is left behind (no search through
// name_1.h5, name_2.h5, ... for a name that could be created).
TEST(WrittenFile, ACreateAFullDiskRefusesFailsAtOnceAndLeavesNoFile) {
    if (!kel_test::SmallDisk::available()) GTEST_SKIP() << kel_test::kSmallDiskSkip;
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the name is taken" : "the name is free");
        kel_test::SmallDisk disk(1);
        const std::string path = disk.str() + "/s1.h5";
        if (taken) std::fclose(std::fopen(path.c_str(), "w"));
        disk.fill();
        const std::string tried = taken ? disk.str() + "/s1_1.h5" : path;
        try {
            h5::WrittenFile file(path);
            ADD_FAILURE() << "created " << file.path();
        } catch (const h5::IoError& e) {
            EXPECT_EQ(e.reason, "No space left on device");
            EXPECT_TRUE(std::string(e.what()).starts_with("cannot create HDF5 file '" + tried + "'")) << e.what();
            if (taken) {
                EXPECT_NE(std::string(e.what()).find("the first free name for '" + path + "'"), std::string::npos) << e.what();
            }
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(disk.str())) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected = taken ? std::vector<std::string>{"filler", "s1.h5"} : std::vector<std::string>{"filler"};
        EXPECT_EQ(left, expected);
    }
}
