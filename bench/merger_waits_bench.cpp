// The stop mergers (kel_run AlignWorkerStopRun, AlignWorkerStopRunAck and
// kel_fabric wired on its command line) behind senders that give a scan up
// over a new socket, or run two sockets on one input: a start over another
// connection than an open scan's waits until that scan has stopped or ended.
//   bench_merger_waits [row [runs] [program]]   (no row: every row once)
// Rows (each run on a fresh merger; a program named runs alone):
//   giveup     input 0, one kept socket, streams 500 scans (a start, 10
//              collects of 32 KiB, a stop) back to back; input 1 sends each
//              scan's start and 4 collects, closes its socket (linger 2 s) and
//              makes a new one for the next scan; 8 MB budget. Every scan
//              ends and is told, input 0's sender is never held for good (90 s
//              for all), the merger's memory is flat (end / half way).
//   fresh      input 0 makes a new socket per scan (its own routing id, or
//              none on every other run; linger -1), six scans 50 ms apart,
//              10 collects of 256 KiB each; input 1, one kept socket, sends
//              each scan slower; 64 KiB budget; outputs: archiveNode and a
//              sink. Every scan is stored ok and whole, and at the sink each
//              scan's stop comes before the next start.
//   aborted    input 0 starts scan 1 with 2 collects and keeps that socket
//              open and silent; a new socket sends scan 2, 200 collects of
//              256 KiB; input 1 sends both scans whole; 1 MiB budget, 2 s
//              peer wait. Scan 2 arrives whole with no action, scan 1 ends
//              with one WARNING naming both; the merger's peak growth against
//              its bound (the budget, its input and output queues and one
//              message per input).
//   two        two senders on input 0 at once, each its own scans (scans
//              1, 3, 5 and 2, 4, 6), 40 collects of 256 KiB; input 1 sends
//              every scan in order; 1 MiB budget. Peak growth against the
//              bound of the aborted row with what a second connection adds
//              (ZeroMQ's queue for it, what the scans that wait may hold),
//              and the same with one sender of all six scans. Scans that could only complete by holding more end,
//              told ("cannot complete within the byte budget"), each stop
//              before the next start.
//   linger0    both inputs send each of 4 scans over a new socket closed with
//              linger 0 at once (what was not handed over is lost), back to
//              back; 64 KiB budget. No stop reaches the sink for a scan whose
//              start did not.
// Each run prints one line; the row ends with its figures as ratios.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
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
using Clock = std::chrono::steady_clock;

std::string record(const char* type, int scan, int input, int n, std::size_t bytes) {
    kel::Value r;
    r["type"] = type;
    r["scan_id"] = scan;
    r["scan_type"] = "bench";
    r["n" + std::to_string(input)] = n;
    // input 0's frames are what archiveNode stores (/entry/data/frames), rows of 512 pixels
    if (bytes && input == 0)
        r["frame"] = kel::NdArray::from(std::vector<std::uint16_t>(bytes / 2, static_cast<std::uint16_t>(n)),
                                        {bytes / 1024, 512});
    else if (bytes)
        r["data" + std::to_string(input)] = kel::Bytes(std::string(bytes, static_cast<char>('a' + input)));
    return kel::encode_string(r);
}

// What reached a ROUTER sink, in order: "start 3", "collect 3", "stop 3".
struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port = kel_bench::free_tcp_port();
    std::mutex mutex;
    std::vector<std::string> rows;
    std::atomic<bool> done{false};
    std::thread reader;
    Sink() {
        sock.bind("tcp://127.0.0.1:" + std::to_string(port));
        reader = std::thread([this] {
            zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
            while (!done) {
                if (zmq::poll(&item, 1, 50ms) == 0) continue;
                zmq::message_t identity, payload;
                (void)sock.recv(identity);
                (void)sock.recv(payload);
                const kel::Value v = kel::decode(kel::Buffer::copy_of(payload.data(), payload.size()));
                std::string type = v.get("type").as_text();
                type = type.substr(type.rfind('_') + 1);
                std::lock_guard lock(mutex);
                rows.push_back(type + " " + kel::repr(v.get("scan_id")));
            }
        });
    }
    ~Sink() {
        done = true;
        reader.join();
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return rows;
    }
    std::size_t count(const std::string& row) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), row));
    }
    // Waits until `row` came (true) or `timeout` passed.
    bool wait_for(const std::string& row, Clock::duration timeout) {
        const auto until = Clock::now() + timeout;
        while (count(row) == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return count(row) > 0;
    }
};

