// The value-to-dataset table shared by the record and JSON writers.
#include <cstdint>

#include "kel/h5/file.hpp"
#include "kel/maptools.hpp"

namespace kel {

namespace {

enum class Leaves { None, Ints, Numbers, Bools, Texts, Mixed };

Leaves combine(Leaves so_far, const Value& leaf) {
    Leaves kind = leaf.is_int() ? Leaves::Ints
                  : leaf.is_real() ? Leaves::Numbers
                  : leaf.is_bool() ? Leaves::Bools
                  : leaf.is_text() ? Leaves::Texts
                                   : Leaves::Mixed;
    if (so_far == Leaves::None || so_far == kind) return kind;
    const bool numeric = (so_far == Leaves::Ints || so_far == Leaves::Numbers) &&
                         (kind == Leaves::Ints || kind == Leaves::Numbers);
    return numeric ? Leaves::Numbers : Leaves::Mixed;
}

// A list nested to a fixed depth with equal lengths at each level: its shape and
// its leaves in row-major order. Returns false for a ragged list.
bool regular_shape(const List& list, std::vector<std::size_t>& shape, std::vector<const Value*>& leaves) {
    shape.assign(1, list.size());
    for (const List* level = &list; !level->empty() && level->front().is_list(); level = &level->front().as_list()) {
        shape.push_back(level->front().as_list().size());
    }
    // Walks the list, checking every level against the shape.
    struct Walk {
        const std::vector<std::size_t>& shape;
        std::vector<const Value*>& leaves;
        bool operator()(const List& l, std::size_t depth) const {
            if (l.size() != shape[depth]) return false;
            for (const Value& e : l) {
                if (depth + 1 < shape.size()) {
                    if (!e.is_list() || !(*this)(e.as_list(), depth + 1)) return false;
                } else {
                    if (e.is_list()) return false;
                    leaves.push_back(&e);
                }
            }
            return true;
        }
    };
    return Walk{shape, leaves}(list, 0);
}

void write_list(hid_t loc, const std::string& key, const List& list) {
    std::vector<std::size_t> shape;
    std::vector<const Value*> leaves;
    if (!regular_shape(list, shape, leaves)) throw h5::Error("key '" + key + "': a ragged list has no dataset form");
    Leaves kind = Leaves::None;
    for (const Value* leaf : leaves) kind = combine(kind, *leaf);
    switch (kind) {
    case Leaves::None:  // no elements at all
    case Leaves::Numbers: {
        std::vector<double> values;
        for (const Value* leaf : leaves) values.push_back(leaf->as_real());
        h5::write_array(loc, key, NdArray::from(values, shape));
        return;
    }
    case Leaves::Ints: {
        std::vector<std::int64_t> values;
        for (const Value* leaf : leaves) values.push_back(leaf->as_int());
        h5::write_array(loc, key, NdArray::from(values, shape));
        return;
    }
    case Leaves::Bools: {
        std::string bytes;
        for (const Value* leaf : leaves) bytes.push_back(leaf->as_bool() ? 1 : 0);
        h5::write_array(loc, key, NdArray("|b1", shape, Buffer::adopt(std::move(bytes))));
        return;
    }
    case Leaves::Texts: {
        if (shape.size() != 1) break;
        std::vector<std::string> texts;
        for (const Value* leaf : leaves) texts.push_back(leaf->as_text());
        h5::write_texts(loc, key, texts);
        return;
    }
    case Leaves::Mixed: break;
    }
    throw h5::Error("key '" + key + "': a list of mixed or unsupported elements has no dataset form");
}

}  // namespace

void write_dataset_value(hid_t loc, const std::string& key, const Value& value) {
    try {
        switch (value.kind()) {
        case Value::Kind::Int:
        case Value::Kind::Real:
        case Value::Kind::Bool:
        case Value::Kind::Text: h5::write_scalar(loc, key, value); return;
        case Value::Kind::Array: h5::write_array(loc, key, value.as_array()); return;
        case Value::Kind::List: write_list(loc, key, value.as_list()); return;
        case Value::Kind::Null:
        case Value::Kind::Map:
        case Value::Kind::Bytes: break;
        }
    } catch (const h5::Error& e) {
        const std::string what = e.what();
        if (what.starts_with("key '")) throw;
        throw h5::Error("key '" + key + "': " + what);
    }
    throw h5::Error("key '" + key + "': a " + std::string(value.kind_name()) + " value has no dataset form");
}

}  // namespace kel
