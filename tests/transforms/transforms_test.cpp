/*
 * Checks the frame-reordering and summing transforms on small arrays whose values encode where
 * each pixel came from, so any result can be traced back to its source frame. numbered_frames
 * builds the inputs and frame_order reads the order back out of them. The snake and sum tests call
 * the transforms directly, while the calibration tests run the whole path from an HDF5 scan to two
 * output files inside an InTempDir. Failing cases also check that the inputs are left untouched
 * and that no output file appears.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "kel/h5/file.hpp"
#include "kel/transforms.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

using kel::NdArray;
namespace h5 = kel::h5;

namespace {

// `frames` frames of 2 x 3 pixels; pixel p of frame k holds 100 * k + p.
NdArray numbered_frames(std::size_t frames, std::size_t h = 2, std::size_t w = 3) {
    // Each frame's values stay below the next frame's only while h * w is at most 100, which
    // frame_order relies on; with the default 2 x 3 frame, frame 7 holds 700 to 705.
    std::vector<std::uint16_t> px;
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t p = 0; p < h * w; ++p) px.push_back(static_cast<std::uint16_t>(100 * k + p));
    return NdArray::from(px, {frames, h, w});
}

// The original index of each frame, read from its first pixel.
std::vector<int> frame_order(const NdArray& a) {
    std::vector<int> order;
    // An empty array returns early, since per_frame would otherwise divide by zero.
    if (a.shape()[0] == 0) return order;
    const std::size_t per_frame = a.count() / a.shape()[0];
    // Integer division by 100 drops the in-frame pixel index, so 904 gives frame 9.
    for (std::size_t k = 0; k < a.shape()[0]; ++k) order.push_back(static_cast<int>(a.int_at(k * per_frame) / 100));
    return order;
}

// Runs the rest of the test in a fresh working directory.
class InTempDir {
public:
    // dir_ is declared before old_, so it exists before the body switches the working directory
    // into it.
    InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    // The destructor body runs before the members are destroyed, so the old directory is restored
    // while dir_ still exists.
    ~InTempDir() { std::filesystem::current_path(old_); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    kel_test::TempDir dir_;
    std::filesystem::path old_;
};

}  // namespace

TEST(SnakeTransform, ReversesEveryOddLine) {
    const struct {
        std::size_t frames;
        std::int64_t column;
        std::vector<int> order;
    } cases[] = {
        {10, 5, {0, 1, 2, 3, 4, 9, 8, 7, 6, 5}},
        {20, 5, {0, 1, 2, 3, 4, 9, 8, 7, 6, 5, 10, 11, 12, 13, 14, 19, 18, 17, 16, 15}},
        {5, 5, {0, 1, 2, 3, 4}},
        {8, 4, {0, 1, 2, 3, 7, 6, 5, 4}},
        {6, 1, {0, 1, 2, 3, 4, 5}},
        {0, 5, {}},
    };
    // With 10 frames and column 5 the frames form two lines of five and the second line is
    // reversed. With column 1 every line is one frame long, so nothing moves, and with 0 frames
    // the result is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, column " + std::to_string(c.column));
        NdArray data = numbered_frames(c.frames);
        NdArray out = kel::snake_transform(data, c.column);
        EXPECT_EQ(frame_order(out), c.order);
        EXPECT_EQ(out.shape(), numbered_frames(c.frames).shape());
        EXPECT_EQ(out, data);  // the caller's array holds the new order too
        // Pixels inside a frame keep their places.
        if (c.frames > 5) {
            // Slot 5 starts at pixel 5 * 6; for 10 frames its source is frame 9, so pixel 4 there
            // must read 904. The guard keeps slot 5 inside the array.
            EXPECT_EQ(out.int_at(5 * 6 + 4), 100 * c.order[5] + 4);
        }
    }
    NdArray ten = numbered_frames(10);
    // Without a column argument the 10 frames come out as they do with column 5.
    EXPECT_EQ(frame_order(kel::snake_transform(ten)), (std::vector<int>{0, 1, 2, 3, 4, 9, 8, 7, 6, 5}));
}

TEST(SnakeTransform, RefusesWhatCannotBeRegroupedAndChangesNothing) {
    const struct {
        NdArray data;
        std::int64_t column;
    } cases[] = {
        {numbered_frames(12), 5},
        {numbered_frames(10), 0},
        {numbered_frames(10), -5},
        {NdArray::from(std::vector<std::uint16_t>(10), {10}), 5},
        {NdArray::from(std::vector<std::uint16_t>(10), {5, 2}), 5},
    };
    // The refused cases are 12 frames that do not fill whole lines of 5, a column count of zero or
    // below, and arrays with one or two axes.
    for (const auto& c : cases) {
        // Each case works on its own copy, so after a throw it can be compared against the
        // original in c.data.
        NdArray data = c.data;
        EXPECT_ANY_THROW(kel::snake_transform(data, c.column));
        EXPECT_EQ(data, c.data);
        // Comparing buffer addresses as well as contents checks that the refused call left the
        // array's storage in place.
        EXPECT_EQ(data.buffer().data(), c.data.buffer().data());
    }
}

TEST(WriteH5File, WritesTheRawBytesOnly) {
    kel_test::TempDir dir;
    const auto path = dir / "raw.h5";
    kel_test::write_file(path, "much longer content that gets truncated");
    kel::write_h5_file(path.string(), NdArray(">u2", {3}, kel::Buffer::copy_of(std::string("\x00\x01\x00\x02\xff\xfe", 6))));
    // The earlier, longer content must be gone, and only the six data bytes remain, with no HDF5
    // framing around them.
    EXPECT_EQ(kel_test::read_file(path), std::string("\x00\x01\x00\x02\xff\xfe", 6));
    // A missing parent folder surfaces as std::runtime_error.
    EXPECT_THROW(kel::write_h5_file((dir / "no/such/raw.h5").string(), numbered_frames(1)), std::runtime_error);
}

TEST(SumAxis, SumsKeepTheSummedType) {
    const struct {
        NdArray a;
        std::string dtype;
        std::vector<double> sums;
    } cases[] = {
        {NdArray::from(std::vector<std::uint8_t>{200, 200, 100, 1}, {2, 2}), "<u8", {300, 201}},
        {NdArray::from(std::vector<std::int16_t>{-5, 3, 2, -7}, {2, 2}), "<i8", {-3, -4}},
        {NdArray::from(std::vector<float>{0.5, 1.0, 0.25, 2.0}, {2, 2}), "<f4", {0.75, 3.0}},
        {NdArray::from(std::vector<double>{0.5, 1.0, 0.25, 2.0}, {2, 2}), "<f8", {0.75, 3.0}},
        {NdArray("|b1", {2, 2}, kel::Buffer::copy_of(std::string("\x01\x01\x00\x01", 4))), "<i8", {1, 2}},
        {NdArray(">i4", {2, 1}, kel::Buffer::copy_of(std::string("\0\0\0\x07\xff\xff\xff\xfe", 8))), "<i8", {5}},
    };
    // Integer inputs widen to 64 bits: unsigned to <u8, and signed or boolean to <i8. So 200 + 100
    // = 300 fits even though it exceeds a byte, while floating inputs keep their own width. The
    // big-endian case must still sum to 5, so byte order is handled before adding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.dtype());
        NdArray s = kel::sum_axis(c.a, 0);
        EXPECT_EQ(s.dtype(), c.dtype);
        EXPECT_EQ(s.to_vector<double>(), c.sums);
    }
    // Along a middle axis: 2 x 3 x 2, summed over the 3.
    std::vector<std::int32_t> v(12);
    // Element (i, j, k) holds 6 * i + 2 * j + k. Summing over j removes the middle axis, so
    // position (0, 1) gets 1 + 3 + 5.
    for (int i = 0; i < 12; ++i) v[i] = i;
    NdArray mid = kel::sum_axis(NdArray::from(v, {2, 3, 2}), 1);
    EXPECT_EQ(mid.shape(), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(mid.to_vector<int>(), (std::vector<int>{0 + 2 + 4, 1 + 3 + 5, 6 + 8 + 10, 7 + 9 + 11}));
    // mid has only two axes, so axis 2 is out of range and raises TypeError.
    EXPECT_THROW(kel::sum_axis(mid, 2), kel::TypeError);
}

TEST(Calibration, WritesReorderedFramesAndPerFrameColumnSums) {
    InTempDir here;
    // 10 frames of 4 x 6; pixel (r, c) of frame k holds 1000 * k + 10 * r + c.
    std::vector<std::uint16_t> px;
    // Frame, row and column can all be recovered from each value, so one number tells where it
    // came from.
    for (int k = 0; k < 10; ++k)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 6; ++c) px.push_back(static_cast<std::uint16_t>(1000 * k + 10 * r + c));
    {
        h5::File in((here / "scan.h5").string(), h5::Mode::Create);
        h5::write_array(in.id(), "/entry/data/data", NdArray::from(px, {10, 4, 6}));
    }
    // calibration takes only the input path. Both outputs are looked for in the temporary folder,
    // which is also the working directory.
    kel::calibration((here / "scan.h5").string());

    const std::vector<int> order{0, 1, 2, 3, 4, 9, 8, 7, 6, 5};
    std::string raw = kel_test::read_file(here / "snake_transform.h5");
    // Ten frames of 24 two-byte pixels make 480 bytes, with no header around them.
    ASSERT_EQ(raw.size(), 10u * 4 * 6 * 2);
    NdArray dumped("<u2", {10, 4, 6}, kel::Buffer::copy_of(raw));
    // Frame k begins at pixel 24 * k, and its first pixel is 1000 times its source frame.
    for (int k = 0; k < 10; ++k) EXPECT_EQ(dumped.int_at(static_cast<std::size_t>(k) * 24), 1000 * order[k]) << k;

    h5::File out((here / "calibration.h5").string(), h5::Mode::ReadOnly);
    NdArray sums = h5::read(out.id(), "/entry/data/data").as_array();
    EXPECT_EQ(sums.dtype(), "<u8");
    // There is one sum per frame and column: the 4 rows of each frame are added, giving 10 x 6
    // unsigned 64-bit values.
    ASSERT_EQ(sums.shape(), (std::vector<std::size_t>{10, 6}));
    // For slot 5, which holds frame 9, column 2 gives 4 * 9002 + 60 = 36068.
    for (int k = 0; k < 10; ++k) {
        for (int c = 0; c < 6; ++c) {
            // Four rows: 4 * (1000 * k + c) + 10 * (0 + 1 + 2 + 3).
            EXPECT_EQ(sums.int_at(static_cast<std::size_t>(k * 6 + c)), 4 * (1000 * order[k] + c) + 60) << k << "," << c;
        }
    }
    // The file is closed before h5dump reads it in a separate process, which must exit with 0
    // within 30 seconds.
    out.close();
    kel_test::ChildProcess dump("/usr/bin/h5dump", {(here / "calibration.h5").string()});
    EXPECT_EQ(dump.wait(std::chrono::seconds(30)), 0) << dump.err();
}

TEST(Calibration, AFrameCountOffTheGridWritesNothing) {
    InTempDir here;
    {
        h5::File in((here / "scan.h5").string(), h5::Mode::Create);
        h5::write_array(in.id(), "/entry/data/data", numbered_frames(12));
    }
    // 12 frames do not split into lines of 5, and a missing input also fails. The absence checks
    // below show that neither failure leaves a partial output.
    EXPECT_ANY_THROW(kel::calibration((here / "scan.h5").string()));
    EXPECT_ANY_THROW(kel::calibration((here / "missing.h5").string()));
    EXPECT_FALSE(std::filesystem::exists(here / "snake_transform.h5"));
    EXPECT_FALSE(std::filesystem::exists(here / "calibration.h5"));
}
