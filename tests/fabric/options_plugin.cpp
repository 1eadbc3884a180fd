// A user code file for the processing-option and merger-entry tests: one
// processing function held in a std::function, one name that is not a
// function, and two functions that add arrays to a merged record.
#include <functional>
#include <string>
#include <vector>

#include "kel/plugin.hpp"
#include "kel/value.hpp"

namespace {

// For every array of the record, "<key>_hot": a boolean array of its shape,
// true where the element exceeds 2.
void mark_hot(kel::Value& record) {
    std::vector<std::pair<std::string, kel::NdArray>> masks;
    for (const auto& [key, value] : record.as_map()) {
        if (!value.is_array()) continue;
        const kel::NdArray& a = value.as_array();
        std::string hot(a.count(), '\0');
        for (std::size_t i = 0; i < a.count(); ++i) hot[i] = a.real_at(i) > 2 ? 1 : 0;
        masks.emplace_back(key + "_hot", kel::NdArray("|b1", a.shape(), kel::Buffer::copy_of(hot)));
    }
    for (auto& [key, mask] : masks) record[key] = std::move(mask);
}

// Adds a complex array, which the message encoding cannot carry.
void add_complex(kel::Value& record) {
    record["spectrum"] = kel::NdArray("<c8", {1}, kel::Buffer::copy_of(std::string(8, '\0')));
}

}  // namespace

KEL_EXPORT(wrapped, std::function<void(kel::Value&)>([](kel::Value& r) { r["wrapped"] = true; }))
KEL_EXPORT(not_a_function, 7)
KEL_EXPORT(mark_hot, mark_hot)
KEL_EXPORT(add_complex, add_complex)
