/*
 * Writes only the array's raw buffer bytes to a file, with no dtype or shape; each failure throws
 * runtime_error with the path and errno text.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kel/transforms.hpp"

namespace kel {

void write_h5_file(const std::string& filepath, const NdArray& data) {
    auto fail = [&](const char* what) {
        return std::runtime_error(std::string("cannot ") + what + " '" + filepath + "': " + std::strerror(errno));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(filepath.c_str(), "wb"), std::fclose);
    if (!file) throw fail("open");
    if (data.nbytes() && std::fwrite(data.data(), 1, data.nbytes(), file.get()) != data.nbytes()) throw fail("write");
    // Closing by hand catches a failed final flush.
    if (std::fclose(file.release()) != 0) throw fail("write");
}

}  // namespace kel
