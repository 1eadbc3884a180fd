#pragma once
// Time-outs that a test sets on the code it tests (a reply wait, a send
// wait), for the cases about that time-out: scaled by KEL_TEST_TIME_FACTOR
// (environment, a number of 1 or more, default 1), which CI raises for the
// sanitizer build, whose code runs several times slower.
#include <chrono>
#include <string>

namespace kel_test {

// KEL_TEST_TIME_FACTOR, read once; an unset, unreadable or smaller value gives 1.
double time_factor();
// `t` times the factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds t);
// The scaled time in milliseconds, as the text a KEL_*_MS setting takes.
std::string scaled_ms(std::chrono::milliseconds t);

}  // namespace kel_test
