// The storage pipeline end to end: one sender, the acknowledging stop merger
// (kel_run AlignWorkerStopRunAck) and archiveNode as processes, 500 frames of
// 2048x2048 uint16 written to an HDF5 file in a temporary folder.
//
// Figures, measured in the same run:
//  - raw HDF5 appends of the same frames by a minimal loop with the writer's
//    chunking (kel_h5 Appendable, one frame per chunk), and raw ZeroMQ
//    PUSH/PULL of the same bytes over loopback TCP;
//  - the pipeline end to end (first send to the node's "stopped" log line),
//    as ratios to both baselines;
//  - the stages on their own (sender -> merger -> sink; the same through a
//    raw ROUTER-to-DEALER relay on one I/O thread; sender -> archiveNode), to
//    see which one bounds the pipeline;
//  - archiveNode's peak resident memory (VmHWM) after 250 and 500 frames,
//    against the bound its receive queue sets.
// The files go to /dev/shm unless TMPDIR names another folder.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "bench_util.hpp"
#include "kel/fabric.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSide = 2048;
constexpr std::size_t kFrameBytes = kSide * kSide * sizeof(std::uint16_t);
constexpr int kFrames = 500;
constexpr int kQueue = 8;  // messages a sender may hold in its own queue
constexpr int kReceiveQueue = 16;  // archiveNode's default storage.receiveQueue

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

kel::NdArray frame() {
    std::vector<std::uint16_t> pixels(kSide * kSide);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 20);
    return kel::NdArray::from(pixels, {kSide, kSide});
}

// The scan as the sender sends it: encoded once, sent as often as needed.
struct Scan {
    std::string start, collect, stop;
};

Scan scan_of(const kel::NdArray& f) {
    auto record = [](const char* type) {
        return kel::Value(kel::Map{{"type", type}, {"scan_id", 1}, {"scan_type", "bench"}});
    };
    kel::Value collect = record("detector_scan_collect");
    collect["frame"] = f;
    return {kel::encode_string(record("detector_scan_start")), kel::encode_string(collect),
            kel::encode_string(record("detector_scan_stop"))};
}

zmq::socket_t sender_socket(zmq::context_t& ctx, zmq::socket_type type, int port) {
    zmq::socket_t s(ctx, type);
    s.set(zmq::sockopt::sndhwm, kQueue);
    s.set(zmq::sockopt::linger, 5000);
    s.connect("tcp://127.0.0.1:" + std::to_string(port));
    return s;
}

// Sends bytes that outlive the socket without copying them, as a detector
// sends from its own frame buffers.
void send_unowned(zmq::socket_t& s, const std::string& bytes) {
    zmq::message_t m(const_cast<char*>(bytes.data()), bytes.size(), nullptr, nullptr);
    s.send(m, zmq::send_flags::none);
}

void send_scan(zmq::socket_t& s, const Scan& scan, int frames) {
    send_unowned(s, scan.start);
    for (int i = 0; i < frames; ++i) send_unowned(s, scan.collect);
    send_unowned(s, scan.stop);
}

// (a) The frames appended to one dataset by the HDF5 layer directly.
double raw_hdf5_seconds(const kel::NdArray& f, const std::string& folder) {
    const std::string path = folder + "/raw.h5";
    auto t0 = Clock::now();
    {
        kel::h5::File file(path, kel::h5::Mode::Create);
        auto dataset = kel::h5::Appendable::create(file.id(), "/entry/data/frames", f.dtype(), f.shape(), 0);
        const kel::Value row(f);
        for (int i = 0; i < kFrames; ++i) dataset.append(row);
        dataset.close();
        file.close();
    }
    double s = seconds_since(t0);
    std::filesystem::remove(path);
    return s;
}

// (b) The same bytes from a PUSH to a PULL over loopback TCP.
double raw_zmq_seconds(const kel::NdArray& f) {
    const std::string bytes(reinterpret_cast<const char*>(f.data()), f.nbytes());
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull);
    const int port = kel_test::free_port();
    pull.bind("tcp://127.0.0.1:" + std::to_string(port));
    auto t0 = Clock::now();
    std::thread sender([&] {
        zmq::context_t own;
        zmq::socket_t push = sender_socket(own, zmq::socket_type::push, port);
        for (int i = 0; i < kFrames; ++i) send_unowned(push, bytes);
        push.close();
    });
    for (int i = 0; i < kFrames; ++i) {
        zmq::message_t m;
        (void)pull.recv(m);
    }
    double s = seconds_since(t0);
    sender.join();
    return s;
}

// A storage node with its settings file in a temporary HOME.
struct Node {
    kel_test::TempDir home;
    int port = kel_test::free_port();
    std::optional<kel_test::ChildProcess> process;

    std::string file() const { return (home / "data" / "bench.h5").string(); }

