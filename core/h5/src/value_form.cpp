/*
 * Writes a Value as an HDF5 dataset: scalars and arrays go straight to the writers. A list is
 * first checked by regular, which takes the shape from its chain of first elements, then walks
 * every element against that shape while combine classes the leaves. array_of packs those leaves
 * into an NdArray of the class's element type. A list that is ragged, mixed or unsupported throws
 * Error and nothing is written.
 */
#include "kel/h5/value_form.hpp"

#include <cstdint>

#include "kel/h5/file.hpp"

namespace kel::h5 {

namespace {

// Wide: integers with at least one above the int64 range (uint64 elements).
enum class Leaves { None, Ints, Wide, Numbers, Bools, Texts, Mixed };

// Folds one more leaf into the class of the leaves so far. Ints with Wide gives Wide, and Ints
// with Numbers gives Numbers. Any other pair of different classes gives Mixed, which then stays.
// Example: 1 then 2.5 gives Numbers, and a non-negative wide integer after that gives Mixed.
Leaves combine(Leaves so_far, const Value& leaf) {
    // A negative wide integer is never classed as Wide.
    const bool wide = leaf.is_wide_int() && !leaf.as_wide_int().negative();
    Leaves kind = leaf.is_int() ? Leaves::Ints
                  : wide ? Leaves::Wide
                  : leaf.is_real() ? Leaves::Numbers
                  : leaf.is_bool() ? Leaves::Bools
                  : leaf.is_text() ? Leaves::Texts
                                   : Leaves::Mixed;
    if (so_far == Leaves::None || so_far == kind) return kind;
    auto either = [&](Leaves a, Leaves b) { return (so_far == a && kind == b) || (so_far == b && kind == a); };
    if (either(Leaves::Ints, Leaves::Wide)) return Leaves::Wide;
    if (either(Leaves::Ints, Leaves::Numbers)) return Leaves::Numbers;
    return Leaves::Mixed;  // wide integers among floats would be rounded
}

// A list nested to a fixed depth with equal lengths at each level.
struct Regular {
    std::vector<std::size_t> shape;
    std::vector<const Value*> leaves;  // row-major
    Leaves kind = Leaves::None;
};

// Checks that l has shape[depth] elements, each a list above the last level and a non-list at it,
// and appends leaves in row-major order; [[1,2],[3]] fails on its second row.
bool walk(const List& l, std::size_t depth, Regular& r) {
    if (l.size() != r.shape[depth]) return false;
    for (const Value& e : l) {
        if (depth + 1 < r.shape.size()) {
            if (!e.is_list() || !walk(e.as_list(), depth + 1, r)) return false;
        } else {
            if (e.is_list()) return false;
            r.leaves.push_back(&e);
            r.kind = combine(r.kind, e);
        }
    }
    return true;
}

Regular regular(const List& list) {
    Regular r;
    r.shape.assign(1, list.size());
    // The shape follows the first element down while it is a list: [[1,2],[3,4],[5,6]] gives {3,
    // 2}, [] gives {0} and [[]] gives {1, 0}.
    for (const List* level = &list; !level->empty() && level->front().is_list(); level = &level->front().as_list()) {
        r.shape.push_back(level->front().as_list().size());
    }
    if (!walk(list, 0, r)) throw Error("a ragged list has no dataset form");
    return r;
}

NdArray array_of(const Regular& r) {
    switch (r.kind) {
    // An empty list such as [] or [[]] becomes an empty array of doubles with that shape.
    case Leaves::None:  // no elements at all
    case Leaves::Numbers: {
        std::vector<double> values;
        for (const Value* leaf : r.leaves) values.push_back(leaf->as_real());
        return NdArray::from(values, r.shape);
    }
    case Leaves::Ints: {
        std::vector<std::int64_t> values;
        for (const Value* leaf : r.leaves) values.push_back(leaf->as_int());
        return NdArray::from(values, r.shape);
    }
    case Leaves::Wide: {
        std::vector<std::uint64_t> values;
        for (const Value* leaf : r.leaves) {
            // A negative int64 cannot sit in a uint64 array beside a value above the int64 range,
            // so [-1, 2^63] throws.
            if (leaf->is_int() && leaf->as_int() < 0) {
                throw Error("a list of integers both below 0 and above the int64 range has no dataset form");
            }
            values.push_back(leaf->is_int() ? static_cast<std::uint64_t>(leaf->as_int()) : leaf->as_wide_int().as_uint64());
        }
        return NdArray::from(values, r.shape);
    }
    case Leaves::Bools: {
        std::string bytes;
        for (const Value* leaf : r.leaves) bytes.push_back(leaf->as_bool() ? 1 : 0);
        return NdArray("|b1", r.shape, Buffer::adopt(std::move(bytes)));
    }
    case Leaves::Texts:
    case Leaves::Mixed: break;
    }
    throw Error("a list of mixed or unsupported elements has no dataset form");
}

}  // namespace

NdArray array_of_list(const List& list) { return array_of(regular(list)); }

void write_value(hid_t loc, const std::string& path, const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Int:
    case Value::Kind::WideInt:
    case Value::Kind::Real:
    case Value::Kind::Bool:
    case Value::Kind::Text: write_scalar(loc, path, value); return;
    case Value::Kind::Array: write_array(loc, path, value.as_array()); return;
    case Value::Kind::List: {
        Regular r = regular(value.as_list());
        // Only a one-level list of texts is written as texts; a nested list of texts reaches
        // array_of and throws.
        if (r.kind == Leaves::Texts && r.shape.size() == 1) {
            std::vector<std::string> texts;
            for (const Value* leaf : r.leaves) texts.push_back(leaf->as_text());
            write_texts(loc, path, texts);
            return;
        }
        write_array(loc, path, array_of(r));
        return;
    }
    case Value::Kind::Null:
    case Value::Kind::Map:
    case Value::Kind::Bytes:
    case Value::Kind::Tagged:
    case Value::Kind::GenericArray: break;
    }
    throw Error("a " + std::string(value.kind_name()) + " value has no dataset form");
}

}  // namespace kel::h5
