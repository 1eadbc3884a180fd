// The dynamic merger against the stop merger on the same traffic: two inputs
// each send 2,000 records carrying one 1 MiB frame (a start, 1,998 collects
// and a stop of one scan) to one output. The stop merger runs as kel_run
// AlignWorkerStopRun; the dynamic merger as the kel_fabric program, started
// with its control address only and wired by control commands (MergerRemote).
// Both with default merger settings but a byte budget of kBudget,
// alternating, best of three.
// Figures: throughput of the dynamic merger / the stop merger; its peak
// resident memory at the end / half way (flat); the round trip of a "status"
// command while both inputs run at full speed against the same command idle.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "kel/merger_remote.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"
#include "merger_traffic.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kel_bench::merger_traffic;

constexpr int kRounds = 3;

struct Run {
    double seconds = 0;
    double half_mib = 0, end_mib = 0;
    std::vector<double> status_ms;  // round trips of status commands during the run
};

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

double round_trip_ms(kel::MergerRemote& remote) {
    auto t0 = std::chrono::steady_clock::now();
    remote.get_status();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both inputs at full speed into the merger started by `start` (which
// returns its process once it takes traffic at in0, in1 -> sink).
template <typename Start>
Run run_through(const Traffic (&t)[2], Start&& start, kel::MergerRemote* remote) {
    Sink sink;
    const int in0 = kel_bench::free_tcp_port(), in1 = kel_bench::free_tcp_port();
    kel_test::TempDir home;  // no settings file: the defaults
    std::unique_ptr<kel_test::ChildProcess> merger = start(home, in0, in1, sink.port);
    Run run;
    std::atomic<bool> done{false};
    std::thread prober;
    if (remote)
        prober = std::thread([&] {
            while (!done) run.status_ms.push_back(round_trip_ms(*remote));
        });
    auto t0 = std::chrono::steady_clock::now();
    std::thread a(send_input, std::cref(t[0]), in0, 0ms), b(send_input, std::cref(t[1]), in1, 0ms);
    sink.take(kRecords, 0us, [&] { run.half_mib = kel_bench::status_mib("VmHWM", merger->pid()); });
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.end_mib = kel_bench::status_mib("VmHWM", merger->pid());
    done = true;
    a.join();
    b.join();
    if (prober.joinable()) prober.join();
    return run;
}

std::unique_ptr<kel_test::ChildProcess> stop_merger(const kel_test::TempDir& home, int in0, int in1, int out) {
    auto p = std::make_unique<kel_test::ChildProcess>(
        kel_test::bin("kel_run"),
        std::vector<std::string>{"AlignWorkerStopRun", "-n", "bench_stop", "-i", addr(in0), addr(in1), "-o", addr(out)},
        merger_env(home.str()));
    if (!p->wait_for_output("AlignWorkerRun name:bench_stop", 20s))
        throw std::runtime_error("the stop merger did not start: " + p->err());
    return p;
}

}  // namespace

int main() {
    kel::keep_large_blocks();
    std::printf("dynamic merger: 2 inputs x %d records with one %zu KiB frame to one output, against AlignWorkerStop\n",
                kRecords, kFrame / 1024);
    const Traffic traffic[2] = {traffic_of(0), traffic_of(1)};
    try {
        const int control = kel_bench::free_tcp_port();
        kel::MergerRemote remote("127.0.0.1", control);
        std::vector<double> idle_ms;
        auto dynamic_merger = [&](const kel_test::TempDir& home, int in0, int in1, int out) {
            auto p = std::make_unique<kel_test::ChildProcess>(
                kel_test::bin("kel_fabric"), std::vector<std::string>{"-n", "bench_dynamic", "-c", addr(control)},
                merger_env(home.str()));
            if (!p->wait_for_output("AlignWorkerStopDynamicRun name:bench_dynamic", 20s))
                throw std::runtime_error("the dynamic merger did not start: " + p->err());
            if (!kel_test::wait_listening(control, 20s)) throw std::runtime_error("the control port was never bound");
            for (int i = 0; i < 50; ++i) idle_ms.push_back(round_trip_ms(remote));
            for (const auto& step : remote.setup_endpoints(kel::List{kel::List{"127.0.0.1", in0}, kel::List{"127.0.0.1", in1}},
                                                           kel::List{kel::List{"127.0.0.1", out}}))
                if (step.reply.get("status") != kel::Value("success"))
                    throw std::runtime_error(step.action + " " + step.target + ": " + kel::repr(step.reply));
            return p;
        };
        double t_stop = 1e30, t_dynamic = 1e30;
        Run best;
        for (int round = 0; round < kRounds; ++round) {
            t_stop = std::min(t_stop, run_through(traffic, stop_merger, nullptr).seconds);
            Run r = run_through(traffic, dynamic_merger, nullptr);
            if (r.seconds < t_dynamic) {
                t_dynamic = r.seconds;
                best = r;
            }
        }
        const double mb = 2.0 * kRecords * kFrame / 1e6;
        std::printf("stop merger:    %8.0f merged records/s  %8.0f MB/s\n", kRecords / t_stop, mb / t_stop);
        std::printf("dynamic merger: %8.0f merged records/s  %8.0f MB/s\n", kRecords / t_dynamic, mb / t_dynamic);
        kel_bench::print_ratio("dynamic merger throughput / stop merger throughput (same traffic)", t_stop / t_dynamic,
                               ">= 0.9");
        std::printf("dynamic merger peak resident memory (VmHWM): half way %.0f MiB, at the end %.0f MiB\n",
                    best.half_mib, best.end_mib);
        kel_bench::print_ratio("dynamic merger peak memory at the end / half way", best.end_mib / best.half_mib,
                               "<= 1.1, flat");

        idle_ms.clear();
        Run loaded = run_through(traffic, dynamic_merger, &remote);
        const double idle = median(idle_ms), busy = median(loaded.status_ms);
        std::printf("status round trip: idle %.2f ms (median of %zu), under full load %.2f ms (median of %zu, max %.2f ms)\n",
                    idle, idle_ms.size(), busy, loaded.status_ms.size(),
                    loaded.status_ms.empty() ? 0.0 : *std::max_element(loaded.status_ms.begin(), loaded.status_ms.end()));
        kel_bench::print_ratio("status round trip under load / idle", idle > 0 ? busy / idle : 0,
                               "bounded: one pass per command");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_dynamic_merger: %s\n", e.what());
        return 1;
    }
}
