#pragma once
// Reading a dataset back through the HDF5 C API alone, as a reader other than
// our HDF5 layer would (the test links HDF5).
#include <hdf5.h>

#include <cstddef>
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

// Equal, or both NaN: numbers read back against the numbers expected.
inline bool same_number(double a, double b) { return a == b || (a != a && b != b); }

// The float layout of a dataset's element type, as readers such as h5py see it
// (a 16-bit IEEE float is size 2, precision 16, sign bit 15, exponent bits
// 10-14 with bias 15, mantissa bits 0-9); all zero when it is no float type.
struct FloatLayout {
    std::size_t size = 0, precision = 0, sign_pos = 0, exp_pos = 0, exp_size = 0, mant_pos = 0, mant_size = 0, ebias = 0;
    bool little_endian = false;
    friend bool operator==(const FloatLayout&, const FloatLayout&) = default;
};

inline FloatLayout float_layout(hid_t file, const std::string& path) {
    FloatLayout out;
    const hid_t dset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (dset < 0) return out;
    const hid_t type = H5Dget_type(dset);
    if (H5Tget_class(type) == H5T_FLOAT) {
        out.size = H5Tget_size(type);
        out.precision = H5Tget_precision(type);
        H5Tget_fields(type, &out.sign_pos, &out.exp_pos, &out.exp_size, &out.mant_pos, &out.mant_size);
        out.ebias = H5Tget_ebias(type);
        out.little_endian = H5Tget_order(type) == H5T_ORDER_LE;
    }
    H5Tclose(type);
    H5Dclose(dset);
    return out;
}

// The layout of numpy's float16 in the given byte order.
inline FloatLayout half_layout(bool little_endian = true) { return {2, 16, 15, 10, 5, 0, 10, 15, little_endian}; }

// What read_texts gives for an element that holds no text at all (a null
// pointer, which h5py reads as None and h5dump shows as NULL).
inline const std::string kNullText = "<NULL>";

// The texts of a dataset of variable-length texts, in row-major order, each
// as long as HDF5 holds it (kNullText for none); empty when the dataset cannot be read.
inline std::vector<std::string> read_texts(hid_t file, const std::string& path) {
    std::vector<std::string> out;
    const hid_t dset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (dset < 0) return out;
    const hid_t space = H5Dget_space(dset);
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    std::vector<char*> texts(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)), nullptr);
    if (H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()) >= 0) {
        for (char* t : texts) out.emplace_back(t ? t : kNullText);
        H5Dvlen_reclaim(type, space, H5P_DEFAULT, texts.data());
    }
    H5Tclose(type);
    H5Sclose(space);
    H5Dclose(dset);
    return out;
}

}  // namespace kel_test
