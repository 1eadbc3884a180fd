/*
 * Runs post-processing plug-ins, shared libraries built beside the tests, on scan files made by
 * kel::H5File and checks what they print and write. run() captures stdout around
 * kel::run_postprocess_plugin, and fill_scan builds the pandabox and detector datasets that the
 * channelAdd entry of kel_finisher reads. Results are read back through the still-open file's id.
 * Later tests cover a replaced library being loaded again, entries running in order, the file
 * being asked for only when a plug-in has entries, and libraries that fail to load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel/postprocess.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::NdArray;
using kel::Value;
namespace h5 = kel::h5;
namespace fs = std::filesystem;

namespace {

// Path of lib<name>.so in the build's library folder, e.g. "kel_finisher" gives KEL_LIB_DIR +
// "/libkel_finisher.so".
std::string lib(const std::string& name) { return std::string(KEL_LIB_DIR) + "/lib" + name + ".so"; }

// Runs the plug-in at `path` on `file`, returning what it printed.
std::string run(const std::string& path, kel::H5File& file) {
    testing::internal::CaptureStdout();
    try {
        kel::run_postprocess_plugin(path, [&]() -> kel::H5File& { return file; });
    } catch (...) {
        // The capture is ended before rethrowing, so a later CaptureStdout is not refused by gtest
        // as a second capture.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// A scan file holding the pandabox and the detector data of a fluorescence scan.
void fill_scan(kel::H5File& f, const std::vector<double>& i0, std::vector<std::size_t> frame_shape, std::size_t frames) {
    // Rows of shape (1, 5): the fifth column carries I0, the other four hold 9s.
    auto pandabox = f.create_dataset(kel::loads_json(R"({"datasetname": "/entry/instrument/pandabox", "shape": [0, 1, 5], "dtype": "float64"})"));
    for (double v : i0) pandabox->append(Value(NdArray::from(std::vector<double>{9, 9, 9, 9, v}, {1, 5})));
    // The shape text starts with a count of 0, e.g. frame_shape {3, 2} gives "0, 3, 2".
    std::string shape = "0";
    std::size_t per_frame = 1;
    for (std::size_t d : frame_shape) {
        shape += ", " + std::to_string(d);
        per_frame *= d;
    }
    auto data = f.create_dataset(
        kel::loads_json(R"({"datasetname": "/entry/data/data", "shape": [)" + shape + R"(], "dtype": "uint16"})"));
    for (std::size_t n = 0; n < frames; ++n) {
        std::vector<std::uint16_t> px;
        // Pixel p of frame n holds 100 n + p, p being its flat index within the frame.
        for (std::size_t p = 0; p < per_frame; ++p) px.push_back(static_cast<std::uint16_t>(100 * n + p));
        data->append(Value(NdArray::from(px, frame_shape)));
    }
}

}  // namespace

TEST(ChannelAdd, NormalisesChannelSumsByI0AndMarksFramesWithoutI0) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "xpress.h5").string());
    // 4 frames of 3 channels x 2 bins; pixel (c, b) of frame n holds 100 n + 2 c + b.
    fill_scan(f, {2, 4, 0, 5, 7}, {3, 2}, 4);
    // Five I0 rows against four frames is not an error; only the first four I0 values are used.
    std::string out = run(lib("kel_finisher"), f);
    EXPECT_EQ(out, "channelAdd\nattention: node2 I0 is 0\n");

    NdArray div = h5::read(f.id(), "/entry/data/xpress_sum_div_I0").as_array();
    EXPECT_EQ(div.dtype(), "<f8");
    ASSERT_EQ(div.shape(), (std::vector<std::size_t>{4, 2}));
    const double i0[] = {2, 4, 0, 5};
    for (std::size_t n = 0; n < 4; ++n) {
        for (std::size_t b = 0; b < 2; ++b) {
            // Summing 100 n + 2 c + b over channels c = 0..2 gives 3(100 n + b) + 6; frame 1, bin
            // 0 gives 306, and divided by its I0 of 4, 76.5.
            const double sum = 3.0 * (100 * n + b) + 2 * (0 + 1 + 2);
            // Frame 2 has I0 0: its row is NaN and "node2" is printed.
            if (i0[n] == 0) {
                EXPECT_TRUE(std::isnan(div.real_at(n * 2 + b)));
            } else {
                EXPECT_DOUBLE_EQ(div.real_at(n * 2 + b), sum / i0[n]) << n << "," << b;
            }
        }
    }
    NdArray merge = h5::read(f.id(), "/entry/data/xpress_sum_merge").as_array();
    EXPECT_EQ(merge.dtype(), "<u8");
    ASSERT_EQ(merge.shape(), (std::vector<std::size_t>{2}));
    for (std::size_t b = 0; b < 2; ++b) {
        // Over 4 frames and 3 channels, 100 n adds up to 3 x 600, b to 12 b and 2 c to 24; bin 1
        // gives 1800 + 12 + 24 = 1836.
        EXPECT_EQ(merge.int_at(b), static_cast<std::int64_t>(3 * (100 * (0 + 1 + 2 + 3) + 4 * b) + 4 * 6));
    }
}

TEST(ChannelAdd, TheMergeOfTwoDimensionalFramesIsTransposed) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "xpress.h5").string());
    // 2 frames of 2 channels x 2 x 3.
    fill_scan(f, {1, 1}, {2, 2, 3}, 2);
    EXPECT_EQ(run(lib("kel_finisher"), f), "channelAdd\n");
    NdArray merge = h5::read(f.id(), "/entry/data/xpress_sum_merge").as_array();
    // Frames of 2 channels x 2 x 3 give a merge of shape (3, 2), the two frame axes swapped.
    ASSERT_EQ(merge.shape(), (std::vector<std::size_t>{3, 2}));
    // merge[k][j] = sum over frames n and channels c of 100 n + 6 c + 3 j + k.
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_EQ(merge.int_at(k * 2 + j), static_cast<std::int64_t>(2 * 100 + 2 * 6 + 4 * (3 * j + k))) << k << j;
}

TEST(ChannelAdd, ReportsItsFailureAndWritesNothing) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "xpress.h5").string());
    fill_scan(f, {1, 2}, {3, 2}, 3);  // more detector frames than pandabox frames
    std::string out = run(lib("kel_finisher"), f);
    // rfind from position 0 checks that the output starts with the error line.
    EXPECT_EQ(out.rfind("channelAdd\nchannelAdd error: ", 0), 0u) << out;
    // A failed channelAdd leaves neither output dataset behind.
    EXPECT_FALSE(h5::exists(f.id(), "/entry/data/xpress_sum_div_I0"));
    EXPECT_FALSE(h5::exists(f.id(), "/entry/data/xpress_sum_merge"));

    kel::H5File empty((dir / "empty.h5").string());
    // A file with no datasets ends in the error as well.
    out = run(lib("kel_finisher"), empty);
    EXPECT_EQ(out.rfind("channelAdd\nchannelAdd error: ", 0), 0u) << out;
}

TEST(PostprocessPlugin, IsLoadedAfreshSoAChangedFileTakesEffect) {
    kel_test::TempDir dir;
    fs::create_directories(dir / "tmp");
    kel_test::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());  // put back before `dir` goes
    const fs::path plugin = dir / "plugin.so";
    fs::copy_file(lib("test_postprocess_1"), plugin);
    kel::H5File first((dir / "first.h5").string());
    EXPECT_EQ(run(plugin.string(), first), "init 1\nmarkVersion 1 " + first.path() + "\n");
    // The copy overwrites the library at the same path; "init 2" from the second run shows it was
    // loaded again, not reused.
    fs::copy_file(lib("test_postprocess_2"), plugin, fs::copy_options::overwrite_existing);
    kel::H5File second((dir / "second.h5").string());
    EXPECT_EQ(run(plugin.string(), second), "init 2\nmarkVersion 2 " + second.path() + "\n");
    EXPECT_EQ(h5::read(first.id(), "/entry/pp/version_1"), Value(1));
    EXPECT_EQ(h5::read(second.id(), "/entry/pp/version_2"), Value(2));
    EXPECT_FALSE(h5::exists(second.id(), "/entry/pp/version_1"));
    // Empty means each private copy made under TMPDIR for a run was removed afterwards.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the private copies are gone
}

TEST(PostprocessPlugin, EntriesRunInOrderUntilOneFails) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "scan.h5").string());
    EXPECT_EQ(run(lib("test_postprocess_5"), f), "init 5\nfirst\nsecond\n");
    // The second entry writes 2 only if the file is still open after the first entry.
    EXPECT_EQ(h5::read(f.id(), "/entry/pp/second"), Value(2));
    try {
        run(lib("test_postprocess_3"), f);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The entry's own exception reaches the caller with its message unchanged, and the entry
        // after it never runs.
        EXPECT_STREQ(e.what(), "first entry failed");
    }
    EXPECT_FALSE(h5::exists(f.id(), "/entry/pp/never"));
}

TEST(PostprocessPlugin, WithoutEntriesNoFileIsAskedFor) {
    testing::internal::CaptureStdout();
    // Plug-in 4 has no entries, so the callback, which would throw, is never called.
    kel::run_postprocess_plugin(lib("test_postprocess_4"), []() -> kel::H5File& { throw std::runtime_error("no file"); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "init 4\n");
    // Plug-in 5 has entries, so the callback is called and its exception passes through.
    EXPECT_THROW(kel::run_postprocess_plugin(lib("test_postprocess_5"),
                                             []() -> kel::H5File& { throw std::runtime_error("no file"); }),
                 std::runtime_error);
}

TEST(PostprocessPlugin, MissingOrBrokenFilesFail) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "scan.h5").string());
    // A missing library raises runtime_error; a file that is not a shared object raises one naming
    // the file.
    EXPECT_THROW(run((dir / "missing.so").string(), f), std::runtime_error);
    kel_test::write_file(dir / "text.so", "not a shared object");
    try {
        run((dir / "text.so").string(), f);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("text.so"), std::string::npos) << e.what();
    }
    // Top-level code that throws is a failure of this run, not of the process.
    try {
        run(FAILING_PLUGIN, f);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // FAILING_PLUGIN is a library path given by the build; its failing load is reported in
        // this exact wording.
        EXPECT_EQ(std::string(e.what()), std::string("cannot load post-processing plug-in '") + FAILING_PLUGIN +
                                             "': top-level code of loader_failing failed");
    }
}

TEST(PostprocessPlugin, TheExamplePlugInAddsFrameTotals) {
    kel_test::TempDir dir;
    kel::H5File f((dir / "scan.h5").string());
    fill_scan(f, {1}, {2, 3}, 2);
    std::string out = run(lib("example_postprocess"), f);
    EXPECT_EQ(out, "frameTotal: 2 frames in " + f.path() + "\n");
    NdArray totals = h5::read(f.id(), "/entry/data/frame_total").as_array();
    // Frame 0 of 2 x 3 holds 0..5, totalling 15; frame 1 holds 100..105, totalling 615.
    EXPECT_EQ(totals.to_vector<int>(), (std::vector<int>{15, 615}));
}
