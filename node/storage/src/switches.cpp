/*
 * Treats a value as on only when it is boolean true, integer 1 or real 1.0.
 */
#include "kel/archive/switches.hpp"

namespace kel::archive {

bool equals_true(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int() == 1;
    if (v.is_real()) return v.as_real() == 1.0;
    return false;
}

}  // namespace kel::archive
