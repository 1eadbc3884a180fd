// The stop mergers' resident memory over many scans that cannot end with a
// step made only of stops: two inputs send scan after scan of 32 KiB collects
// to the merger process (kel_run AlignWorkerStopRun, AlignWorkerStopRunAck,
// and kel_fabric wired on its command line), and the merger's memory is read
// after the first scans and then at intervals, to see whether it stays flat.
//   bench_merger_scan_memory [scans] [samples] [kind] [program]
// (a kind or program named runs alone; scans 0 keeps each kind's number)
// Kinds of scan:
//   even          both inputs: a start, 10 collects and a stop (the baseline)
//   uneven        input 0: 20 collects, input 1: 18 (a detector missed two
//                 triggers); both stop
//   given up      input 0: a start, 10 collects and a stop; input 1: a start
//                 and 4 collects, then it gives the merger up (the next scan
//                 comes over a new connection) and never sends its stop
//   uneven stored 1000 step scans through the acknowledging merger into
//                 archiveNode: input 0 sends 20 collects of a 64x64 uint16
//                 image, input 1 18 of a position; each detector (a DEALER
//                 without routing id, as the detectors have) waits for its
//                 "stream end ack", and the next scan starts once archiveNode
//                 has stored this one (the merger acknowledges a stop when it
//                 reads it, so detectors that go on at once run ahead of a
//                 storage node that takes longer per scan, and the merger
//                 holds the frames archiveNode has not taken yet, within its
//                 byte budget: that is the budget's figure, not the scans')
// Each kind runs with the default byte budget and with one of 8 MB. Figures:
// resident memory at the end against after the first tenth of the scans
// (flat: at most a few per cent more), and the stops that reached the output.
// Then large frames: one scan whose input 0 sends 40 collects of 8 MiB at a
// 16 MiB budget, over its one connection, or each over a connection of its
// own (short-lived peers: the scan ends at the first, the rest is dropped);
// figures: the merger's peak memory growth against its bound (the budget,
// its input queues of `inputs x (queue + 1)` messages and the one read
// ahead), and a connection per frame against one connection (what tells
// the connections apart holds no frame: at most 1).
//   bench_merger_scan_memory large [program]   runs that part alone
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "kel/fabric.hpp"
#include "storage_node.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCollectBytes = 32 * 1024;

struct Kind {
    const char* name;
    int collects[2];   // per input and scan
    bool gives_up;     // input 1 leaves every scan without its stop, over a new connection
    bool stored = false;  // step scans into archiveNode, through the acknowledging merger alone
    int scans = 0;        // its scans unless the command line names a number (0: the bench's default)
};

// The records of one input.
struct Records {
    std::string start, collect, stop;
};

Records records_of(int input, int scan) {
    auto record = [&](const char* type, bool frame) {
        kel::Value r;
        r["type"] = type;
        r["scan_id"] = scan;
        r["scan_type"] = "bench";
        if (frame) r["frame" + std::to_string(input)] = kel::Bytes(std::string(kCollectBytes, static_cast<char>('a' + input)));
        return kel::encode_string(r);
    };
    return {record("detector_scan_start", false), record("detector_scan_collect", true), record("detector_scan_stop", false)};
}

// Takes every merged record at a ROUTER, counting the stops.
struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port;
    std::atomic<long> records{0}, stops{0};
    std::atomic<bool> done{false};
    std::thread reader;
    Sink() : port(kel_bench::free_tcp_port()) {
        sock.bind("tcp://127.0.0.1:" + std::to_string(port));
        reader = std::thread([this] {
            zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
            while (!done) {
                if (zmq::poll(&item, 1, 100ms) == 0) continue;
                zmq::message_t identity, payload;
                (void)sock.recv(identity);
                (void)sock.recv(payload);
                ++records;
                if (payload.to_string_view().find("detector_scan_stop") != std::string_view::npos) ++stops;
            }
        });
    }
    ~Sink() {
        done = true;
        reader.join();
    }
};