    Node() {
        std::filesystem::create_directories(home / ".kel");
        std::ofstream(home / ".kel" / "kel_settings.yaml")
            << "storage:\n  ip: 127.0.0.1\n  port: " << port << "\n  holdIp: 127.0.0.1\n  holdPort: "
            << kel_test::free_port() << "\n  files:\n    file1:\n      filename: bench.h5\n      directorypath: "
            << (home / "data").string()
            << "\n      time_suffix: false\n      bench:\n        start:\n          scan_id: {datasetname: /entry/scan_id}\n"
               "        collect:\n          frame: {datasetname: /entry/data/frames}\n        stop: {}\n"
               "computerCenter:\n  enable: false\n";
        process.emplace(kel_test::bin("archiveNode"), std::vector<std::string>{"--log-level", "INFO"},
                        std::map<std::string, std::string>{{"HOME", home.str()}});
        // Ready when it answers.
        kel::Worker probe(kel::DEALER, "127.0.0.1", port);
        probe.setsockopt(ZMQ_LINGER, 0);
        probe.send_dumps(kel::Map{{"type", "get_current_filelist"}});
        if (!probe.poll_in(20000)) throw std::runtime_error("archiveNode does not answer: " + process->err());
        (void)probe.recv();
    }

    bool stopped() const { return process->err().find("archiveNode: scan 1 stopped") != std::string::npos; }

    // Peak resident memory in MiB.
    double peak_mib() const {
        std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }

    std::size_t rows() const {
        kel::h5::File f(file(), kel::h5::Mode::ReadOnly);
        return kel::h5::shape_of(f.id(), "/entry/data/frames").at(0);
    }
};

struct Merger {
    int input = kel_test::free_port();
    kel_test::ChildProcess process;
    explicit Merger(int output)
        : process(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "bench_merger", "-i",
                                             "127.0.0.1:" + std::to_string(input), "-o",
                                             "127.0.0.1:" + std::to_string(output)}) {
        if (!process.wait_for_output("AlignWorkerRun name:bench_merger", 20s)) {
            throw std::runtime_error("the merger did not start: " + process.err());
        }
    }
};

// Waits for the merger's acknowledgement of the stop on the sender's socket.
void expect_ack(zmq::socket_t& s) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, 60s) == 0) throw std::runtime_error("no stream end ack");
    zmq::message_t m;
    (void)s.recv(m);
}

struct PipelineRun {
    double seconds;
    double idle_mib;  // the node's peak before the scan
    double peak_mib;  // and after it
};

// sender -> merger -> archiveNode -> HDF5
PipelineRun pipeline(const Scan& scan, int frames) {
    Node node;
    const double idle = node.peak_mib();
    Merger merger(node.port);
    zmq::context_t ctx;
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, merger.input);
    auto t0 = Clock::now();
    send_scan(s, scan, frames);
    expect_ack(s);
    while (!node.stopped()) {
        if (seconds_since(t0) > 300) throw std::runtime_error("archiveNode did not stop the scan: " + node.process->err());
        std::this_thread::sleep_for(1ms);
    }
    double seconds = seconds_since(t0);
    if (node.rows() != static_cast<std::size_t>(frames)) throw std::runtime_error("the file does not hold every frame");
    return {seconds, idle, node.peak_mib()};
}

// A ROUTER on a context of its own that takes a scan's messages and drops them.
struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port = kel_test::free_port();
    Sink() { sock.bind("tcp://127.0.0.1:" + std::to_string(port)); }
};

// Seconds from the first send of a scan to `input` until the sink has every message of it.
double scan_through(const Scan& scan, int input, Sink& sink) {
    zmq::context_t ctx;  // one I/O thread each, as in separate processes
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, input);
    auto t0 = Clock::now();
    send_scan(s, scan, kFrames);
    for (int i = 0; i < kFrames + 2; ++i) {
        zmq::message_t id, m;
        (void)sink.sock.recv(id);
        (void)sink.sock.recv(m);
    }
    return seconds_since(t0);
}

// sender -> merger -> sink
double merger_stage(const Scan& scan) {
    Sink sink;
    Merger merger(sink.port);
    return scan_through(scan, merger.input, sink);
}

// sender -> a process-free ROUTER-to-DEALER relay on a context of one I/O
// thread, as the merger's -> sink: what one forwarding hop costs by itself.
double relay_stage(const Scan& scan) {
    Sink sink;
    zmq::context_t relay_ctx;
    zmq::socket_t in(relay_ctx, zmq::socket_type::router), out(relay_ctx, zmq::socket_type::dealer);
    const int relay_port = kel_test::free_port();
    in.bind("tcp://127.0.0.1:" + std::to_string(relay_port));
    out.connect("tcp://127.0.0.1:" + std::to_string(sink.port));
    std::thread relay([&] {
        for (int i = 0; i < kFrames + 2; ++i) {
            zmq::message_t identity, payload;
            (void)in.recv(identity);
            (void)in.recv(payload);
            out.send(payload, zmq::send_flags::none);
        }
    });
    double seconds = scan_through(scan, relay_port, sink);
    relay.join();
    return seconds;
}

