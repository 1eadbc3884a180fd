/*
 * Reads a permission mode from an integer or an octal text and applies it with chmod. Both forms
 * pass through checked, which limits them to 0..07777.
 */
#include "kel/file_chmod.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kel {

namespace {

constexpr std::int64_t kModeBits = 07777;

mode_t checked(std::int64_t bits, const Value& mode) {
    if (bits < 0 || bits > kModeBits) throw std::invalid_argument("file mode " + repr(mode) + " is outside 0o0..0o7777");
    return static_cast<mode_t>(bits);
}

}  // namespace

mode_t file_mode_of(const Value& mode) {
    if (mode.is_int()) return checked(mode.as_int(), mode);
    if (!mode.is_text()) throw std::invalid_argument("file mode must be an integer or an octal text, not " + repr(mode));
    std::string_view digits = mode.as_text();
    if (digits.starts_with("0o") || digits.starts_with("0O")) digits.remove_prefix(2);
    // At most five digits, which fits 07777 with a leading zero: "0o664" loses its prefix and
    // reads 6*64 + 6*8 + 4 = 436, and "0664" gives the same.
    if (digits.empty() || digits.size() > 5) throw std::invalid_argument("file mode " + repr(mode) + " is no octal text");
    std::int64_t bits = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') throw std::invalid_argument("file mode " + repr(mode) + " is no octal text");
        bits = bits * 8 + (c - '0');
    }
    return checked(bits, mode);
}

void file_chmod(const std::string& path, const Value& mode) {
    const mode_t bits = file_mode_of(mode);
    if (::chmod(path.c_str(), bits) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot change the mode of " + path);
}

}  // namespace kel
