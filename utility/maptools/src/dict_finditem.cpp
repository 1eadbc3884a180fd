/*
 * Searches records recursively for a key; a miss returns one static null, so the caller gets a
 * reference on every path.
 */
#include "kel/maptools.hpp"

namespace kel {

namespace {
const Value& null_value() {
    static const Value null;
    return null;
}
}  // namespace

const Value& dict_finditem(const Map& obj, std::string_view key) {
    // The record's own entry wins even when it is null; below it, only a non-null hit stops the
    // search.
    if (const Value* own = obj.find(key)) return *own;
    for (const auto& [name, value] : obj) {
        if (!value.is_map()) continue;
        const Value& found = dict_finditem(value.as_map(), key);
        if (!found.is_null()) return found;
    }
    return null_value();
}

const Value& dict_finditem(const Value& obj, std::string_view key) {
    return obj.is_map() ? dict_finditem(obj.as_map(), key) : null_value();
}

}  // namespace kel
