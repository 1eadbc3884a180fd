// Files written under watch: the library shrinking its own file is no cut,
// and a create that a full disk refuses fails at once and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>

#include "kel/h5/file.hpp"
#include "kel/h5/written_file.hpp"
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
    char name[32];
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
