#include "kel/fabric/request_timeout.hpp"

#include <cstdlib>
#include <string>

namespace kel {

std::chrono::milliseconds request_timeout() {
    const char* text = std::getenv("KEL_REQ_TIMEOUT_MS");
    if (!text) return kDefaultRequestTimeout;
    char* end = nullptr;
    long ms = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || ms <= 0)
        throw std::invalid_argument(std::string("KEL_REQ_TIMEOUT_MS must be a positive number of milliseconds, not '") +
                                    text + "'");
    return std::chrono::milliseconds(ms);
}

}  // namespace kel
