// The storage pipeline end to end: one sender, the acknowledging stop merger
// (kel_run AlignWorkerStopRunAck) and archiveNode as processes, 500 frames of
// 2048x2048 uint16 written to an HDF5 file in a temporary folder.
//
// Figures, measured in the same run, best of three alternating rounds:
//  - baselines: raw HDF5 appends of the same frames by a minimal loop with the
//    writer's chunking (one frame per chunk); raw ZeroMQ PUSH/PULL of the same
//    bytes over loopback TCP; one hop into HDF5 (a minimal PULL receiver that
//    writes each frame it gets with H5Dwrite_chunk, same frames and chunking;
//    and the same with the extent set once, to see what the per-frame extent
//    change costs);
//  - the pipeline end to end (first send to the node's "stopped" log line),
//    as ratios to the baselines; per process (sender, merger, node) the page
//    faults per frame and the CPU seconds of the scan;
//  - the stages on their own, each drained by its sink while the sender sends
//    (sender -> merger -> sink; the same through a raw relay on one and on two
//    I/O threads; sender -> archiveNode), to see which one bounds the pipeline;
//  - the merger's and archiveNode's peak resident memory (VmHWM) against the
//    bounds their queues set (the merger's with its byte budget and the free
//    blocks of its heap).
// The files go to /dev/shm unless TMPDIR names another folder.
#include <hdf5.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "storage_node.hpp"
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
constexpr int kRounds = 3;
constexpr int kQueue = 8;  // messages a sender or a sink may hold in its own queue
constexpr int kReceiveQueue = 16;  // archiveNode's default storage.receiveQueue
constexpr int kMergerQueue = kel::kDefaultMergerQueue;  // the merger's default KEL_MERGER_QUEUE
// The merger's byte budget here (KEL_MERGER_QUEUE_BYTES): what it may hold for
// a slower archiveNode, small enough to show in its memory figure.
constexpr std::size_t kMergerBudget = std::size_t{64} << 20;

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

// Page faults and CPU time of a process (or of the calling thread).
struct Usage {
    double faults = 0;
    double cpu = 0;  // seconds, user and system
    Usage operator-(const Usage& o) const { return {faults - o.faults, cpu - o.cpu}; }
};

Usage usage_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
    std::vector<std::string> f{"pid", "comm"};
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 15) return {};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stod(f[9]) + std::stod(f[11]), (std::stod(f[13]) + std::stod(f[14])) / tick};
}

Usage usage_of_this_thread() {
    rusage r{};
    ::getrusage(RUSAGE_THREAD, &r);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {static_cast<double>(r.ru_minflt + r.ru_majflt), s(r.ru_utime) + s(r.ru_stime)};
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

// A PULL socket bound on a free loopback port, holding at most kQueue frames.
struct Puller {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::pull};
    int port = kel_test::free_port();
    Puller() {
        sock.set(zmq::sockopt::rcvhwm, kQueue);
        sock.bind("tcp://127.0.0.1:" + std::to_string(port));
    }
};

// Pushes the raw frame kFrames times to `port`, on a thread and a context of its own.
std::thread push_frames(const std::string& bytes, int port) {
    return std::thread([&bytes, port] {
        zmq::context_t own;
        zmq::socket_t push = sender_socket(own, zmq::socket_type::push, port);
        for (int i = 0; i < kFrames; ++i) send_unowned(push, bytes);
        push.close();
    });
}

// (b) The same bytes from a PUSH to a PULL over loopback TCP.
double raw_zmq_seconds(const kel::NdArray& f) {
    const std::string bytes(reinterpret_cast<const char*>(f.data()), f.nbytes());
    Puller pull;
    auto t0 = Clock::now();
    std::thread sender = push_frames(bytes, pull.port);
    for (int i = 0; i < kFrames; ++i) {
        zmq::message_t m;
        (void)pull.sock.recv(m);
    }
    double s = seconds_since(t0);
    sender.join();
    return s;
}

