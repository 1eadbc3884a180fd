/*
 * Erases the listed keys in place; the Value overload goes through as_map.
 */
#include "kel/maptools.hpp"

namespace kel {

Map& dict_remove_key(Map& obj, const std::vector<std::string>& keys) {
    for (const auto& key : keys) obj.erase(key);
    return obj;
}

Value& dict_remove_key(Value& obj, const std::vector<std::string>& keys) {
    dict_remove_key(obj.as_map(), keys);
    return obj;
}

}  // namespace kel
