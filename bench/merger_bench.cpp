// Two inputs each send 2,000 records carrying one 1 MiB frame (a start, 1,998
// collects and a stop of one scan) through the stop merger (kel_run
// AlignWorkerStopRun, default merger settings) to one output.
// Figures: merged records per second and MB/s, as a ratio to a trivial
// ROUTER-to-DEALER relay that forwards the same traffic without decoding it,
// measured in the same run; the merger process's peak resident memory
// (VmHWM) at half and at the end of each run against the bound its byte
// budget (KEL_MERGER_QUEUE_BYTES, kBudget here so that it shows), its
// endpoint queues and the free blocks of its heap set, with both inputs at
// full speed, with one input starting late (the other runs ahead), with a
// slow consumer, with a consumer at a tenth of the send rate, and with a
// consumer that takes nothing for three peer waits (slow is not dead: it is
// never given up while connected), each of which must get every record and
// the stop.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "merger_traffic.hpp"
#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace kel_bench::merger_traffic;

constexpr int kRounds = 3;

double relay_seconds(const Traffic (&t)[2]) {
    Sink sink;
    int in_ports[2] = {kel_bench::free_tcp_port(), kel_bench::free_tcp_port()};
    zmq::context_t ctx;
    std::vector<zmq::socket_t> routers;
    for (int port : in_ports) {
        routers.emplace_back(ctx, zmq::socket_type::router);
        routers.back().set(zmq::sockopt::rcvhwm, kQueue);
        routers.back().bind("tcp://127.0.0.1:" + std::to_string(port));
    }
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::sndhwm, kQueue);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(sink.port));
    std::thread relay([&] {
        std::vector<zmq::pollitem_t> items;
        for (auto& r : routers) items.push_back({r.handle(), 0, ZMQ_POLLIN, 0});
        for (int forwarded = 0; forwarded < 2 * kRecords;) {
            zmq::poll(items, std::chrono::milliseconds(-1));
            for (std::size_t i = 0; i < routers.size(); ++i) {
                if (!(items[i].revents & ZMQ_POLLIN)) continue;
                zmq::message_t identity, payload;
                (void)routers[i].recv(identity);
                (void)routers[i].recv(payload);
                dealer.send(payload, zmq::send_flags::none);
                ++forwarded;
            }
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    std::thread a(send_input, std::cref(t[0]), in_ports[0], 0ms), b(send_input, std::cref(t[1]), in_ports[1], 0ms);
    sink.take(2 * kRecords);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    a.join();
    b.join();
    relay.join();
    return s;
}

struct MergerRun {
    double seconds = 0;
    double idle_mib = 0, half_mib = 0, end_mib = 0;  // VmHWM before, half way and at the end
    std::string last;                                 // the type of the last merged record
};

// Two senders -> the merger process -> the sink.
// With `stall`, the consumer takes nothing for that long after a quarter of
// the records, under a peer wait of a third of it.
MergerRun merger_run(const Traffic (&t)[2], std::chrono::milliseconds late, std::chrono::microseconds sink_pause,
                     std::chrono::milliseconds stall = 0ms) {
    Sink sink;
    kel_test::TempDir home;  // no settings file: the merger's defaults
    const int in0 = kel_bench::free_tcp_port(), in1 = kel_bench::free_tcp_port();
    auto env = merger_env(home.str());
    if (stall.count() > 0) env["KEL_PEER_WAIT_MS"] = std::to_string(stall.count() / 3);
    kel_test::ChildProcess merger(kel_test::bin("kel_run"),
                                  {"AlignWorkerStopRun", "-n", "bench_merger", "-i", "127.0.0.1:" + std::to_string(in0),
                                   "127.0.0.1:" + std::to_string(in1), "-o", "127.0.0.1:" + std::to_string(sink.port)},
                                  env);
    if (!merger.wait_for_output("AlignWorkerRun name:bench_merger", 20s))
        throw std::runtime_error("the merger did not start: " + merger.err());
    MergerRun run;
    run.idle_mib = kel_bench::status_mib("VmHWM", merger.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::thread a(send_input, std::cref(t[0]), in0, 0ms), b(send_input, std::cref(t[1]), in1, late);
    run.last = sink.take(
        kRecords, sink_pause, [&] { run.half_mib = kel_bench::status_mib("VmHWM", merger.pid()); }, stall);
    if (merger.err().find("given up") != std::string::npos) run.last = "given up: " + merger.err();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.end_mib = kel_bench::status_mib("VmHWM", merger.pid());
    a.join();
    b.join();
    return run;
}

}  // namespace

int main() {
    kel::keep_large_blocks();
    std::printf("merger: 2 inputs x %d records with one %zu KiB frame, AlignWorkerStop (kel_run) to one output\n",
                kRecords, kFrame / 1024);
    const Traffic traffic[2] = {traffic_of(0), traffic_of(1)};
    try {
        double t_relay = 1e30, t_merger = 1e30;
        for (int round = 0; round < kRounds; ++round) {  // alternating, best of three
            t_relay = std::min(t_relay, relay_seconds(traffic));
            t_merger = std::min(t_merger, merger_run(traffic, 0ms, 0us).seconds);
        }
        const double mb = 2.0 * kRecords * kFrame / 1e6;
        std::printf("relay:  %8.0f records/s  %8.0f MB/s\n", 2 * kRecords / t_relay, mb / t_relay);
        std::printf("merger: %8.0f merged records/s (%.0f input records/s)  %8.0f MB/s\n", kRecords / t_merger,
                    2 * kRecords / t_merger, mb / t_merger);
        kel_bench::print_ratio("merger throughput / relay throughput (same traffic)", t_relay / t_merger, ">= 0.7");

        // What the merger may hold: its byte budget (the messages queued for the
        // open scan and the frames its output holds for a slow peer), then per
        // input its receive queue and one message being received, per output its
        // send queue and one being sent, each a merged record (both inputs'
        // frames), and one merged record in hand: the bytes in use in its heap.
        // Above them, the heap's free blocks: freed blocks stay with the process
        // for the next frame (keep_large_blocks), and blocks of two sizes (input
        // frames, merged records twice as large) leave holes between those in
        // use that the next block does not always fit. Measured with mallinfo2
        // inside the merger at each new peak of its heap, the 14 merger
        // processes of two runs of this benchmark: 94 to 101 MiB in use (the
        // budget at most one frame past its 64 MiB, ZeroMQ's queues and the
        // record in hand at most 36 MiB of the 38 counted here), 11 to 26 MiB
        // free in the heap, and VmHWM the idle figure plus the heap within
        // 0.2 MiB. The bound allows a quarter of the bytes in use for those
        // free blocks.
        const int queue = kel::kDefaultMergerQueue;
        const double input_mib = traffic[0].collect.size() / 1048576.0;
        const double merged_mib = 2 * input_mib;
        const double budget_mib = kBudget / 1048576.0;
        const double in_use = budget_mib + 2 * (queue + 1) * input_mib + (queue + 1 + 1) * merged_mib;
        const double held = in_use * 1.25;
        std::printf("merger peak resident memory (VmHWM) against the bound its budget, queues and heap set\n"
                    "  (KEL_MERGER_QUEUE_BYTES %.0f MiB, KEL_MERGER_QUEUE %d): in use\n"
                    "  %.0f MiB + 2 inputs x (%d + 1) x %.0f MiB + 1 output x (%d + 1 + 1 in hand) x %.0f MiB = %.0f MiB,\n"
                    "  and a quarter of that free in the heap: idle + %.0f MiB\n",
                    budget_mib, queue, budget_mib, queue, input_mib, queue, merged_mib, in_use, held);
        // a tenth of the rate the merger forwards at full speed
        const auto tenth = std::chrono::microseconds(static_cast<long>(10 * t_merger / kRecords * 1e6));
        struct Case {
            const char* name;
            std::chrono::milliseconds late;
            std::chrono::microseconds pause;
            std::chrono::milliseconds stall = 0ms;
        };
        const Case cases[] = {{"both inputs at full speed", 0ms, 0us},
                              {"input 1 starts 1 s late (input 0 runs ahead)", 1000ms, 0us},
                              {"a slow consumer (1 ms per record)", 0ms, 1000us},
                              {"a consumer at a tenth of the send rate", 0ms, tenth},
                              {"a consumer that takes nothing for three peer waits (1 s each)", 0ms, 0us, 3000ms}};
        for (const Case& c : cases) {
            MergerRun run = merger_run(traffic, c.late, c.pause, c.stall);
            const double bound = run.idle_mib + held;
            std::printf("  %s: idle %.0f MiB, half way %.0f MiB, at the end %.0f MiB, bound %.0f MiB\n", c.name,
                        run.idle_mib, run.half_mib, run.end_mib, bound);
            const std::string what = std::string("merger peak memory / bound, ") + c.name;
            kel_bench::print_ratio(what.c_str(), run.end_mib / bound, "<= 1");
            const std::string flat = std::string("merger peak memory at the end / half way, ") + c.name;
            kel_bench::print_ratio(flat.c_str(), run.end_mib / run.half_mib, "<= 1.1, flat");
            const std::string whole = std::string("merged records delivered whole, ending with the stop, ") + c.name;
            kel_bench::print_ratio(whole.c_str(), run.last == "detector_scan_stop" ? 1.0 : 0.0, "= 1");
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_merger: %s\n", e.what());
        return 1;
    }
}
