/*
 * Translates values into dataset entries and layouts. layout_of_description reads the configured
 * dtype and shape, either of which may be absent. row_of turns a received value into an entry, and
 * layout_of_row reads the dtype and shape that entry fixes, so the kinds each accepts must stay in
 * step. json_text_of gives the text fallback for lists with no array form. part_name names the
 * parts of a split dataset.
 */
#include "rows.hpp"

#include <cstdio>

#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/handle.hpp"
#include "kel/h5/types.hpp"
#include "kel/h5/value_form.hpp"
#include "kel/json.hpp"
#include "kel/utf8.hpp"

namespace kel::depotline {

RowLayout layout_of_description(const Value& description, const std::string& datasetname) {
    RowLayout layout;
    const Value& dtype = description.get("dtype");
    if (!dtype.is_null()) {
        if (!dtype.is_text()) throw Error("dataset '" + datasetname + "': dtype must be a text, not " + repr(dtype));
        const std::string& d = dtype.as_text();
        // All three text names map to the single marker text_dtype, which is what is_text tests.
        if (d == "str" || d == "text" || d == "string") {
            layout.dtype = RowLayout::text_dtype;
        } else {
            try {
                // Other names are turned into a dtype text; a name h5 rejects is thrown again with
                // the dataset named.
                layout.dtype = h5::dtype_from_name(d);
            } catch (const h5::Error& e) {
                throw Error("dataset '" + datasetname + "': " + e.what());
            }
        }
    }
    const Value& shape = description.get("shape");
    if (!shape.is_null()) {
        if (!shape.is_list()) throw Error("dataset '" + datasetname + "': shape must be a list of extents, not " + repr(shape));
        std::vector<std::size_t> extents;
        for (const Value& e : shape.as_list()) {
            // Each extent must be a non-negative integer; an empty list is accepted and gives a
            // scalar entry shape.
            if (!e.is_int() || e.as_int() < 0) throw Error("dataset '" + datasetname + "': shape must be a list of extents, not " + repr(shape));
            extents.push_back(static_cast<std::size_t>(e.as_int()));
        }
        layout.shape = std::move(extents);
    }
    return layout;
}

std::string json_text_of(const Value& list) {
    // The UTF-8 check runs before any JSON is made, so a bad text yields an Error and never a
    // text.
    if (const std::string* bad = first_invalid_utf8_text(list)) {
        throw Error("the list holds the text " + h5::short_text(Value(*bad)) + ", which is not UTF-8 (" + utf8_fault(*bad) +
                    "), and has no JSON text");
    }
    return dumps_json(list);
}

Value row_of(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Array:
    case Value::Kind::Int:
    case Value::Kind::Real:
    case Value::Kind::Bool:
    case Value::Kind::Text: return v;
    case Value::Kind::WideInt:
        // A WideInt lies outside the int64 range; only the positive side is kept, and
        // layout_of_row types it "<u8".
        if (!v.as_wide_int().negative()) return v;
        throw Error("integer " + v.as_wide_int().decimal() + " is below the range of every dataset type");
    case Value::Kind::List:
        try {
            // A rectangular numeric list becomes an array; otherwise array_of_list throws
            // h5::Error, which selects the JSON fallback.
            return Value(h5::array_of_list(v.as_list()));
        } catch (const h5::Error&) {
            return Value(json_text_of(v));  // lists of other kinds are kept as their JSON text
        }
    case Value::Kind::Bytes: return Value(NdArray("|u1", {v.as_bytes().size()}, v.as_bytes().buf));
    case Value::Kind::Null:
    case Value::Kind::Map:
    case Value::Kind::Tagged:
    // These kinds leave the switch and reach the throw below.
    case Value::Kind::GenericArray: break;
    }
    throw Error(std::string("a ") + v.kind_name() + " value cannot be an entry of a dataset");
}

RowLayout layout_of_row(const Value& row) {
    RowLayout layout;
    switch (row.kind()) {
    case Value::Kind::Array:
        layout.dtype = row.as_array().dtype();
        layout.shape = row.as_array().shape();
        break;
    // Scalars get an empty shape from emplace, so their layout is complete; text needs no shape,
    // since is_text alone makes it complete.
    case Value::Kind::Int: layout.dtype = "<i8"; layout.shape.emplace(); break;
    case Value::Kind::WideInt: layout.dtype = "<u8"; layout.shape.emplace(); break;
    case Value::Kind::Real: layout.dtype = "<f8"; layout.shape.emplace(); break;
    case Value::Kind::Bool: layout.dtype = "|b1"; layout.shape.emplace(); break;
    case Value::Kind::Text: layout.dtype = RowLayout::text_dtype; break;
    default: throw Error(std::string("a ") + row.kind_name() + " value cannot be an entry of a dataset");
    }
    return layout;
}

std::string part_name(const std::string& base, std::size_t part) {
    char digits[32];
    // Zero-padded to at least six digits: part 7 of "x" gives "x_000007", and numbers above 999999
    // simply take more digits.
    std::snprintf(digits, sizeof digits, "_%06zu", part);
    return base + digits;
}

}  // namespace kel::depotline
