/*
 * Wraps h5::write_value so that its error text starts with the failing key, as in "key 'x': ...".
 */
#include "kel/h5/value_form.hpp"
#include "kel/maptools.hpp"

namespace kel {

void write_dataset_value(hid_t loc, const std::string& key, const Value& value) {
    try {
        h5::write_value(loc, key, value);
    } catch (const h5::Error& e) {
        throw h5::Error("key '" + key + "': " + e.what());
    }
}

}  // namespace kel
