// crest_finder as a process: 500 images of 2048x2048 uint16 (8 MiB each) from
// a producer through the node to a ROUTER sink, against a raw PUSH/PULL relay
// process forwarding the same bytes, measured in the same run (best of 3).
//
// Figures: the node's throughput as a ratio to the raw relay's (target 0.7),
// and the node's peak resident memory after all images against after half of
// them (flat: about 1.0, once its bounded queues have filled).
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSide = 2048;
constexpr std::size_t kImageBytes = kSide * kSide * sizeof(std::uint16_t);
constexpr int kImages = 500;
constexpr int kQueue = 8;  // messages a sender or receiver of the bench holds

std::string image() {
    std::string bytes(kImageBytes, '\0');
    for (std::size_t i = 0; i < kImageBytes / 2; ++i) {
        auto v = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
        std::memcpy(&bytes[2 * i], &v, 2);
    }
    return bytes;
}

// Sends bytes that outlive the socket without copying them, as a detector does.
void send_unowned(zmq::socket_t& s, const std::string& bytes) {
    zmq::message_t m(const_cast<char*>(bytes.data()), bytes.size(), nullptr, nullptr);
    s.send(m, zmq::send_flags::none);
}

zmq::socket_t socket(zmq::context_t& ctx, zmq::socket_type type) {
    zmq::socket_t s(ctx, type);
    s.set(zmq::sockopt::sndhwm, kQueue);
    s.set(zmq::sockopt::rcvhwm, kQueue);
    s.set(zmq::sockopt::linger, 0);
    return s;
}

// A child process that forwards `messages` frames from a bound PULL to a PUSH
// connected to the sink, message by message without copying; like the node,
// its input has a context (and I/O thread) of its own.
pid_t raw_relay(int in_port, int out_port, int messages) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    {
        zmq::context_t in_ctx(1), out_ctx(1);
        zmq::socket_t in = socket(in_ctx, zmq::socket_type::pull);
        zmq::socket_t out = socket(out_ctx, zmq::socket_type::push);
        in.bind("tcp://127.0.0.1:" + std::to_string(in_port));
        out.connect("tcp://127.0.0.1:" + std::to_string(out_port));
        out.set(zmq::sockopt::linger, -1);
        for (int i = 0; i < messages; ++i) {
            zmq::message_t m;
            (void)in.recv(m);
            out.send(m, zmq::send_flags::none);
        }
    }
    ::_exit(0);
}

double kib_of(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
    return 0;
}

// Seconds for the raw relay to carry the images.
double run_raw(const std::string& bytes) {
    zmq::context_t ctx(2);
    zmq::socket_t sink = socket(ctx, zmq::socket_type::pull);
    sink.bind("tcp://127.0.0.1:*");
    std::string ep = sink.get(zmq::sockopt::last_endpoint);
    int sink_port = std::stoi(ep.substr(ep.rfind(':') + 1));
    int relay_port = kel_test::free_port();
    pid_t relay = raw_relay(relay_port, sink_port, kImages);
    zmq::socket_t producer = socket(ctx, zmq::socket_type::push);
    producer.connect("tcp://127.0.0.1:" + std::to_string(relay_port));
    auto t0 = Clock::now();
    std::thread feed([&] {
        for (int i = 0; i < kImages; ++i) send_unowned(producer, bytes);
    });
    for (int i = 0; i < kImages; ++i) {
        zmq::message_t m;
        (void)sink.recv(m);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    feed.join();
    int status = 0;
    ::waitpid(relay, &status, 0);
    return seconds;
}

struct NodeRun {
    double seconds;
    double peak_after_half_kib, peak_after_all_kib;
};

// Seconds for crest_finder to turn one scan of the images into messages at the sink.
NodeRun run_node(const std::string& bytes) {
    zmq::context_t ctx(2);
    zmq::socket_t sink = socket(ctx, zmq::socket_type::router);
    sink.bind("tcp://127.0.0.1:*");
    std::string ep = sink.get(zmq::sockopt::last_endpoint);
    int sink_port = std::stoi(ep.substr(ep.rfind(':') + 1));
    int port = kel_test::free_port();
    kel_test::ChildProcess node(kel_test::bin("crest_finder"),
                                {"-i", "127.0.0.1", "-p", std::to_string(port), "-o", "127.0.0.1:" + std::to_string(sink_port)});
    if (!node.wait_for_output("Listening on", 20s)) throw std::runtime_error("crest_finder did not start: " + node.err());
    zmq::socket_t producer = socket(ctx, zmq::socket_type::push);
    producer.connect("tcp://127.0.0.1:" + std::to_string(port));
    std::string start = kel::dumps_json(kel::Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"frame_count", kImages}});
    std::string meta = R"({"shape": [2048, 2048], "dtype": "<u2"})";
    std::string empty;

    NodeRun run{};
    auto t0 = Clock::now();
    std::thread feed([&] {
        send_unowned(producer, start);
        for (int i = 0; i < kImages; ++i) {
            send_unowned(producer, meta);
            send_unowned(producer, bytes);
            send_unowned(producer, empty);
        }
    });
    for (int i = 0; i < kImages + 2; ++i) {  // start, the collects, stop
        zmq::message_t id, payload;
        (void)sink.recv(id);
        (void)sink.recv(payload);
        if (i == kImages / 2) run.peak_after_half_kib = kib_of(node.pid(), "VmHWM");
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.peak_after_all_kib = kib_of(node.pid(), "VmHWM");
    feed.join();
    return run;
}

}  // namespace

int main() {
    std::string bytes = image();
    double raw = 1e30;
    NodeRun best{1e30, 0, 0};
    for (int rep = 0; rep < 3; ++rep) {
        raw = std::min(raw, run_raw(bytes));
        NodeRun r = run_node(bytes);
        if (r.seconds < best.seconds) best = r;
    }
    double gb = static_cast<double>(kImages) * kImageBytes / 1e9;
    std::printf("bench_crest_finder: %d images of %zux%zu <u2 (%.1f GB) per run, best of 3\n", kImages, kSide, kSide, gb);
    std::printf("  raw PUSH/PULL relay process   %6.2f GB/s\n", gb / raw);
    std::printf("  crest_finder                  %6.2f GB/s\n", gb / best.seconds);
    std::printf("  crest_finder peak resident memory: %.0f MiB after %d images, %.0f MiB after %d\n",
                best.peak_after_half_kib / 1024, kImages / 2, best.peak_after_all_kib / 1024, kImages);
    kel_bench::print_ratio("crest_finder throughput / raw relay", raw / best.seconds, "0.7");
    kel_bench::print_ratio("crest_finder peak memory, all images / half of them",
                           best.peak_after_all_kib / std::max(best.peak_after_half_kib, 1.0), "1.0, flat");
    return 0;
}