// A DEALER to a merger input.
std::unique_ptr<zmq::socket_t> dealer(zmq::context_t& ctx, int port, int linger, const std::string& id = "") {
    auto s = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
    s->set(zmq::sockopt::linger, linger);
    if (!id.empty()) s->set(zmq::sockopt::routing_id, id);
    s->connect("tcp://127.0.0.1:" + std::to_string(port));
    return s;
}

void send(zmq::socket_t& s, const std::string& m) { s.send(zmq::buffer(m), zmq::send_flags::none); }

struct Program {
    const char* name;
    std::vector<std::string> args;
    std::string started;
};

const std::vector<Program>& programs() {
    static const std::vector<Program> all = {
        {"AlignWorkerStopRun", {"AlignWorkerStopRun", "-n", "waits"}, "AlignWorkerRun name:waits"},
        {"AlignWorkerStopRunAck", {"AlignWorkerStopRunAck", "-n", "waits"}, "AlignWorkerRun name:waits"},
        {"kel_fabric", {"-n", "waits", "-c", "127.0.0.1:" + std::to_string(kel_bench::free_tcp_port())},
         "AlignWorkerStopDynamicRun name:waits"},
    };
    return all;
}

// A merger with two inputs, its outputs at `outputs`, its settings in `env`.
struct Merger {
    kel_test::TempDir home;
    int in[2] = {kel_bench::free_tcp_port(), kel_bench::free_tcp_port()};
    std::unique_ptr<kel_test::ChildProcess> process;
    Merger(const Program& program, const std::vector<int>& outputs, std::map<std::string, std::string> env) {
        env["HOME"] = home.str();
        std::vector<std::string> args = program.args;
        args.insert(args.end(), {"--log-level", "INFO", "-i", "127.0.0.1:" + std::to_string(in[0]),
                                 "127.0.0.1:" + std::to_string(in[1]), "-o"});
        for (int p : outputs) args.push_back("127.0.0.1:" + std::to_string(p));
        process = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin(program.name == std::string("kel_fabric") ? "kel_fabric" : "kel_run"), args, env);
        if (!process->wait_for_output(program.started, 20s))
            throw std::runtime_error("the merger did not start: " + process->err());
    }
    double mib(const char* field) const { return kel_bench::status_mib(field, process->pid()); }
    std::size_t told(const std::string& text) const {
        const std::string err = process->err();
        std::size_t n = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    }
};

// Whether every scan of `rows` stops before the next one starts, and no stop
// comes for a scan whose start did not.
std::string order_fault(const std::vector<std::string>& rows) {
    std::set<std::string> open, started;
    for (const std::string& r : rows) {
        const std::string scan = r.substr(r.find(' ') + 1);
        if (r.rfind("start ", 0) == 0) {
            if (!open.empty()) return "start " + scan + " while scan " + *open.begin() + " is open";
            open.insert(scan);
            started.insert(scan);
        } else if (r.rfind("stop ", 0) == 0) {
            if (!started.count(scan)) return "stop " + scan + " without its start";
            open.erase(scan);
        } else if (!open.count(scan)) {
            return r + " outside its scan";
        }
    }
    return "";
}

// ---- giveup ----

