#pragma once
// Timing helpers for the benchmark programs: best-of-N wall time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace kel_bench {

// Best time in seconds of `reps` runs of `fn`.
inline double best_of(int reps, const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

inline void print_ratio(const char* what, double ratio, const char* target) {
    std::printf("%-58s %8.3f   (target %s)\n", what, ratio, target);
}

}  // namespace kel_bench
