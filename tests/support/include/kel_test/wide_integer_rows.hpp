#pragma once
// Integers at and beyond the edges of int64 sent to a dataset of each element
// type: the rows every HDF5 writer's table test runs, and reading a dataset
// back exactly through the HDF5 C API (each element in the dataset's own type).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel_test {

struct WideIntegerRow {
    const char* name;
    const char* dtype;      // the dataset's configured type; nullptr: typed by the first value
    kel::Value sent;
    kel::Value read_back;   // the element stored: the value, or the dataset's fill value when refused
    bool refused;
};

inline const std::vector<WideIntegerRow>& wide_integer_rows() {
    using kel::Value;
    static const Value two_63(std::uint64_t{1} << 63), max_u64(std::numeric_limits<std::uint64_t>::max());
    static const Value below_i64(kel::WideInt(true, std::uint64_t{1} << 63));  // -2**63-1
    static const Value bignum(kel::Tagged(2, kel::Bytes(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9))));
    static const Value nan(std::numeric_limits<double>::quiet_NaN());
    static const Value i64_fill(std::numeric_limits<std::int64_t>::min());
    static const std::vector<WideIntegerRow> rows = {
        {"2**63 into uint64", "uint64", two_63, two_63, false},
        {"2**64-1 into uint64", "uint64", max_u64, max_u64, false},
        {"int64 max into uint64", "uint64", Value(std::numeric_limits<std::int64_t>::max()),
         Value(std::numeric_limits<std::int64_t>::max()), false},
        {"2**63 into int64", "int64", two_63, i64_fill, true},
        {"2**64-1 into int64", "int64", max_u64, i64_fill, true},
        {"2**63 into float64", "float64", two_63, Value(9223372036854775808.0), false},
        {"2**64-1 into float64", "float64", max_u64, nan, true},
        {"-2**63-1 into int64", "int64", below_i64, i64_fill, true},
        {"-2**63-1 into float64", "float64", below_i64, nan, true},
        {"bignum into uint64", "uint64", bignum, max_u64, true},
        {"2**64-1 first, no dtype", nullptr, max_u64, max_u64, false},
    };
    return rows;
}

// Every element of the dataset at `path`, read in its own type: unsigned
// integers as uint64, signed ones as int64, floats as double (so 2**64-1 and
// the fill values read back exactly); empty when it cannot be read.
inline std::vector<kel::Value> read_exact(hid_t file, const std::string& path) {
    std::vector<kel::Value> out;
    const hid_t dset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (dset < 0) return out;
    const hid_t type = H5Dget_type(dset), space = H5Dget_space(dset);
    const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space));
    auto read = [&](hid_t memtype, auto& values) {
        values.resize(n);
        if (H5Dread(dset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) values.clear();
        for (const auto& v : values) out.emplace_back(v);
    };
    if (H5Tget_class(type) == H5T_FLOAT) {
        std::vector<double> values;
        read(H5T_NATIVE_DOUBLE, values);
    } else if (H5Tget_class(type) == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_NONE) {
        std::vector<unsigned long long> values;
        read(H5T_NATIVE_ULLONG, values);
    } else if (H5Tget_class(type) == H5T_INTEGER) {
        std::vector<long long> values;
        read(H5T_NATIVE_LLONG, values);
    }
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(dset);
    return out;
}

// Every row (only those with a configured type when `configured_only`) reads
// back from the file at `path`, in a dataset named after the row, as the table says.
inline void expect_rows_read_back(const std::string& path, bool configured_only) {
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (const WideIntegerRow& row : wide_integer_rows()) {
        if (configured_only && !row.dtype) continue;
        SCOPED_TRACE(row.name);
        const std::vector<kel::Value> got = read_exact(file, row.name);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(kel::repr(got[0]), kel::repr(row.read_back));  // NaN reads "NaN"
    }
    H5Fclose(file);
}

}  // namespace kel_test
