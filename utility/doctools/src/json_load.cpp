/*
 * Reads the file whole into a string, then parses it with loads_json; both read and parse failures
 * surface as DecodeError naming the file.
 */
#include <fstream>
#include <sstream>

#include "kel/doctools.hpp"
#include "kel/json.hpp"

namespace kel {

Value json_load(const std::string& filepath) {
    std::string text;
    {
        // Binary mode passes the bytes to the parser unchanged.
        std::ifstream in(filepath, std::ios::binary);
        if (!in) throw DecodeError("cannot read JSON file '" + filepath + "'");
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad()) throw DecodeError("cannot read JSON file '" + filepath + "'");
        text = std::move(content).str();
    }
    try {
        return loads_json(text);
    } catch (const DecodeError& e) {
        throw DecodeError("JSON file '" + filepath + "': " + e.what());
    }
}

}  // namespace kel