bool run_giveup(const Program& program, int run) {
    const int kScans = getenv("BENCH_SCANS") ? std::atoi(getenv("BENCH_SCANS")) : 500;
    constexpr std::size_t kBytes = 32 * 1024;
    Sink sink;
    Merger merger(program, {sink.port}, {{"KEL_MERGER_QUEUE_BYTES", "8000000"}});
    zmq::context_t ctx;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    double half = 0;
    std::thread senders([&] {
        try {
            auto s0 = dealer(ctx, merger.in[0], 0);
            std::unique_ptr<zmq::socket_t> s1;
            for (int scan = 1; scan <= kScans; ++scan) {
                s1 = dealer(ctx, merger.in[1], 2000);
                send(*s0, record("detector_scan_start", scan, 0, 0, 0));
                send(*s1, record("detector_scan_start", scan, 1, 0, 0));
                for (int n = 1; n <= 10; ++n) {
                    send(*s0, record("detector_scan_collect", scan, 0, n, kBytes));
                    if (n <= 4) send(*s1, record("detector_scan_collect", scan, 1, n, kBytes));
                }
                send(*s0, record("detector_scan_stop", scan, 0, 11, 0));
                s1.reset();
                sent = scan;
            }
            while (!done) std::this_thread::sleep_for(10ms);  // what it queued still leaves
        } catch (const zmq::error_t&) {
            // the context was shut down: the merger held input 0's sender for good
        }
    });
    const auto t0 = Clock::now();
    bool ok = true;
    std::string samples;
    for (int mark = kScans / 10; mark <= kScans && ok; mark += kScans / 10) {
        ok = sink.wait_for("stop " + std::to_string(mark), 90s * (kScans / 500) - (Clock::now() - t0));
        const double rss = merger.mib("VmRSS");
        if (mark == kScans / 2) half = rss;  // the budget and the queues have filled long before
        char line[32];
        std::snprintf(line, sizeof line, " %.1f", rss);
        samples += line;
    }
    const double end = merger.mib("VmRSS");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    if (!ok) ctx.shutdown();  // the sender held for good: its send ends
    senders.join();
    std::size_t stops = 0;
    for (int scan = 1; scan <= kScans; ++scan) stops += sink.count("stop " + std::to_string(scan)) > 0;
    const std::size_t ended = merger.told(" cannot complete: ");
    const std::string fault = order_fault(sink.taken());
    std::printf("  run %d: %.1f s, input 0 sent %d scans, %zu stops out, %zu ended and told, VmRSS every tenth of the scans (MiB):%s%s%s\n",
                run, seconds, sent.load(), stops, ended, samples.c_str(), fault.empty() ? "" : ", ", fault.c_str());
    kel_bench::print_ratio("    merger memory after all scans / after half of them", end / half, "<= 1.05, flat");
    return ok && stops == static_cast<std::size_t>(kScans) && ended + 1 >= static_cast<std::size_t>(kScans) &&
           fault.empty() && end <= half * 1.05;
}

// ---- fresh ----

