// The one reading of configuration switches, used by the storage node and
// the storage engine alike.
#include <gtest/gtest.h>

#include "kel/settings/switches.hpp"

using kel::List;
using kel::Map;
using kel::Value;

// Only true, false and numbers exactly equal to 1 or 0 count, including 1.0, 0.0 and -0.0. The
// values 2 and 0.5, the strings "true" and "0", null, lists and maps are neither true nor false.
TEST(Switches, OnlyBooleansAndNumbersEqualToOneOrZeroCount) {
    struct Row {
        Value value;
        bool is_true;
        bool is_false;
    } rows[] = {
        {true, true, false},   {1, true, false},      {1.0, true, false},       {false, false, true},
        {0, false, true},      {0.0, false, true},    {-0.0, false, true},      {2, false, false},
        {0.5, false, false},   {"true", false, false}, {"0", false, false},     {Value(), false, false},
        {List{1}, false, false}, {Map{{"a", 1}}, false, false},
    };
    // Each value is checked against both tests, since a value may pass neither.
    for (const auto& r : rows) {
        EXPECT_EQ(kel::equals_true(r.value), r.is_true) << repr(r.value);
        EXPECT_EQ(kel::equals_false(r.value), r.is_false) << repr(r.value);
    }
}
