#pragma once
// Reading a dataset back through the HDF5 C API alone, as a reader other than
// our HDF5 layer would (the test links HDF5).
#include <hdf5.h>

#include <string>
#include <vector>

namespace kel_test {

// Every element of the dataset at `path` converted by HDF5 to double, in
// row-major order; empty when the dataset cannot be read.
inline std::vector<double> read_doubles(hid_t file, const std::string& path) {
    std::vector<double> out;
    const hid_t dset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (dset < 0) return out;
    const hid_t space = H5Dget_space(dset);
    out.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    if (H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) out.clear();
    H5Sclose(space);
    H5Dclose(dset);
    return out;
}

}  // namespace kel_test
