#pragma once
// Helpers for the benchmark programs: best-of-N wall time, free ports,
// memory figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <zmq.hpp>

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

// One figure as a line of its own, in the one form every benchmark prints, so
// that runs can be compared over time: "<what>   <ratio>   (target <target>)".
inline void print_ratio(const char* what, double ratio, const char* target) {
    std::printf("%s   %.3f   (target %s)\n", what, ratio, target);
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_tcp_port() {
    zmq::context_t ctx;
    zmq::socket_t s(ctx, zmq::socket_type::pull);
    s.bind("tcp://127.0.0.1:*");
    std::string ep = s.get(zmq::sockopt::last_endpoint);
    return std::stoi(ep.substr(ep.rfind(':') + 1));
}

// A figure of /proc/<pid>/status in MiB ("VmHWM": peak resident set, "VmRSS":
// now), of this process unless `pid` names another.
inline double status_mib(const char* field, int pid = 0) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

}  // namespace kel_bench
