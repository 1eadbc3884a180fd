#include "kel/env_setting.hpp"

#include <cstdlib>
#include <string>

#include "kel/errors.hpp"

namespace kel {

std::size_t positive_env_setting(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || n == 0) {
        throw TypeError(std::string("setting ") + name + "='" + text + "' is not a positive whole number");
    }
    return static_cast<std::size_t>(n);
}

}  // namespace kel
