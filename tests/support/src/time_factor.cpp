/*
 * Reads a slow-down factor from KEL_TEST_TIME_FACTOR once and stretches test durations by it,
 * returning milliseconds or their decimal text.
 */
#include "kel_test/time_factor.hpp"

#include <cstdlib>

namespace kel_test {

double time_factor() {
    static const double factor = [] {
        const char* v = std::getenv("KEL_TEST_TIME_FACTOR");
        if (!v) return 1.0;
        char* end = nullptr;
        const double f = std::strtod(v, &end);
        // Only a fully numeric text of at least 1 is used: "2.5" gives 2.5, while "2x" or "0.5"
        // give 1.
        return end != v && *end == '\0' && f >= 1 ? f : 1.0;
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds t) {
    // The product is truncated: 15 ms at a factor of 1.5 gives 22 ms.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(t.count()) * time_factor()));
}

std::string scaled_ms(std::chrono::milliseconds t) { return std::to_string(scaled(t).count()); }

}  // namespace kel_test
