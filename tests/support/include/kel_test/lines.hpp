#pragma once
// A program's output as its lines.
#include <string>
#include <vector>

namespace kel_test {

// The complete lines of `text` (a last line without its newline is left out).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace kel_test
