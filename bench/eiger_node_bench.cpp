// frame_feed as a process at full speed: eiger_sim pushes pre-encoded
// 2162x2068 "<u2" image frames; frames per second at a bare PULL sink (the
// send rate) and through frame_feed to a ROUTER sink, in the same run, as
// plain typed arrays and as bslz4 blocks (against decoding alone, in this
// process); the node's frame rate against the detector's 750 Hz; the node's
// peak resident memory after 1,000 and after 2,000 frames (its input and output
// queues bounded to 32 frames: the sender is faster than the node).
// KEL_BENCH_TRACE=1 prints the node's peak memory every 250 frames.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "bench_util.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRows = 2162, kCols = 2068;
constexpr int kDistinct = 4;  // distinct images, cycled

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> frames(const std::string& compression) {
    std::vector<std::string> out;
    for (int i = 0; i < kDistinct; ++i) {
        out.push_back(kel_test::EigerSim::cbor_image(1, i, kel_test::EigerSim::image(i, "<u2", kRows, kCols), compression));
    }
    return out;
}

bool recv_one(zmq::socket_t& s, std::vector<zmq::message_t>& parts) {
    parts.clear();
    do {
        zmq::message_t m;
        if (!s.recv(m)) return false;
        parts.push_back(std::move(m));
    } while (parts.back().more());
    return true;
}

// Frames per second from eiger_sim straight into a PULL sink.
double send_rate(const std::vector<std::string>& wire, int n) {
    kel_test::TempDir dir;
    kel_test::EigerSim sim((dir / "d").string());
    zmq::context_t ctx(1);
    zmq::socket_t sink(ctx, zmq::socket_type::pull);
    sink.set(zmq::sockopt::rcvtimeo, 60000);
    sink.connect("tcp://127.0.0.1:" + std::to_string(sim.stream_port()));
    std::thread pusher([&] {
        for (int i = 0; i < n; ++i) sim.push_raw(wire[static_cast<std::size_t>(i % kDistinct)]);
    });
    std::vector<zmq::message_t> parts;
    recv_one(sink, parts);
    const auto t0 = Clock::now();
    for (int i = 1; i < n; ++i)
        if (!recv_one(sink, parts)) break;
    const double rate = (n - 1) / seconds_since(t0);
    pusher.join();
    return rate;
}

struct NodeRun {
    double rate = 0;
    double peak_early = 0, peak_late = 0;
};

// Frames per second through frame_feed into a ROUTER sink; the node's peak
// memory after `early` frames and at the end.
NodeRun node_rate(const std::vector<std::string>& wire, int n, int early) {
    kel_test::TempDir dir;
    kel_test::EigerSim sim((dir / "d").string());
    zmq::context_t ctx(1);
    zmq::socket_t sink(ctx, zmq::socket_type::router);
    sink.set(zmq::sockopt::rcvtimeo, 60000);
    sink.bind("tcp://127.0.0.1:*");
    const std::string ep = sink.get(zmq::sockopt::last_endpoint);
    const std::string sink_port = ep.substr(ep.rfind(':') + 1);
    kel_test::ChildProcess node(kel_test::bin("frame_feed"),
                                {"-i", "127.0.0.1", "-p", std::to_string(sim.stream_port()), "-n", "det1", "-o",
                                 "127.0.0.1:" + sink_port, "-c", "127.0.0.1:" + std::to_string(kel_bench::free_tcp_port())},
                                {{"HOME", dir.str()}, {"KEL_EIGER_QUEUE", "32"}, {"KEL_OUTPUT_QUEUE", "32"}});
    std::thread pusher([&] {
        for (int i = 0; i < n; ++i) sim.push_raw(wire[static_cast<std::size_t>(i % kDistinct)]);
    });
    NodeRun r;
    std::vector<zmq::message_t> parts;
    recv_one(sink, parts);
    const auto t0 = Clock::now();
    int got = 1;
    for (; got < n; ++got) {
        if (!recv_one(sink, parts)) break;
        if (got == early) r.peak_early = kel_bench::status_mib("VmHWM", node.pid());
        if (std::getenv("KEL_BENCH_TRACE") && got % 250 == 0) std::printf("  %d frames: peak %.0f MiB\n", got, kel_bench::status_mib("VmHWM", node.pid()));
    }
    r.rate = (got - 1) / seconds_since(t0);
    r.peak_late = kel_bench::status_mib("VmHWM", node.pid());
    pusher.join();
    if (got < n) std::printf("frame_feed delivered %d of %d frames\n%s\n", got, n, node.err().c_str());
    return r;
}

double decode_rate(const std::vector<std::string>& wire, int n) {
    std::vector<kel::Buffer> buffers;
    for (const std::string& w : wire) buffers.push_back(kel::Buffer::copy_of(w));
    kel::Value keep;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) keep = kel::eiger::decode_frame(buffers[static_cast<std::size_t>(i % kDistinct)]);
    return n / seconds_since(t0);
}

}  // namespace

int main() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    const std::vector<std::string> plain = frames("none"), bslz4 = frames("bslz4");

    const double send = send_rate(plain, 400);
    const NodeRun through = node_rate(plain, 2000, 1000);
    const double decode = decode_rate(bslz4, 200);
    const NodeRun packed = node_rate(bslz4, 500, 100);

    std::printf("2162x2068 <u2 frames: send %.0f/s, frame_feed plain %.0f/s, bslz4 decode alone %.0f/s, "
                "frame_feed bslz4 %.0f/s; node peak %.0f MiB after 1000 frames, %.0f MiB after 2000\n",
                send, through.rate, decode, packed.rate, through.peak_early, through.peak_late);
    kel_bench::print_ratio("frame_feed plain typed arrays / send rate", through.rate / send, ">= 0.7");
    kel_bench::print_ratio("frame_feed bslz4 / decode-only rate", packed.rate / decode, ">= 0.8");
    kel_bench::print_ratio("frame_feed plain frames/s / 750 Hz", through.rate / 750.0, ">= 1");
    kel_bench::print_ratio("frame_feed bslz4 frames/s / 750 Hz", packed.rate / 750.0, ">= 1");
    kel_bench::print_ratio("node peak RSS after 2000 / after 1000 frames", through.peak_late / through.peak_early, "~ 1.0");
    return 0;
}