// (c) One hop into HDF5: a minimal PULL receiver that writes every frame it
// gets as one chunk of an appendable dataset (H5Dset_extent, H5Dwrite_chunk).
// With `extent_once`, the dataset is given all its rows before the first
// frame instead of one more per frame: what the per-frame extent change costs.
double one_hop_seconds(const kel::NdArray& f, const std::string& folder, bool extent_once = false) {
    const std::string bytes(reinterpret_cast<const char*>(f.data()), f.nbytes());
    const std::string path = folder + "/hop.h5";
    Puller pull;
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    hsize_t dims[3] = {0, kSide, kSide}, maxdims[3] = {H5S_UNLIMITED, kSide, kSide}, chunk[3] = {1, kSide, kSide};
    auto t0 = Clock::now();
    std::thread sender = push_frames(bytes, pull.port);
    hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
    hid_t space = H5Screate_simple(3, dims, maxdims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 3, chunk);
    hid_t dataset = H5Dcreate2(file, "frames", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    bool ok = file >= 0 && dataset >= 0;
    if (extent_once) {
        hsize_t all[3] = {kFrames, kSide, kSide};
        ok = ok && H5Dset_extent(dataset, all) >= 0;
    }
    for (hsize_t i = 0; i < kFrames; ++i) {
        zmq::message_t m;
        (void)pull.sock.recv(m);
        hsize_t size[3] = {i + 1, kSide, kSide}, offset[3] = {i, 0, 0};
        ok = ok && (extent_once || H5Dset_extent(dataset, size) >= 0) &&
             H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset, m.size(), m.data()) >= 0;
    }
    H5Dclose(dataset);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
    double s = seconds_since(t0);
    H5Pclose(fapl);
    sender.join();
    std::filesystem::remove(path);
    if (!ok) throw std::runtime_error("the one-hop writer failed");
    return s;
}

using Node = kel_bench::StorageNode;

// The acknowledging merger as kel_run starts it, with the default merger
// settings but the byte budget kMergerBudget.
struct Merger {
    kel_test::TempDir home;
    int input = kel_test::free_port();
    kel_test::ChildProcess process;
    explicit Merger(int output)
        : process(kel_test::bin("kel_run"),
                  {"AlignWorkerStopRunAck", "-n", "bench_merger", "-i", "127.0.0.1:" + std::to_string(input), "-o",
                   "127.0.0.1:" + std::to_string(output)},
                  {{"HOME", home.str()}, {"KEL_MERGER_QUEUE_BYTES", std::to_string(kMergerBudget)}}) {
        if (!process.wait_for_output("AlignWorkerRun name:bench_merger", 20s)) {
            throw std::runtime_error("the merger did not start: " + process.err());
        }
    }
    double peak_mib() const { return kel_bench::status_mib("VmHWM", process.pid()); }
};

// Waits for the merger's acknowledgement of the stop on the sender's socket.
void expect_ack(zmq::socket_t& s) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, 60s) == 0) throw std::runtime_error("no stream end ack");
    zmq::message_t m;
    (void)s.recv(m);
}

// What archiveNode holds after a first scan of a few small frames above what
// it held idle: the pages of the HDF5 library's code and data that writing a
// file first touches (file-backed, about 3 MiB) and the fixed state HDF5 and
// ZeroMQ set up for a file and a connection (about 2 MiB). Paid once per
// process: a scan of thousands of frames holds no more than that above its
// queue (bench_node_memory shows it).
double first_scan_mib() {
    Node node;
    const double idle = node.peak_mib();
    const Scan small = scan_of(kel::NdArray::from(std::vector<std::uint16_t>(64 * 64, 1), {64, 64}));
    zmq::context_t ctx;
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, node.port);
    send_scan(s, small, 4);
    expect_ack(s);
    return node.peak_mib() - idle;
}

struct PipelineRun {
    double seconds = 0;
    Usage sender, merger, node;  // over the scan
    double node_idle_mib = 0, node_peak_mib = 0;
    double merger_idle_mib = 0, merger_peak_mib = 0;
};

// sender -> merger -> archiveNode -> HDF5
PipelineRun pipeline(const Scan& scan, int frames) {
    Node node;
    Merger merger(node.port);
    PipelineRun run;
    run.node_idle_mib = node.peak_mib();
    run.merger_idle_mib = merger.peak_mib();
    zmq::context_t ctx;
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, merger.input);
    const Usage sender0 = usage_of_this_thread(), merger0 = usage_of(merger.process.pid()),
                node0 = usage_of(node.process->pid());
    auto t0 = Clock::now();
    send_scan(s, scan, frames);
    expect_ack(s);
    run.sender = usage_of_this_thread() - sender0;
    while (!node.stopped()) {
        if (seconds_since(t0) > 300) throw std::runtime_error("archiveNode did not stop the scan: " + node.process->err());
        std::this_thread::sleep_for(1ms);
    }
    run.seconds = seconds_since(t0);
    run.merger = usage_of(merger.process.pid()) - merger0;
    run.node = usage_of(node.process->pid()) - node0;
    run.node_peak_mib = node.peak_mib();
    run.merger_peak_mib = merger.peak_mib();
    if (node.rows() != static_cast<std::size_t>(frames)) throw std::runtime_error("the file does not hold every frame");
    return run;
}

// A ROUTER on a context of its own that takes a scan's messages and drops
// them, holding at most kQueue of them.
struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port = kel_test::free_port();
    Sink() {
        sock.set(zmq::sockopt::rcvhwm, kQueue);
        sock.bind("tcp://127.0.0.1:" + std::to_string(port));
    }
    void take(int count) {
        for (int i = 0; i < count; ++i) {
            zmq::message_t id, m;
            (void)sock.recv(id);
            (void)sock.recv(m);
        }
    }
};

