#pragma once
// Waiting until a file is older than "now" on the clock files are stamped
// with, so that a sweep received from then on takes it for one an earlier
// scan left.
#include <chrono>
#include <string>
#include <thread>

#include "kel/swmr/file_clock.hpp"

namespace kel_test {

// Waits until the file clock has passed the last change of `path` (a change
// stamp is coarse: this takes at most a few milliseconds); false when the
// file cannot be read.
inline bool wait_until_older_than_now(const std::string& path) {
    const auto changed = kel::swmr::last_change(path);
    if (!changed) return false;
    while (kel::swmr::file_clock_now() <= *changed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

}  // namespace kel_test
