// archiveNode's resident memory over a long scan: one sender sends a scan
// straight to the node and the node's memory is read at intervals, to see
// whether it levels off or keeps growing with the number of frames.
//   bench_node_memory [side] [frames] [samples]
// Defaults: 4000 frames of 512x512 uint16, 16 samples. With 2048 1200 the
// frames are the detector's 8 MiB ones (mind the space: the file goes to
// /dev/shm unless TMPDIR names another folder).
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "bench_util.hpp"
#include "storage_node.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    try {
        const std::size_t side = argc > 1 ? std::stoul(argv[1]) : 512;
        const int frames = argc > 2 ? std::stoi(argv[2]) : 4000;
        const int samples = std::max(2, argc > 3 ? std::stoi(argv[3]) : 16);
        std::vector<std::uint16_t> pixels(side * side);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
        auto record = [](const char* type) { return kel::Value(kel::Map{{"type", type}, {"scan_id", 1}, {"scan_type", "bench"}}); };
        kel::Value collect = record("detector_scan_collect");
        collect["frame"] = kel::NdArray::from(pixels, {side, side});
        const std::string start = kel::encode_string(record("detector_scan_start")), body = kel::encode_string(collect),
                          stop = kel::encode_string(record("detector_scan_stop"));

        kel_bench::StorageNode node;
        auto figures = [&node] {
            std::printf("VmRSS %7.1f MiB (anonymous %7.1f, files %5.1f)  VmHWM %7.1f MiB\n", node.mib("VmRSS"),
                        node.mib("RssAnon"), node.mib("RssFile"), node.mib("VmHWM"));
        };
        std::printf("archiveNode, one scan of %d frames of %zux%zu uint16 (%.2f MiB messages)\n  idle:        ", frames, side,
                    side, body.size() / 1048576.0);
        figures();
        zmq::context_t ctx;
        zmq::socket_t s(ctx, zmq::socket_type::dealer);
        s.set(zmq::sockopt::sndhwm, 8);
        s.set(zmq::sockopt::linger, 5000);
        s.connect("tcp://127.0.0.1:" + std::to_string(node.port));
        auto send = [&s](const std::string& b) {
            zmq::message_t m(const_cast<char*>(b.data()), b.size(), nullptr, nullptr);
            s.send(m, zmq::send_flags::none);
        };
        send(start);
        const int step = std::max(1, frames / samples);
        double peak_half = 0;
        for (int i = 1; i <= frames; ++i) {
            send(body);
            if (i == frames / 2) peak_half = node.peak_mib();
            if (i % step == 0) {
                std::printf("  sent %6d: ", i);
                figures();
            }
        }
        send(stop);
        zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, 600s) == 0) throw std::runtime_error("no answer to the stop");
        zmq::message_t answer;
        (void)s.recv(answer);
        const double peak = node.peak_mib();
        std::printf("  stopped (%s): ", answer.to_string().c_str());
        figures();
        if (node.rows() != static_cast<std::size_t>(frames)) throw std::runtime_error("the file does not hold every frame");
        kel_bench::print_ratio("archiveNode peak memory after all frames / after half of them", peak / peak_half, "1");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_node_memory: %s\n", e.what());
        return 1;
    }
}