// Seconds from the first send of a scan to `input` until the sink, reading
// all the while, has every message of it.
double scan_through(const Scan& scan, int input, Sink& sink) {
    zmq::context_t ctx;  // one I/O thread each, as in separate processes
    zmq::socket_t s = sender_socket(ctx, zmq::socket_type::dealer, input);
    auto t0 = Clock::now();
    std::thread sender([&] { send_scan(s, scan, kFrames); });
    sink.take(kFrames + 2);
    double seconds = seconds_since(t0);
    sender.join();
    return seconds;
}

// sender -> merger -> sink
double merger_stage(const Scan& scan) {
    Sink sink;
    Merger merger(sink.port);
    return scan_through(scan, merger.input, sink);
}

// sender -> a process-free ROUTER-to-DEALER relay, on a context of
// `io_threads` I/O threads (with two, input and output on different ones):
// what one forwarding hop costs by itself.
double relay_stage(const Scan& scan, int io_threads) {
    Sink sink;
    zmq::context_t relay_ctx(io_threads);
    zmq::socket_t in(relay_ctx, zmq::socket_type::router), out(relay_ctx, zmq::socket_type::dealer);
    const int relay_port = kel_test::free_port();
    in.set(zmq::sockopt::rcvhwm, kQueue);
    out.set(zmq::sockopt::sndhwm, kQueue);
    if (io_threads > 1) {
        in.set(zmq::sockopt::affinity, std::uint64_t{1});
        out.set(zmq::sockopt::affinity, std::uint64_t{2});
    }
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

// `grown_mib`: how much the process's peak memory grew over the scan; its
// first touch alone makes grown_mib x 256 page faults (4 KiB pages), once.
void print_usage(const char* who, const Usage& u, int frames, double seconds, double grown_mib = 0) {
    std::printf("    %-7s %8.1f page faults/frame (first touch of its peak memory: %5.1f) %7.2f CPU s (%3.0f%% of the scan)\n",
                who, u.faults / frames, grown_mib * 256 / frames, u.cpu, 100.0 * u.cpu / seconds);
}

}  // namespace