bool run_fresh(const Program& program, int run) {
    constexpr int kScans = 6, kCollects = 10, kFirst = 10;
    constexpr std::size_t kBytes = 256 * 1024;
    Sink sink;
    kel_bench::StorageNode storage;
    Merger merger(program, {storage.port, sink.port}, {{"KEL_MERGER_QUEUE_BYTES", "65536"}});
    zmq::context_t ctx;
    auto s1 = dealer(ctx, merger.in[1], 0);
    std::thread fresh([&] {
        for (int k = 0; k < kScans; ++k) {
            const int scan = kFirst + k;
            // delivered after its close (a minute at most, should the merger never take it)
            auto s = dealer(ctx, merger.in[0], 60000,
                            run % 2 ? "" : "fresh-" + std::to_string(run) + "-" + std::to_string(k));
            send(*s, record("detector_scan_start", scan, 0, 0, 0));
            for (int n = 1; n <= kCollects; ++n) send(*s, record("detector_scan_collect", scan, 0, n, kBytes));
            send(*s, record("detector_scan_stop", scan, 0, kCollects + 1, 0));
            s.reset();  // delivered after its close
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int k = 0; k < kScans; ++k) {
        const int scan = kFirst + k;
        for (int n = 0; n <= kCollects + 1; ++n) {
            send(*s1, record(n == 0 ? "detector_scan_start" : n <= kCollects ? "detector_scan_collect" : "detector_scan_stop",
                             scan, 1, n, 1024));
            std::this_thread::sleep_for(8ms);  // slower than input 0's sockets
        }
    }
    fresh.join();
    const bool ok = sink.wait_for("stop " + std::to_string(kFirst + kScans - 1), 60s);
    std::size_t stored = 0;
    for (int k = 0; k < kScans; ++k)
        stored += storage.process->wait_for_error("archiveNode: scan " + std::to_string(kFirst + k) + " stopped", 20s);
    const std::vector<std::string> rows = sink.taken();
    std::string fault = order_fault(rows);
    std::size_t whole = 0;
    for (int k = 0; k < kScans; ++k)
        whole += std::count(rows.begin(), rows.end(), "collect " + std::to_string(kFirst + k)) == kCollects;
    const std::size_t refused = merger.told("failed to store") +
                                (storage.process->err().find("was not stopped") != std::string::npos ? 1 : 0);
    std::printf("  run %d (%s): %zu of %d stored, %zu whole, %zu refused, %zu ended%s%s\n", run,
                run % 2 ? "no routing ids" : "routing ids", stored, kScans, whole, refused,
                merger.told("cannot complete"), fault.empty() ? "" : ", ", fault.c_str());
    return ok && stored == kScans && whole == kScans && refused == 0 && fault.empty();
}

// ---- aborted ----

bool run_aborted(const Program& program, int run) {
    constexpr int kCollects = 200;
    constexpr std::size_t kBytes = 256 * 1024, kBudget = 1 << 20;
    Sink sink;
    Merger merger(program, {sink.port}, {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}, {"KEL_PEER_WAIT_MS", "2000"}});
    zmq::context_t ctx;
    auto old_socket = dealer(ctx, merger.in[0], 0);
    auto s1 = dealer(ctx, merger.in[1], 0);
    send(*old_socket, record("detector_scan_start", 1, 0, 0, 0));
    for (int n = 1; n <= 2; ++n) send(*old_socket, record("detector_scan_collect", 1, 0, n, kBytes));
    send(*s1, record("detector_scan_start", 1, 1, 0, 0));
    for (int n = 1; n <= 10; ++n) send(*s1, record("detector_scan_collect", 1, 1, n, 1024));
    send(*s1, record("detector_scan_stop", 1, 1, 11, 0));
    const auto until = Clock::now() + 20s;
    while (sink.count("collect 1") < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (sink.count("collect 1") < 2) throw std::runtime_error("scan 1 did not go out: " + merger.process->err());
    const double before = merger.mib("VmRSS");
    const auto t0 = Clock::now();
    std::atomic<bool> done{false};
    std::thread fresh([&] {
        auto s = dealer(ctx, merger.in[0], 0);
        send(*s, record("detector_scan_start", 2, 0, 0, 0));
        for (int n = 1; n <= kCollects; ++n) send(*s, record("detector_scan_collect", 2, 0, n, kBytes));
        send(*s, record("detector_scan_stop", 2, 0, kCollects + 1, 0));
        while (!done) std::this_thread::sleep_for(10ms);  // open until what it queued has left
    });
    send(*s1, record("detector_scan_start", 2, 1, 0, 0));
    for (int n = 1; n <= kCollects; ++n) send(*s1, record("detector_scan_collect", 2, 1, n, 1024));
    send(*s1, record("detector_scan_stop", 2, 1, kCollects + 1, 0));
    const bool ok = sink.wait_for("stop 2", 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    fresh.join();
    const double grown = merger.mib("VmHWM") - before;
    // the budget, the input queues of input 0's two senders and the output's
    // (KEL_MERGER_QUEUE + 1 messages each), and one message read ahead per input
    const double bound = (kBudget + (3.0 * (kel::kDefaultMergerQueue + 1) + 2) * kBytes) / (1 << 20);
    const std::vector<std::string> rows = sink.taken();
    const std::size_t rows2 = std::count(rows.begin(), rows.end(), "collect 2");
    const std::string fault = order_fault(rows);
    const std::size_t told = merger.told("scan 2");
    std::printf("  run %d: scan 2 %s after %.1f s with %zu of %d rows; peak growth %.1f MiB (bound %.1f); %zu lines "
                "name scan 2%s%s\n",
                run, ok ? "whole" : "NOT ended", seconds, rows2, kCollects, grown, bound, told,
                fault.empty() ? "" : ", ", fault.c_str());
    kel_bench::print_ratio("    peak growth / bound", grown / bound, "<= 1");
    return ok && rows2 == kCollects && fault.empty() && grown <= bound;
}

// ---- two ----

double two_senders(const Program& program, bool two, bool& ok) {
    constexpr int kScans = 6, kCollects = 40;
    constexpr std::size_t kBytes = 256 * 1024, kBudget = 1 << 20;
    Sink sink;
    Merger merger(program, {sink.port}, {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}});
    zmq::context_t ctx;
    auto s1 = dealer(ctx, merger.in[1], 0);
    send(*s1, record("detector_scan_start", 0, 1, 0, 0));
    {
        auto warm = dealer(ctx, merger.in[0], 0);
        send(*warm, record("detector_scan_start", 0, 0, 0, 0));
        send(*warm, record("detector_scan_stop", 0, 0, 1, 0));
        send(*s1, record("detector_scan_stop", 0, 1, 1, 0));
        if (!sink.wait_for("stop 0", 20s)) throw std::runtime_error("no warm-up scan: " + merger.process->err());
    }
    const double before = merger.mib("VmRSS");
    std::atomic<bool> done{false};
    auto sender = [&](int parity) {
        auto s = dealer(ctx, merger.in[0], 0);
        for (int scan = 1; scan <= kScans; ++scan) {
            if (two && scan % 2 != parity) continue;
            send(*s, record("detector_scan_start", scan, 0, 0, 0));
            for (int n = 1; n <= kCollects; ++n) send(*s, record("detector_scan_collect", scan, 0, n, kBytes));
            send(*s, record("detector_scan_stop", scan, 0, kCollects + 1, 0));
        }
        while (!done) std::this_thread::sleep_for(10ms);  // kept open to the end
    };
    std::thread x(sender, 1), y;
    if (two) y = std::thread(sender, 0);
    for (int scan = 1; scan <= kScans; ++scan) {
        send(*s1, record("detector_scan_start", scan, 1, 0, 0));
        for (int n = 1; n <= kCollects; ++n) send(*s1, record("detector_scan_collect", scan, 1, n, 1024));
        send(*s1, record("detector_scan_stop", scan, 1, kCollects + 1, 0));
    }
    ok = sink.wait_for("stop " + std::to_string(kScans), 60s);
    const double grown = merger.mib("VmHWM") - before;
    const std::vector<std::string> rows = sink.taken();
    const std::string fault = order_fault(rows);
    ok = ok && fault.empty();
    std::printf("    %s: peak growth %.1f MiB, %zu rows, %zu scans ended%s%s\n", two ? "two senders" : "one sender",
                grown, rows.size(), merger.told("cannot complete"), fault.empty() ? "" : ", ", fault.c_str());
    done = true;
    x.join();
    if (two) y.join();
    return grown;
}

bool run_two(const Program& program, int run) {
    bool ok1 = false, ok2 = false;
    std::printf("  run %d:\n", run);
    const double one = two_senders(program, false, ok1);
    const double two = two_senders(program, true, ok2);
    // the budget, the input queues of input 0's two senders and the output's, one message read ahead per input
    // The aborted row's bound, and what two connections on one input add:
    // the endpoint queue ZeroMQ keeps for the second, and what the scans that
    // wait may hold before the older scan ends (an endpoint queue, at least
    // 1 MiB).
    constexpr double kQueue = (kel::kDefaultMergerQueue + 1) * 256.0 * 1024;
    const double bound = ((1 << 20) + 4 * kQueue + std::max(kQueue, double(1 << 20)) + 2 * 256.0 * 1024) / (1 << 20);
    std::printf("    bound %.1f MiB\n", bound);
    kel_bench::print_ratio("    peak growth, two senders / bound", two / bound, "<= 1");
    kel_bench::print_ratio("    peak growth, one sender / bound", one / bound, "<= 1");
    return ok1 && ok2 && two <= bound;
}

// ---- linger0 ----

bool run_linger0(const Program& program, int run) {
    constexpr int kScans = 4, kCollects = 10, kFirst = 10;
    Sink sink;
    Merger merger(program, {sink.port}, {{"KEL_MERGER_QUEUE_BYTES", "65536"}, {"KEL_PEER_WAIT_MS", "1000"}});
    zmq::context_t ctx;
    for (int k = 0; k < kScans; ++k) {
        const int scan = kFirst + k;
        for (int input = 0; input < 2; ++input) {
            auto s = dealer(ctx, merger.in[input], 0);
            send(*s, record("detector_scan_start", scan, input, 0, 0));
            for (int n = 1; n <= kCollects; ++n) send(*s, record("detector_scan_collect", scan, input, n, 16 * 1024));
            send(*s, record("detector_scan_stop", scan, input, kCollects + 1, 0));
        }
    }
    // what came through and what the merger ended, once all is quiet
    std::this_thread::sleep_for(4s);
    const std::vector<std::string> rows = sink.taken();
    const std::string fault = order_fault(rows);
    std::size_t starts = std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("start", 0) == 0; });
    std::size_t stops = std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.rfind("stop", 0) == 0; });
    std::printf("  run %d: %zu starts, %zu stops%s%s\n", run, starts, stops, fault.empty() ? "" : ", ", fault.c_str());
    return fault.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::function<bool(const Program&, int)>> rows = {
        {"giveup", run_giveup}, {"fresh", run_fresh}, {"aborted", run_aborted}, {"two", run_two}, {"linger0", run_linger0}};
    // with no row named, every row once (as `make bench` runs it)
    std::vector<std::string> chosen;
    if (argc < 2) {
        for (const auto& [name, row] : rows) chosen.push_back(name);
    } else if (rows.count(argv[1])) {
        chosen.push_back(argv[1]);
    } else {
        std::fprintf(stderr, "usage: bench_merger_waits [giveup|fresh|aborted|two|linger0 [runs] [program]]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::stoi(argv[2]) : 1;
    const std::string only = argc > 3 ? argv[3] : "";
    int failed_rows = 0;
    try {
        for (const std::string& row : chosen) {
            int failed = 0, total = 0;
            for (const Program& program : programs()) {
                if (!only.empty() && only != program.name) continue;
                std::printf("%s, %s:\n", row.c_str(), program.name);
                int good = 0;
                for (int run = 1; run <= runs; ++run) good += rows.at(row)(program, run);
                std::printf("  %d of %d runs as they should be\n", good, runs);
                failed += runs - good;
                total += runs;
            }
            kel_bench::print_ratio(("runs as they should be, " + row).c_str(),
                                   total ? double(total - failed) / total : 0, "1");
            failed_rows += failed ? 1 : 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_merger_waits: %s\n", e.what());
        return 1;
    }
    return failed_rows ? 1 : 0;
}