// sender -> archiveNode -> HDF5, answered by "detector_scan_stop_ok"
double node_stage(const Scan& scan) {
    Node node;
    zmq::context_t ctx;
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, node.port);
    auto t0 = Clock::now();
    send_scan(s, scan, kFrames);
    expect_ack(s);
    return seconds_since(t0);
}

}  // namespace

int main() {
    // The files go to a memory-backed temporary folder unless TMPDIR names
    // another: the figures are about the software, not about the disk's
    // write-back of earlier runs.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    try {
        const double mb = kFrames * static_cast<double>(kFrameBytes) / 1e6;
        std::printf("pipeline: 1 sender -> AlignWorkerStopRunAck -> archiveNode -> HDF5, %d frames of %zux%zu uint16 (%.1f MB each)\n",
                    kFrames, kSide, kSide, kFrameBytes / 1e6);
        const kel::NdArray f = frame();
        const Scan scan = scan_of(f);
        kel_test::TempDir folder;
        std::printf("HDF5 files in %s\n", std::filesystem::temp_directory_path().c_str());

        double t_hdf5 = 1e30, t_zmq = 1e30, t_pipe = 1e30, t_merger = 1e30, t_relay = 1e30, t_node = 1e30;
        double peak_500 = 0, idle = 0;
        // Each run starts with no dirty pages of the runs before it waiting to be written out.
        auto clean = [] { ::sync(); };
        for (int round = 0; round < 2; ++round) {  // interleaved, best of two
            clean();
            t_hdf5 = std::min(t_hdf5, raw_hdf5_seconds(f, folder.str()));
            t_zmq = std::min(t_zmq, raw_zmq_seconds(f));
            clean();
            PipelineRun run = pipeline(scan, kFrames);
            t_pipe = std::min(t_pipe, run.seconds);
            peak_500 = std::max(peak_500, run.peak_mib);
            idle = std::max(idle, run.idle_mib);
            t_merger = std::min(t_merger, merger_stage(scan));
            t_relay = std::min(t_relay, relay_stage(scan));
            clean();
            t_node = std::min(t_node, node_stage(scan));
        }
        clean();
        const double peak_250 = std::max(pipeline(scan, kFrames / 2).peak_mib, pipeline(scan, kFrames / 2).peak_mib);

        auto line = [&](const char* what, double s) {
            std::printf("%-44s %8.1f frames/s %8.0f MB/s\n", what, kFrames / s, mb / s);
        };
        line("raw HDF5 appends (a)", t_hdf5);
        line("raw ZeroMQ PUSH/PULL (b)", t_zmq);
        line("pipeline end to end", t_pipe);
        line("  stage: sender -> merger -> sink", t_merger);
        line("  stage: sender -> raw relay (1 I/O thread)", t_relay);
        line("  stage: sender -> archiveNode -> HDF5", t_node);
        kel_bench::print_ratio("pipeline / raw HDF5 appends (frames/s and MB/s)", t_hdf5 / t_pipe, "-");
        kel_bench::print_ratio("pipeline / raw ZeroMQ PUSH/PULL (frames/s and MB/s)", t_zmq / t_pipe, "-");
        kel_bench::print_ratio("pipeline / the slower of the two", std::max(t_hdf5, t_zmq) / t_pipe, ">= 0.7");
        const bool hop_slower = t_merger > t_node;
        std::printf("slowest stage: %s; pipeline / that stage %.3f\n",
                    hop_slower ? "the merger's forwarding hop" : "archiveNode writing HDF5",
                    (hop_slower ? t_merger : t_node) / t_pipe);
        // What the node may hold: the messages its endpoint queues (storage.receiveQueue,
        // default 16) and the one in hand, above what it holds idle.
        const double bound = idle + (kReceiveQueue + 1) * (scan.collect.size() / 1048576.0);
        std::printf("archiveNode peak resident memory (VmHWM): idle %.0f MiB; after %d frames %.0f MiB, after %d frames %.0f MiB;\n"
                    "  bound set by the receive queue (%d messages + 1 in hand): %.0f MiB\n",
                    idle, kFrames / 2, peak_250, kFrames, peak_500, kReceiveQueue, bound);
        kel_bench::print_ratio("archiveNode peak memory after 250 frames / bound", peak_250 / bound, "<= 1");
        kel_bench::print_ratio("archiveNode peak memory after 500 frames / bound", peak_500 / bound, "<= 1");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
}
