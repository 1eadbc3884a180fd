// Two inputs each send 2,000 records carrying one 1 MiB frame (a start, 1,998
// collects and a stop of one scan) through AlignWorkerStop to one output.
// Figures: merged records per second and MB/s, as a ratio to a trivial
// ROUTER-to-DEALER relay that forwards the same traffic without decoding it,
// measured in the same run; peak resident memory at start and end.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "kel/fabric.hpp"

namespace {

constexpr int kRecords = 2000;         // per input
constexpr std::size_t kFrame = 1 << 20;  // bytes per record's frame
// Messages a sender, an input and the relay's output may hold in their
// queues, so that memory shows what the merger itself holds.
constexpr int kQueue = 8;

// The encoded records of one input: start, collect, stop, each with its frame.
struct Traffic {
    std::string start, collect, stop;
};

Traffic traffic_of(int input) {
    std::string bytes(kFrame, static_cast<char>('a' + input));
    auto record = [&](const char* type) {
        kel::Value r;
        r["type"] = type;
        r["scan_id"] = 1;
        r["scan_type"] = "bench";
        r["frame" + std::to_string(input)] = kel::Bytes(bytes);
        return kel::encode_string(r);
    };
    return {record("detector_scan_start"), record("detector_scan_collect"), record("detector_scan_stop")};
}

// Sends one input's records to a ROUTER at `port` from a DEALER of its own.
void send_input(const Traffic& t, int port) {
    zmq::context_t ctx;
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::sndhwm, kQueue);
    dealer.set(zmq::sockopt::linger, -1);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < kRecords; ++i) {
        const std::string& m = i == 0 ? t.start : (i == kRecords - 1 ? t.stop : t.collect);
        dealer.send(zmq::buffer(m), zmq::send_flags::none);
    }
    dealer.close();
}

// Receives `count` messages at the sink; returns the seconds since `t0`.
double sink_until(zmq::socket_t& sink, int count, std::chrono::steady_clock::time_point t0) {
    for (int i = 0; i < count; ++i) {
        zmq::message_t identity, payload;
        (void)sink.recv(identity);
        (void)sink.recv(payload);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port;
    Sink() : port(kel_bench::free_tcp_port()) { sock.bind("tcp://127.0.0.1:" + std::to_string(port)); }
};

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
    std::thread a(send_input, std::cref(t[0]), in_ports[0]), b(send_input, std::cref(t[1]), in_ports[1]);
    double s = sink_until(sink.sock, 2 * kRecords, t0);
    a.join();
    b.join();
    relay.join();
    return s;
}

double merger_seconds(const Traffic (&t)[2]) {
    Sink sink;
    std::vector<kel::InputAddress> inputs = {{"127.0.0.1", kel_bench::free_tcp_port()},
                                             {"127.0.0.1", kel_bench::free_tcp_port()}};
    kel::AlignWorkerStop merger("bench_merger", inputs, {{"127.0.0.1", sink.port, std::nullopt}}, nullptr);
    // The merger's inputs keep ZeroMQ's default receive queue (the senders'
    // send queues are bounded), so this figure includes what they hold.
    std::atomic<bool> done = false;
    std::thread loop([&] {
        while (!done) merger.poll_once(std::chrono::milliseconds(20));
    });
    auto t0 = std::chrono::steady_clock::now();
    std::thread a(send_input, std::cref(t[0]), static_cast<int>(inputs[0].port));
    std::thread b(send_input, std::cref(t[1]), static_cast<int>(inputs[1].port));
    double s = sink_until(sink.sock, kRecords, t0);
    done = true;
    a.join();
    b.join();
    loop.join();
    if (!merger.stream_map.empty()) std::fprintf(stderr, "bench_merger: the scan did not end\n");
    return s;
}

}  // namespace

int main() {
    std::printf("merger: 2 inputs x %d records with one %zu KiB frame, AlignWorkerStop to one output\n", kRecords,
                kFrame / 1024);
    std::printf("peak RSS at start: %.1f MiB\n", kel_bench::status_mib("VmHWM"));
    const Traffic traffic[2] = {traffic_of(0), traffic_of(1)};
    double t_relay = 1e30, t_merger = 1e30;
    for (int round = 0; round < 2; ++round) {  // interleaved, best of two
        t_relay = std::min(t_relay, relay_seconds(traffic));
        t_merger = std::min(t_merger, merger_seconds(traffic));
    }
    const double mb = 2.0 * kRecords * kFrame / 1e6;
    std::printf("relay:  %8.0f records/s  %8.0f MB/s\n", 2 * kRecords / t_relay, mb / t_relay);
    std::printf("merger: %8.0f merged records/s (%.0f input records/s)  %8.0f MB/s\n", kRecords / t_merger,
                2 * kRecords / t_merger, mb / t_merger);
    kel_bench::print_ratio("merger throughput / relay throughput (same traffic)", t_relay / t_merger, ">= 0.7");
    std::printf("peak RSS at end: %.1f MiB\n", kel_bench::status_mib("VmHWM"));
    malloc_trim(0);  // what stays resident once the allocator has returned its free memory
    std::printf("resident after the runs: %.1f MiB\n", kel_bench::status_mib("VmRSS"));
    return 0;
}
