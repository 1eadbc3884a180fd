#pragma once
// What a writer says of a file that stopped taking writes.
#include <string>

namespace kel_test {

// The N of "writing stopped after N appends" in `text`; -1 when it has none.
inline int appends_kept(const std::string& text) {
    const std::string mark = "writing stopped after ";
    const auto at = text.find(mark);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + mark.size()));
}

}  // namespace kel_test
