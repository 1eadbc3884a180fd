/*
 * Writes a Value as an HDF5 dataset and returns the writer's Handle. For a list, collect walks it
 * once. It builds the shape along the first path down to a leaf or an empty list, checks every
 * other element against that shape, and folds the leaf kinds into one element type. When no array
 * results, write_value accepts the list only as a flat list of texts.
 */
#include "kel/h5/values.hpp"

#include <cstdint>
#include <vector>

#include "kel/h5/file.hpp"

namespace kel::h5 {

namespace {

enum class Leaf { None, Int, Real, Bool };

// Walks a nested list, checking that it is rectangular, and collects its leaves.
bool collect(const Value& v, std::size_t depth, std::vector<std::size_t>& shape, bool& shape_known,
             std::vector<const Value*>& leaves, Leaf& leaf) {
    if (v.is_list()) {
        const List& l = v.as_list();
        // While the shape is unknown, each new depth reached takes the length of the list found
        // there, so [[1,2],[3,4]] gives {2, 2} from its first row.
        if (!shape_known && depth == shape.size()) shape.push_back(l.size());
        if (depth >= shape.size() || shape[depth] != l.size()) return false;
        if (l.empty()) {
            // An empty list fixes the depth: nothing may sit deeper.
            if (!shape_known) shape_known = true;
            // Holds only if no deeper level was recorded, as with [] giving {0} or [[],[]] giving
            // {2, 0}.
            return shape.size() == depth + 1;
        }
        for (const Value& e : l) {
            if (!collect(e, depth + 1, shape, shape_known, leaves, leaf)) return false;
        }
        return true;
    }
    // A leaf: the depth of the first leaf fixes the shape.
    if (!shape_known) shape_known = true;
    // A leaf must lie one below the last recorded level: in [[], 1] the shape is {2, 0} and 1 sits
    // at depth 1, so the list is refused.
    if (depth != shape.size()) return false;
    // Booleans are tested first; texts and every other kind give None, which refuses the whole
    // list.
    Leaf kind = v.is_bool() ? Leaf::Bool : v.is_int() ? Leaf::Int : v.is_real() ? Leaf::Real : Leaf::None;
    if (kind == Leaf::None) return false;
    if (leaf == Leaf::None) {
        leaf = kind;
    } else if (leaf != kind) {
        if (leaf == Leaf::Bool || kind == Leaf::Bool) return false;  // booleans and numbers do not mix
        leaf = Leaf::Real;                                           // integers widen to reals
    }
    leaves.push_back(&v);
    return true;
}

}  // namespace

std::optional<NdArray> array_of_list(const Value& list) {
    if (!list.is_list()) return std::nullopt;
    std::vector<std::size_t> shape;
    std::vector<const Value*> leaves;
    bool shape_known = false;
    Leaf leaf = Leaf::None;
    if (!collect(list, 0, shape, shape_known, leaves, leaf)) return std::nullopt;
    switch (leaf) {
    case Leaf::None:  // no element at all
        // No leaves at all, as in [] or [[],[]], gives an empty array of doubles with the
        // collected shape.
        return NdArray::from(std::vector<double>{}, shape);
    case Leaf::Int: {
        std::vector<std::int64_t> out;
        out.reserve(leaves.size());
        for (const Value* v : leaves) out.push_back(v->as_int());
        return NdArray::from(out, shape);
    }
    case Leaf::Real: {
        std::vector<double> out;
        out.reserve(leaves.size());
        for (const Value* v : leaves) out.push_back(v->as_real());
        return NdArray::from(out, shape);
    }
    case Leaf::Bool: {
        std::string out;
        out.reserve(leaves.size());
        for (const Value* v : leaves) out.push_back(v->as_bool() ? '\1' : '\0');
        return NdArray("|b1", shape, Buffer::adopt(std::move(out)));
    }
    }
    return std::nullopt;
}

Handle write_value(hid_t loc, const std::string& path, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Real:
    case Value::Kind::Bool:
    case Value::Kind::Text:
    case Value::Kind::Array: return write_scalar(loc, path, v);
    case Value::Kind::List: {
        // A list that yields no array must be flat and all texts: ["a", 1] and [["a"]] both throw.
        if (auto a = array_of_list(v)) return write_array(loc, path, *a);
        std::vector<std::string> texts;
        for (const Value& e : v.as_list()) {
            if (!e.is_text()) {
                throw Error("a list that holds neither numbers, booleans nor texts alone, in equal lengths, cannot be written as dataset '" + path + "'");
            }
            texts.push_back(e.as_text());
        }
        return write_texts(loc, path, texts);
    }
    default: throw Error(std::string("a ") + v.kind_name() + " value cannot be written as dataset '" + path + "'");
    }
}

}  // namespace kel::h5
