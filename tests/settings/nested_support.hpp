#pragma once
// Shared by the document model tests: the golden fixtures and small helpers.
#include <string>

#include "kel/nested.hpp"
#include "kel_test/tempdir.hpp"

namespace nested_test {

inline std::string fixture(const std::string& name) {
    return kel_test::read_file(std::string(KEL_SOURCE_DIR) + "/tests/settings/data/" + name);
}

// Reads `text`, writes it back in `layout`.
inline std::string round_trip(const std::string& text, const kel::yaml::Layout& layout) {
    return kel::yaml::write_document(kel::yaml::read_document(text), layout);
}

// `text` with `from` replaced by `to` once (the test fails when `from` is missing).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) return "<" + from + " not in the fixture>";
    return text.replace(at, from.size(), to);
}

}  // namespace nested_test
