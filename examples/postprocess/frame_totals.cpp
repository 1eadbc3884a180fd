// Example post-processing plug-in. Configure it as
//     storage: {files: {file1: {postprocess_codepath: <build>/lib/libexample_postprocess.so, ...}}}
// and at every close of a scan it adds "/entry/data/frame_total", the sum of
// every frame of "/entry/data/data", to the scan's first file.
#include <cstdio>

#include "kel/array_sum.hpp"
#include "kel/postprocess.hpp"

void frameTotal(kel::H5File& f) {
    kel::NdArray totals = f.dset("/entry/data/data").read().as_array();
    while (totals.ndim() > 1) totals = kel::sum_axis(totals, 1);
    f.create_dataset_numpy("/entry/data/frame_total", totals);
    std::printf("frameTotal: %zu frames in %s\n", totals.count(), f.path().c_str());
    std::fflush(stdout);
}

KEL_POSTPROCESS_ENTRIES({"frameTotal", frameTotal});