int main() {
    kel::keep_large_blocks();  // as every node program does: the baselines run under the same allocator rules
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
        std::printf("HDF5 files in %s; best of %d alternating rounds\n", std::filesystem::temp_directory_path().c_str(),
                    kRounds);

        double t_hdf5 = 1e30, t_zmq = 1e30, t_hop = 1e30, t_hop_once = 1e30, t_merger = 1e30, t_relay1 = 1e30,
               t_relay2 = 1e30, t_node = 1e30;
        PipelineRun best;
        best.seconds = 1e30;
        double node_peak = 0, node_idle = 0, merger_peak = 0, merger_idle = 0;
        // Each run starts with no dirty pages of the runs before it waiting to be written out.
        auto clean = [] { ::sync(); };
        for (int round = 0; round < kRounds; ++round) {
            clean();
            t_hdf5 = std::min(t_hdf5, raw_hdf5_seconds(f, folder.str()));
            t_zmq = std::min(t_zmq, raw_zmq_seconds(f));
            clean();
            t_hop = std::min(t_hop, one_hop_seconds(f, folder.str()));
            clean();
            t_hop_once = std::min(t_hop_once, one_hop_seconds(f, folder.str(), true));
            clean();
            PipelineRun run = pipeline(scan, kFrames);
            std::printf("  round %d: pipeline %.1f frames/s\n", round + 1, kFrames / run.seconds);
            print_usage("sender", run.sender, kFrames, run.seconds);
            print_usage("merger", run.merger, kFrames, run.seconds, run.merger_peak_mib - run.merger_idle_mib);
            print_usage("node", run.node, kFrames, run.seconds, run.node_peak_mib - run.node_idle_mib);
            if (run.seconds < best.seconds) best = run;
            node_peak = std::max(node_peak, run.node_peak_mib);
            node_idle = std::max(node_idle, run.node_idle_mib);
            merger_peak = std::max(merger_peak, run.merger_peak_mib);
            merger_idle = std::max(merger_idle, run.merger_idle_mib);
            t_merger = std::min(t_merger, merger_stage(scan));
            t_relay1 = std::min(t_relay1, relay_stage(scan, 1));
            t_relay2 = std::min(t_relay2, relay_stage(scan, 2));
            clean();
            t_node = std::min(t_node, node_stage(scan));
        }
        clean();
        const double peak_250 = std::max(pipeline(scan, kFrames / 2).node_peak_mib, pipeline(scan, kFrames / 2).node_peak_mib);
        const double t_pipe = best.seconds;

        auto line = [&](const char* what, double s) {
            std::printf("%-46s %8.1f frames/s %8.0f MB/s\n", what, kFrames / s, mb / s);
        };
        line("raw HDF5 appends (a)", t_hdf5);
        line("raw ZeroMQ PUSH/PULL (b)", t_zmq);
        line("one hop into HDF5 (c)", t_hop);
        line("one hop into HDF5, extent set once", t_hop_once);
        line("pipeline end to end", t_pipe);
        line("  stage: sender -> merger -> sink", t_merger);
        line("  stage: sender -> raw relay (1 I/O thread)", t_relay1);
        line("  stage: sender -> raw relay (2 I/O threads)", t_relay2);
        line("  stage: sender -> archiveNode -> HDF5", t_node);
        std::printf("per process, fastest pipeline run:\n");
        print_usage("sender", best.sender, kFrames, best.seconds);
        print_usage("merger", best.merger, kFrames, best.seconds, best.merger_peak_mib - best.merger_idle_mib);
        print_usage("node", best.node, kFrames, best.seconds, best.node_peak_mib - best.node_idle_mib);
        kel_bench::print_ratio("pipeline / raw HDF5 appends", t_hdf5 / t_pipe, "-");
        kel_bench::print_ratio("pipeline / raw ZeroMQ PUSH/PULL", t_zmq / t_pipe, "-");
        kel_bench::print_ratio("pipeline / one hop into HDF5", t_hop / t_pipe, ">= 0.8");
        kel_bench::print_ratio("pipeline / the slower of the two", std::max(t_hdf5, t_zmq) / t_pipe, ">= 0.5");
        kel_bench::print_ratio("one hop into HDF5 / the same with the extent set once", t_hop_once / t_hop, "-");
        kel_bench::print_ratio("archiveNode stage / one hop into HDF5", t_hop / t_node, "-");
        const bool hop_slower = t_merger > t_node;
        std::printf("slowest stage: %s; pipeline / that stage %.3f\n",
                    hop_slower ? "the merger's forwarding hop" : "archiveNode writing HDF5",
                    (hop_slower ? t_merger : t_node) / t_pipe);

        const double message_mib = scan.collect.size() / 1048576.0;
        // What the node may hold: the messages its endpoint queues (storage.receiveQueue,
        // default 16), the one ZeroMQ is receiving and the one in hand, above what it
        // holds idle and what its first scan adds once (see first_scan_mib).
        const double first_scan = first_scan_mib();
        const double node_bound = node_idle + first_scan + (kReceiveQueue + 2) * message_mib;
        std::printf("archiveNode peak resident memory (VmHWM): idle %.0f MiB; after %d frames %.0f MiB, after %d frames %.0f MiB;\n"
                    "  bound set by the receive queue (%d messages + 1 being received + 1 in hand) above idle\n"
                    "  and the %.1f MiB a first scan of 4 small frames adds once: %.0f MiB\n",
                    node_idle, kFrames / 2, peak_250, kFrames, node_peak, kReceiveQueue, first_scan, node_bound);
        kel_bench::print_ratio("archiveNode peak memory after 250 frames / bound", peak_250 / node_bound, "<= 1");
        kel_bench::print_ratio("archiveNode peak memory after 500 frames / bound", node_peak / node_bound, "<= 1");
        // What the merger may hold: its byte budget (frames its output holds while
        // archiveNode is busy), its input's and its output's queues (KEL_MERGER_QUEUE,
        // default 8) with one message being received and one being sent on each, and
        // the one in hand: the bytes in use in its heap, above what it holds idle.
        // Above them, the heap's free blocks: freed frames stay with the process for
        // the next one (keep_large_blocks) and leave holes between those in use that
        // the next frame does not always fit. Measured with mallinfo2 inside the
        // merger at each new peak of its heap, the 8 merger processes of one run:
        // 88 to 184 MiB in use (at most 64 MiB of the budget and 17 frames in
        // ZeroMQ's queues), 0 to 32 MiB free in the heap, and VmHWM at most the
        // idle figure plus the heap. The bound allows a quarter of the bytes in use
        // for those free blocks, as bench_merger does.
        const double budget_mib = kMergerBudget / 1048576.0;
        const double merger_in_use = budget_mib + (2 * (kMergerQueue + 1) + 1) * message_mib;
        const double merger_bound = merger_idle + 1.25 * merger_in_use;
        std::printf("merger peak resident memory (VmHWM): idle %.0f MiB; after %d frames %.0f MiB;\n"
                    "  bound set by its budget (%.0f MiB) and queues (2 x (%d messages + 1) + 1 in hand), %.0f MiB in use,\n"
                    "  and a quarter of that free in its heap, above idle: %.0f MiB\n",
                    merger_idle, kFrames, merger_peak, budget_mib, kMergerQueue, merger_in_use, merger_bound);
        kel_bench::print_ratio("merger peak memory / bound", merger_peak / merger_bound, "<= 1");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
}
