/*
 * Builds the IOC copy of a record: reset_arrays_to_zero copies maps recursively and turns every
 * typed or generic array into 0, and encode_mirror encodes the result with encode_plain.
 */
#include "kel/eiger/ioc_copy.hpp"

namespace kel::eiger {

Value reset_arrays_to_zero(const Value& data) {
    if (data.is_map()) {
        Map copy;
        for (const auto& [key, value] : data.as_map()) copy.set(key, reset_arrays_to_zero(value));
        return Value(std::move(copy));
    }
    if (data.is_array() || data.is_generic_array()) return Value(0);
    return data;
}

Encoded encode_mirror(const Value& ioc_copy) { return encode_plain(ioc_copy); }

}  // namespace kel::eiger
