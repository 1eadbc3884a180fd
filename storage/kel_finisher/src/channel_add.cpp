// channelAdd: sums every frame of a multi-channel fluorescence detector over
// its channels, divides each frame's sums by the frame's I0 from the pandabox
// dataset, and writes the normalised sums and the sum over all frames back
// into the scan file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/array_sum.hpp"
#include "kel/postprocess.hpp"

namespace {

// The array with its axes in reverse order.
kel::NdArray reverse_axes(const kel::NdArray& a) {
    const std::size_t nd = a.ndim();
    // Arrays of zero or one axis are their own reversal.
    if (nd < 2) return a;
    const std::size_t item = a.itemsize();
    std::vector<std::size_t> shape(a.shape().rbegin(), a.shape().rend());
    std::vector<std::size_t> stride(nd, 1);  // row-major strides of the source
    // Row-major strides of the source: shape {2, 3, 4} gives strides {12, 4, 1}.
    for (std::size_t k = nd - 1; k-- > 0;) stride[k] = stride[k + 1] * a.shape()[k + 1];
    std::string out(a.nbytes(), '\0');
    std::vector<std::size_t> idx(nd, 0);  // index into the result
    for (std::size_t i = 0; i < a.count(); ++i) {
        std::size_t src = 0;
        // Result axis k is source axis nd-1-k, so the result index is applied against the reversed
        // strides.
        for (std::size_t k = 0; k < nd; ++k) src += idx[k] * stride[nd - 1 - k];
        std::memcpy(out.data() + i * item, a.data() + src * item, item);
        // Odometer step of the result index, with the last axis fastest, which matches the output
        // order i.
        for (std::size_t k = nd; k-- > 0;) {
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
        }
    }
    return kel::NdArray(a.dtype(), shape, kel::Buffer::adopt(std::move(out)));
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

void channelAdd(kel::H5File& f) {
    say("channelAdd");
    try {
        const kel::NdArray pandabox = f.dset("/entry/instrument/pandabox").read().as_array();
        // I0 is element [n, 0, 4] of each frame, so axis 1 needs at least one entry and axis 2 at
        // least five.
        if (pandabox.ndim() != 3 || pandabox.shape()[1] < 1 || pandabox.shape()[2] < 5) {
            throw std::runtime_error("pandabox data has no element [n, 0, 4]");
        }
        std::vector<double> I0;
        const std::size_t per_frame = pandabox.shape()[1] * pandabox.shape()[2];
        // Flat index n*per_frame+4: with shape {N, 2, 6}, the I0 of frame 3 sits at 3*12+4 = 40.
        for (std::size_t n = 0; n < pandabox.shape()[0]; ++n) I0.push_back(pandabox.real_at(n * per_frame + 4));

        const kel::NdArray xpress = f.dset("/entry/data/data").read().as_array();
        if (xpress.ndim() < 2) throw std::runtime_error("detector data needs a channel axis");
        const kel::NdArray xpress_sum = kel::sum_axis(xpress, 1);

        const std::size_t frames = xpress_sum.shape()[0];
        // frame_size is the element count of one summed frame; with no frames it is zero, so
        // nothing is divided by zero.
        const std::size_t frame_size = frames ? xpress_sum.count() / frames : 0;
        std::vector<double> div(xpress_sum.count(), 0.0);
        for (std::size_t i = 0; i < frames; ++i) {
            if (i >= I0.size()) {
                throw std::runtime_error("no I0 value for frame " + std::to_string(i) + ": the pandabox holds " +
                                         std::to_string(I0.size()) + " frames");
            }
            for (std::size_t p = 0; p < frame_size; ++p) {
                // A zero I0 gives NaN for every point of that frame instead of an infinity, and is
                // reported below.
                div[i * frame_size + p] = I0[i] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                                     : xpress_sum.real_at(i * frame_size + p) / I0[i];
            }
            if (I0[i] == 0) say("attention: node" + std::to_string(i) + " I0 is 0");
        }
        const kel::NdArray xpress_sum_div_I0 = kel::NdArray::from(div, xpress_sum.shape());
        // Sums over all frames, then reverses the order of the remaining axes.
        const kel::NdArray xpress_sum_merge = reverse_axes(kel::sum_axis(xpress_sum, 0));

        f.create_dataset_numpy("/entry/data/xpress_sum_div_I0", xpress_sum_div_I0);
        f.create_dataset_numpy("/entry/data/xpress_sum_merge", xpress_sum_merge);
    } catch (const std::exception& e) {
        say(std::string("channelAdd error: ") + e.what());
    }
}

// Exports this one entry for the post-processing loader.
KEL_POSTPROCESS_ENTRIES({"channelAdd", channelAdd});
