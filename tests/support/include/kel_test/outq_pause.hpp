#pragma once
// The outq_pause shim (LD_PRELOAD): a pause before every other read of a
// socket's send queue, so that a peer's acknowledgements land between a
// sender's reads of its connection's counters.
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kel_test {

// The environment that loads the shim with a pause of `pause_us`
// microseconds into a program (under the sanitizers, with the link order
// check off that a preloaded library would fail).
std::map<std::string, std::string> outq_pause_env(long pause_us);
// Whether this process runs with the shim loaded.
bool outq_pause_loaded();
// Runs this test program again under the shim with only the tests that
// `filter` names (--gtest_filter) and returns its exit status (its output
// goes to this one's).
int run_self_under_outq_pause(const std::string& filter, long pause_us);
// The same for the test at hand: for a test that needs the shim in its own
// process.
inline int rerun_under_outq_pause(long pause_us) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return run_self_under_outq_pause(std::string(test->test_suite_name()) + "." + test->name(), pause_us);
}

}  // namespace kel_test
