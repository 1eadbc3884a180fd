// HOME points at an empty temporary folder before any test runs, so the
// store's settings are the defaults whatever the user running the tests has.
#include <cstdlib>

#include "kel_test/tempdir.hpp"

namespace {
const kel_test::TempDir& empty_home() {
    static kel_test::TempDir home;
    ::setenv("HOME", home.str().c_str(), 1);
    return home;
}
const auto& home_at_start = empty_home();
}  // namespace