// One input's sender: a DEALER, made anew when it gives the merger up.
struct Sender {
    zmq::context_t& ctx;
    int port;
    std::unique_ptr<zmq::socket_t> sock;
    Sender(zmq::context_t& c, int p) : ctx(c), port(p) { renew(); }
    void renew() {
        if (sock) sock->close();
        sock = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
        sock->set(zmq::sockopt::linger, -1);
        sock->connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    void send(const std::string& m) { sock->send(zmq::buffer(m), zmq::send_flags::none); }
};

struct Program {
    const char* name;
    std::vector<std::string> args;  // before the wiring
    std::string started;            // its start-up line
};

// The merger, wired to inputs `in0` and `in1` and to an output at `out`.
std::unique_ptr<kel_test::ChildProcess> start_merger(const Program& program, long budget, const std::string& home,
                                                     int in0, int in1, int out) {
    std::map<std::string, std::string> env{{"HOME", home}};
    if (budget > 0) env["KEL_MERGER_QUEUE_BYTES"] = std::to_string(budget);
    std::vector<std::string> args = program.args;
    for (const std::string& a : {std::string("-i"), "127.0.0.1:" + std::to_string(in0), "127.0.0.1:" + std::to_string(in1),
                                 std::string("-o"), "127.0.0.1:" + std::to_string(out)})
        args.push_back(a);
    auto merger = std::make_unique<kel_test::ChildProcess>(
        kel_test::bin(program.name == std::string("kel_fabric") ? "kel_fabric" : "kel_run"), args, env);
    if (!merger->wait_for_output(program.started, 20s)) throw std::runtime_error("the merger did not start: " + merger->err());
    return merger;
}

// A merger with a sink at its output and a sender at each input.
struct Wired {
    Sink sink;
    kel_test::TempDir home;
    const int in0 = kel_bench::free_tcp_port(), in1 = kel_bench::free_tcp_port();
    std::unique_ptr<kel_test::ChildProcess> merger;
    zmq::context_t ctx;
    Sender s0{ctx, in0}, s1{ctx, in1};
    Wired(const Program& program, long budget)
        : merger(start_merger(program, budget, home.str(), in0, in1, sink.port)) {}
};

// The merger's resident memory after the first tenth of the scans and at
// `samples` points, and the figure that compares the end with the first.
class MemorySamples {
public:
    MemorySamples(const Program& program, const Kind& kind, long budget, int scans, int samples)
        : program_(program), kind_(kind), budget_(budget), scans_(scans), step_(std::max(1, scans / samples)) {
        std::printf("  %s, %s, budget %s:\n", program.name, kind.name, budget > 0 ? std::to_string(budget).c_str() : "default");
    }
    // After scan `scan`; `what` adds to its line.
    void after(int scan, int pid, const std::function<std::string()>& what) {
        const int tenth = std::max(1, scans_ / 10);
        if (scan % step_ != 0 && scan != tenth) return;
        const double rss = kel_bench::status_mib("VmRSS", pid);
        if (scan == tenth) first_ = rss;
        last_ = rss;
        if (scan % step_ == 0) std::printf("    %5d scans: VmRSS %6.1f MiB%s\n", scan, rss, what().c_str());
    }
    void report() const {
        const std::string what = std::string("merger memory after all scans / after the first tenth, ") + program_.name +
                                 ", " + kind_.name + (budget_ > 0 ? ", 8 MB budget" : "");
        kel_bench::print_ratio(what.c_str(), last_ / first_, "<= 1.05, flat");
    }

private:
    const Program& program_;
    const Kind& kind_;
    long budget_;
    int scans_, step_;
    double first_ = 0, last_ = 0;
};

void run(const Program& program, const Kind& kind, long budget, int scans, int samples) {
    Wired wired(program, budget);
    auto& [sink, home, in0, in1, merger, ctx, s0, s1] = wired;
    // steps that reach the output per scan whatever the kind: the start and
    // the collects both inputs sent
    const long aligned = 1 + std::min(kind.collects[0], kind.collects[1]);
    MemorySamples memory(program, kind, budget, scans, samples);
    for (int scan = 1; scan <= scans; ++scan) {
        const Records r0 = records_of(0, scan), r1 = records_of(1, scan);
        if (kind.gives_up && scan > 1) s1.renew();
        s0.send(r0.start);
        s1.send(r1.start);
        for (int n = 0; n < std::max(kind.collects[0], kind.collects[1]); ++n) {
            if (n < kind.collects[0]) s0.send(r0.collect);
            if (n < kind.collects[1]) s1.send(r1.collect);
        }
        s0.send(r0.stop);
        if (!kind.gives_up) s1.send(r1.stop);
        // Scan after scan, as detectors triggered together send them: the next
        // scan starts once the merger has made every step it can of this one
        // (and sent its stop, unless an input gave it up: its stop goes out
        // when the next scan shows that the input will not send it).
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((sink.records - sink.stops < aligned * scan || (!kind.gives_up && sink.stops < scan)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(200us);
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error("scan " + std::to_string(scan) + " did not come through the merger");
        memory.after(scan, merger->pid(), [&] {
            return ", " + std::to_string(sink.records.load()) + " records and " + std::to_string(sink.stops.load()) +
                   " stops out";
        });
    }
    memory.report();
}

// One step-scan record of the "uneven stored" detectors.
kel::Value step_record(const char* type, int scan) {
    kel::Value r;
    r["type"] = type;
    r["scan_id"] = scan;
    r["scan_type"] = "step";
    return r;
}

// "uneven stored": each detector sends its scan and waits for its ack; the
// next scan starts once archiveNode has stored this one.
void run_stored(const Program& program, const Kind& kind, long budget, int scans, int samples) {
    kel_bench::StorageNode storage;
    const int in0 = kel_bench::free_tcp_port(), in1 = kel_bench::free_tcp_port();
    const auto merger = start_merger(program, budget, storage.home.str(), in0, in1, storage.port);
    zmq::context_t ctx;
    Sender s0(ctx, in0), s1(ctx, in1);
    // A detector's scan: its start, its collects and its stop, then the ack.
    auto detector = [&](Sender& s, int collects, const std::function<void(kel::Value&, int)>& fill, int scan) {
        s.send(kel::encode_string(step_record("detector_scan_start", scan)));
        for (int n = 0; n < collects; ++n) {
            kel::Value c = step_record("detector_scan_collect", scan);
            fill(c, n);
            s.send(kel::encode_string(c));
        }
        s.send(kel::encode_string(step_record("detector_scan_stop", scan)));
        zmq::pollitem_t item{s.sock->handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t ack;
        if (zmq::poll(&item, 1, 30s) == 0 || !s.sock->recv(ack))
            throw std::runtime_error("no stream end ack of scan " + std::to_string(scan) + ": " + merger->err());
    };
    const auto image = [](kel::Value& c, int n) {
        c["img"] = kel::NdArray::from(std::vector<std::uint16_t>(64 * 64, static_cast<std::uint16_t>(n)), {64, 64});
    };
    const auto position = [](kel::Value& c, int n) { c["x"] = n / 2.0; };
    MemorySamples memory(program, kind, budget, scans, samples);
    for (int scan = 1; scan <= scans; ++scan) {
        // the two detectors run side by side, as the hardware triggers them
        std::exception_ptr failed;
        std::thread other([&] {
            try {
                detector(s1, kind.collects[1], position, scan);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        detector(s0, kind.collects[0], image, scan);
        other.join();
        if (failed) std::rethrow_exception(failed);
        if (!storage.process->wait_for_error("archiveNode: scan " + std::to_string(scan) + " stopped", 30s))
            throw std::runtime_error("archiveNode did not store scan " + std::to_string(scan) + ": " + storage.process->err());
        memory.after(scan, merger->pid(), [] { return std::string(); });
    }
    memory.report();
}

constexpr std::size_t kLargeFrame = 8 << 20;
constexpr long kLargeBudget = 16 << 20;
constexpr int kLargeCollects = 40;

// The merger's peak memory growth over one scan of large frames from input
// 0, each over its kept socket or over a connection of its own.
double run_large(const Program& program, bool own_connections) {
    Wired wired(program, kLargeBudget);
    auto& [sink, home, in0, in1, merger, ctx, s0, s1] = wired;
    kel::Value r;
    r["type"] = "detector_scan_collect";
    r["scan_id"] = 1;
    r["scan_type"] = "bench";
    r["frame"] = kel::Bytes(std::string(kLargeFrame, 'f'));
    const std::string frame = kel::encode_string(r);
    const Records small = records_of(1, 1);
    s0.send(records_of(0, 1).start);
    s1.send(small.start);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (sink.records < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    const double before = kel_bench::status_mib("VmRSS", merger->pid());
    for (int n = 0; n < kLargeCollects; ++n) {
        if (own_connections) {
            Sender peer(ctx, in0);  // delivers, then closes
            peer.send(frame);
            std::this_thread::sleep_for(20ms);  // one peer after the other, as short-lived senders come
        } else {
            s0.send(frame);
        }
    }
    s0.send(records_of(0, 1).stop);
    for (int n = 0; n < kLargeCollects; ++n) s1.send(small.collect);
    s1.send(small.stop);
    while (sink.stops < 1 && std::chrono::steady_clock::now() < until + 60s) std::this_thread::sleep_for(1ms);
    if (sink.stops < 1) throw std::runtime_error("the scan of large frames did not end");
    std::this_thread::sleep_for(200ms);
    const double grown = kel_bench::status_mib("VmHWM", merger->pid()) - before;
    const double bound = (kLargeBudget + (2.0 * (kel::kDefaultMergerQueue + 1) + 1) * kLargeFrame) / (1 << 20);
    std::printf("  %s, 8 MiB frames %s: peak growth %.1f MiB (budget 16 MiB)\n", program.name,
                own_connections ? "each over a connection of its own" : "over one connection", grown);
    const std::string what = std::string("merger peak growth / its bound, ") + program.name +
                             (own_connections ? ", a connection per frame" : ", one connection");
    kel_bench::print_ratio(what.c_str(), grown / bound, "<= 1, within the bound");
    return grown;
}

}  // namespace

int main(int argc, char** argv) {
    const bool large_only = argc > 1 && std::string(argv[1]) == "large";
    // 0: each kind's own number, 500 unless it names one
    const int scans = argc > 1 && !large_only ? std::stoi(argv[1]) : 0;
    const int samples = argc > 2 && !large_only ? std::stoi(argv[2]) : 5;
    const Kind kinds[] = {{"even", {10, 10}, false},
                          {"uneven", {20, 18}, false},
                          {"given up", {10, 4}, true},
                          {"uneven stored", {20, 18}, false, true, 1000}};
    const Program programs[] = {
        {"AlignWorkerStopRun", {"AlignWorkerStopRun", "-n", "mem_stop"}, "AlignWorkerRun name:mem_stop"},
        {"AlignWorkerStopRunAck", {"AlignWorkerStopRunAck", "-n", "mem_ack"}, "AlignWorkerRun name:mem_ack"},
        {"kel_fabric", {"-n", "mem_dyn", "-c", "127.0.0.1:" + std::to_string(kel_bench::free_tcp_port())},
         "AlignWorkerStopDynamicRun name:mem_dyn"},
    };
    std::printf("stop mergers: %s, 2 inputs, %zu KiB collects\n",
                scans > 0 ? (std::to_string(scans) + " scans of each kind").c_str()
                          : "500 scans of each kind, 1000 of uneven stored",
                kCollectBytes / 1024);
    const std::string only_kind = argc > 3 ? argv[3] : "", only_program = argc > 4 ? argv[4] : "";
    try {
        if (!large_only)
            for (const Kind& kind : kinds)
                for (const Program& program : programs)
                    if ((only_kind.empty() || only_kind == kind.name) &&
                        (only_program.empty() || only_program == program.name) &&
                        (!kind.stored || program.name == std::string("AlignWorkerStopRunAck"))) {
                        const int n = scans > 0 ? scans : kind.scans > 0 ? kind.scans : 500;
                        for (long budget : {0L, 8000000L}) (kind.stored ? run_stored : run)(program, kind, budget, n, samples);
                    }
        const std::string large_program = large_only && argc > 2 ? argv[2] : "";
        if (only_kind.empty() || large_only)
            for (const Program& program : programs)
                if (large_program.empty() || large_program == program.name) {
                    const double one = run_large(program, false), own = run_large(program, true);
                    const std::string what = std::string("peak growth, a connection per frame / one connection, ") + program.name;
                    kel_bench::print_ratio(what.c_str(), own / one, "<= 1, no frame held per connection");
                }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_merger_scan_memory: %s\n", e.what());
        return 1;
    }
}
