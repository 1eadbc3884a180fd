/*
 * Tests whether a setting holds the number 1 or 0 as a bool, integer or real; texts and other
 * values never match, so 1.0 counts as true but "1" does not.
 */
#include "kel/settings/switches.hpp"

namespace kel {
namespace {

bool equals_number(const Value& v, std::int64_t n) {
    if (v.is_bool()) return v.as_bool() == (n != 0);
    if (v.is_int()) return v.as_int() == n;
    if (v.is_real()) return v.as_real() == static_cast<double>(n);
    return false;
}

}  // namespace

bool equals_true(const Value& v) { return equals_number(v, 1); }
bool equals_false(const Value& v) { return equals_number(v, 0); }

}  // namespace kel
