#include "settings_support.hpp"

// HOME is set before any test runs (and before the configuration module
// first looks at it).
static const auto& test_home_at_start = settings_test::test_home();
