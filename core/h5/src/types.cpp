/*
 * Translates between the dtype texts of kel arrays (kind, item size, byte order) and HDF5
 * datatypes, both ways. type_of_dtype parses a dtype and returns a copy of a predefined HDF5 type,
 * or builds the 16-bit float, the boolean enum or a fixed-size text type. dtype_of_type goes back,
 * knowing the half and boolean types only by the exact layout that is_half_type and is_bool_type
 * test, which must match what half_type and bool_type build. dtype_from_name takes short names or
 * any dtype text that type_of_dtype can store.
 */
#include "kel/h5/types.hpp"

#include <cstdint>

#include "kel/ndarray.hpp"

namespace kel::h5 {

Handle type_of_dtype(const std::string& dtype) {
    DType t;
    try {
        t = DType::parse(dtype);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    // Byte order matters only from two bytes up: one-byte integers always map to the LE type.
    const bool le = t.little_endian();
    hid_t base = H5I_INVALID_HID;
    if (t.kind == 'u' || t.kind == 'i') {
        const bool s = t.kind == 'i';
        switch (t.itemsize) {
        case 1: base = s ? H5T_STD_I8LE : H5T_STD_U8LE; break;
        case 2: base = s ? (le ? H5T_STD_I16LE : H5T_STD_I16BE) : (le ? H5T_STD_U16LE : H5T_STD_U16BE); break;
        case 4: base = s ? (le ? H5T_STD_I32LE : H5T_STD_I32BE) : (le ? H5T_STD_U32LE : H5T_STD_U32BE); break;
        case 8: base = s ? (le ? H5T_STD_I64LE : H5T_STD_I64BE) : (le ? H5T_STD_U64LE : H5T_STD_U64BE); break;
        }
    } else if (t.kind == 'f') {
        // Returns early because the 16-bit float is built, not copied from a predefined type.
        if (t.itemsize == 2) return half_type(le);
        if (t.itemsize == 4) base = le ? H5T_IEEE_F32LE : H5T_IEEE_F32BE;
        if (t.itemsize == 8) base = le ? H5T_IEEE_F64LE : H5T_IEEE_F64BE;
    } else if (t.kind == 'b' && t.itemsize == 1) {
        return bool_type();
    } else if (t.kind == 'S') {
        Handle s(H5Tcopy(H5T_C_S1), "copying the text type");
        check_status(H5Tset_size(s, t.itemsize), "sizing a text type");
        return s;
    }
    // Also reached for integer or float sizes outside the switch, such as a 3-byte integer, since
    // base stays invalid.
    if (base == H5I_INVALID_HID) throw Error("dtype " + dtype + " cannot be stored in HDF5");
    return Handle(H5Tcopy(base), "copying the HDF5 type of " + dtype);
}

Handle half_type(bool little_endian) {
    // HDF5 has no predefined 16-bit float: narrow a copy of the 32-bit one to
    // the IEEE binary16 layout (sign bit 15, exponent bits 10-14, mantissa bits 0-9).
    Handle t(H5Tcopy(little_endian ? H5T_IEEE_F32LE : H5T_IEEE_F32BE), "copying the 32-bit float type");
    const std::string what = "making the 16-bit float type";
    // The fields move below bit 16 before the precision drops to 16 bits and the size to 2 bytes;
    // the bias of 15 is 2^(5-1)-1 for a 5-bit exponent.
    check_status(H5Tset_fields(t, 15, 10, 5, 0, 10), what);
    check_status(H5Tset_precision(t, 16), what);
    check_status(H5Tset_size(t, 2), what);
    check_status(H5Tset_ebias(t, 15), what);
    return t;
}

bool is_half_type(hid_t type) {
    if (H5Tget_class(type) != H5T_FLOAT || H5Tget_size(type) != 2) return false;
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) < 0) return false;
    // Any 2-byte float with another layout, such as a different bias, is not half.
    return spos == 15 && epos == 10 && esize == 5 && mpos == 0 && msize == 10 && H5Tget_ebias(type) == 15;
}

std::string dtype_of_type(hid_t type) {
    H5T_class_t cls = H5Tget_class(type);
    std::size_t size = H5Tget_size(type);
    // Every order other than big-endian, including none or mixed, is written as '<'.
    char order = H5Tget_order(type) == H5T_ORDER_BE ? '>' : '<';
    if (cls == H5T_INTEGER) {
        char kind = H5Tget_sign(type) == H5T_SGN_NONE ? 'u' : 'i';
        return DType{order, kind, size}.str();
    }
    // A 2-byte float that is not the IEEE half layout falls through and throws.
    if (cls == H5T_FLOAT && (size == 4 || size == 8 || is_half_type(type))) return DType{order, 'f', size}.str();
    if (is_bool_type(type)) return "|b1";
    throw Error("HDF5 type of class " + std::to_string(static_cast<int>(cls)) + " has no dtype");
}

std::string dtype_from_name(const std::string& name) {
    // Looked up before DType::parse, so these names win. 'int' and 'float' mean 64 bits, and
    // float16 takes the byte-order character of float's dtype.
    static const std::pair<const char*, std::string> names[] = {
        {"uint8", dtype_of<std::uint8_t>()},   {"uint16", dtype_of<std::uint16_t>()},
        {"uint32", dtype_of<std::uint32_t>()}, {"uint64", dtype_of<std::uint64_t>()},
        {"int8", dtype_of<std::int8_t>()},     {"int16", dtype_of<std::int16_t>()},
        {"int32", dtype_of<std::int32_t>()},   {"int64", dtype_of<std::int64_t>()},
        {"int", dtype_of<std::int64_t>()},     {"float16", DType{dtype_of<float>()[0], 'f', 2}.str()},
        {"float32", dtype_of<float>()},
        {"float64", dtype_of<double>()},       {"float", dtype_of<double>()},
        {"double", dtype_of<double>()},        {"bool", "|b1"},
    };
    for (const auto& [n, dtype] : names)
        if (name == n) return dtype;
    try {
        std::string text = DType::parse(name).str();
        // Its result is dropped: it runs only to throw for a parsed dtype with no HDF5 type, and
        // any such throw becomes 'unknown element type'.
        type_of_dtype(text);  // one that HDF5 can store
        return text;
    } catch (const std::exception&) {
        throw Error("unknown element type '" + name + "'");
    }
}

Handle vlen_utf8_type() {
    Handle t(H5Tcopy(H5T_C_S1), "copying the text type");
    check_status(H5Tset_size(t, H5T_VARIABLE), "making a variable-length text type");
    check_status(H5Tset_cset(t, H5T_CSET_UTF8), "making a UTF-8 text type");
    return t;
}

Handle bool_type() {
    Handle t(H5Tenum_create(H5T_NATIVE_INT8), "creating the boolean type");
    std::int8_t no = 0, yes = 1;
    check_status(H5Tenum_insert(t, "FALSE", &no), "creating the boolean type");
    check_status(H5Tenum_insert(t, "TRUE", &yes), "creating the boolean type");
    return t;
}

bool is_bool_type(hid_t type) {
    // Mirrors bool_type: one byte, two members, named FALSE then TRUE in index order.
    if (H5Tget_class(type) != H5T_ENUM || H5Tget_size(type) != 1 || H5Tget_nmembers(type) != 2) return false;
    char* a = H5Tget_member_name(type, 0);
    char* b = H5Tget_member_name(type, 1);
    bool ok = a && b && std::string(a) == "FALSE" && std::string(b) == "TRUE";
    H5free_memory(a);
    H5free_memory(b);
    return ok;
}

}  // namespace kel::h5
