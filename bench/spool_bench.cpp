// The buffer node against raw Redis: one sender, spoolNode and redis-server
// as processes on loopback, three scans: 500 records of 1 MiB, 20,000 of
// about 200 bytes, and a mixed one: 6,000 records of about 2 KB followed by
// 500 of 1 MiB (the small records first, so that a reader that judged a
// window's size from the records before would fetch the large ones in one
// window of hundreds of MiB).
//
// Figures, measured in the same run:
//  - storing: the node (first send to the last record in Redis) against raw
//    hiredis RPUSH of the same bytes from this process, one command at a
//    time (the node's own pattern) and pipelined; as MB/s, records/s and the
//    ratio node / one-at-a-time;
//  - replay: the node (request to the last record received by a ROUTER sink)
//    against a raw LRANGE of the same list by hiredis; beside it the floor
//    that ZeroMQ sets, the same records relayed to the same sink by a plain
//    DEALER, and the ceiling that follows for a replay that reads the scan
//    window by window while it sends (the slower of the two);
//  - the replaying node's peak resident memory during the replay of the
//    large scan and of the mixed one (its peak is reset just before each
//    request) against a bound that grows neither with the scan nor with the
//    order of its record sizes: its resident memory when fresh plus what a
//    replay holds at most (replay_memory_bound: the replay's windows and the
//    output's queue).
// Two nodes on the one Redis server: one stores (no outputs), the other only
// replays, so that what the storing node's input queued of a burst (and its
// allocator keeps) does not count as the replay's memory.
// Each figure is the best of several rounds (the machine is shared and noisy).
#include <hiredis/hiredis.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench_util.hpp"
#include "kel/buffer/replay_request.hpp"
#include "kel/buffer/replayer.hpp"
#include "kel/codec.hpp"
#include "kel/fabric.hpp"
#include "kel/spool.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/redis.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Redis = std::unique_ptr<redisContext, ContextFree>;

Redis connect(int port) {
    Redis c(redisConnect("127.0.0.1", port));
    if (!c || c->err) throw std::runtime_error("cannot connect to redis-server");
    return c;
}

void check(redisReply* r, const char* what) {
    if (!r || r->type == REDIS_REPLY_ERROR) throw std::runtime_error(std::string(what) + " failed");
    freeReplyObject(r);
}

void command(redisContext* c, std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> len;
    for (auto& a : args) {
        argv.push_back(a.data());
        len.push_back(a.size());
    }
    check(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data())),
          args[0].c_str());
}

long long llen(redisContext* c, const std::string& key) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "LLEN %b", key.data(), key.size()));
    long long n = r ? r->integer : -1;
    if (r) freeReplyObject(r);
    return n;
}

// RPUSH of every frame, one command and answer at a time.
double rpush_one_at_a_time(redisContext* c, const std::string& key, const std::vector<std::string>& frames) {
    auto t0 = Clock::now();
    for (const std::string& f : frames) {
        const char* argv[] = {"RPUSH", key.data(), f.data()};
        size_t len[] = {5, key.size(), f.size()};
        check(static_cast<redisReply*>(redisCommandArgv(c, 3, argv, len)), "RPUSH");
    }
    return seconds_since(t0);
}

// RPUSH of every frame, `depth` commands in flight.
double rpush_pipelined(redisContext* c, const std::string& key, const std::vector<std::string>& frames, std::size_t depth) {
    auto t0 = Clock::now();
    std::size_t sent = 0, answered = 0;
    while (answered < frames.size()) {
        while (sent < frames.size() && sent - answered < depth) {
            const char* argv[] = {"RPUSH", key.data(), frames[sent].data()};
            size_t len[] = {5, key.size(), frames[sent].size()};
            redisAppendCommandArgv(c, 3, argv, len);
            ++sent;
        }
        void* r = nullptr;
        if (redisGetReply(c, &r) != REDIS_OK) throw std::runtime_error("pipelined RPUSH failed");
        check(static_cast<redisReply*>(r), "RPUSH");
        ++answered;
    }
    return seconds_since(t0);
}

double lrange(redisContext* c, const std::string& key, std::size_t expected) {
    auto t0 = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "LRANGE %b 0 -1", key.data(), key.size()));
    if (!r || r->elements != expected) throw std::runtime_error("LRANGE gave another list");
    freeReplyObject(r);
    return seconds_since(t0);
}

void reset_rss_peak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
}

// What a run of the bench measures of a scan: how many rounds it takes the
// best of, whether it measures the replaying node's memory, and the target of
// the replay against a raw LRANGE.
struct Scan {
    const char* name;
    std::string key;
    int rounds;
    bool measure_memory;
    const char* replay_target;
    std::vector<std::string> frames;
    std::size_t largest() const {
        std::size_t n = 0;
        for (auto& f : frames) n = std::max(n, f.size());
        return n;
    }
    double mib() const {
        double bytes = 0;
        for (auto& f : frames) bytes += static_cast<double>(f.size());
        return bytes / (1024.0 * 1024.0);
    }
};

// `count` records of `payload` bytes of data each.
struct Stretch {
    int count;
    std::size_t payload;
};

// The scan's records, the stretches one after the other.
std::vector<std::string> records(const std::string& key, const std::vector<Stretch>& stretches) {
    int count = 0;
    for (const Stretch& s : stretches) count += s.count;
    std::vector<std::string> frames;
    for (const Stretch& s : stretches) {
        for (int n = 0; n < s.count; ++n) {
            const int i = static_cast<int>(frames.size());
            kel::Value m = kel::Map{{"type", i == 0 ? "detector_scan_start"
                                                    : (i + 1 == count ? "detector_scan_stop" : "detector_scan_collect")},
                                    {"scan_id", key},
                                    {"scan_type", "step"},
                                    {"index", i}};
            std::vector<std::uint8_t> data(s.payload, static_cast<std::uint8_t>(i));
            m["data"] = kel::NdArray::from(data, {s.payload});
            frames.push_back(kel::encode_string(m));
        }
    }
    return frames;
}

struct Figures {
    double raw_one = 1e30, raw_pipe = 1e30, raw_lrange = 1e30, raw_relay = 1e30, stored = 1e30, replayed = 1e30,
           peak_mib = 0;
};

// The same frames sent to the sink by a DEALER of a context of its own (as the
// node's endpoints are), each copied into its message: what ZeroMQ alone costs
// to relay the scan, from the first send to the last frame received. The
// connection is up before the clock starts.
double raw_relay(const Scan& scan, zmq::context_t& ctx, int sink_port, kel::Worker& sink) {
    zmq::socket_t out(ctx, zmq::socket_type::dealer);
    out.set(zmq::sockopt::linger, 0);
    out.connect("tcp://127.0.0.1:" + std::to_string(sink_port));
    zmq::message_t identity, payload;
    out.send(zmq::str_buffer("warm-up"), zmq::send_flags::none);
    if (!sink.sock.recv(identity) || !sink.sock.recv(payload)) throw std::runtime_error("the relay did not connect");

    auto t0 = Clock::now();
    std::thread sender([&] {
        for (const std::string& f : scan.frames) out.send(zmq::buffer(f), zmq::send_flags::none);
    });
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        if (!sink.sock.recv(identity) || !sink.sock.recv(payload)) throw std::runtime_error("the relay did not arrive");
    }
    double t = seconds_since(t0);
    sender.join();
    return t;
}

// One round of every measurement; the node's lists are removed afterwards.
// The storing node and the replaying one.
struct Nodes {
    kel_test::ChildProcess& store;
    int store_port;
    kel_test::ChildProcess& replay;
    int replay_port;
    double replay_fresh_mib;  // the replaying node's resident memory before its first replay
};

void measure(const Scan& scan, redisContext* c, Nodes& nodes, kel::Worker& sink, int sink_port,
             zmq::context_t& relay_ctx, Figures& best) {
    best.raw_one = std::min(best.raw_one, rpush_one_at_a_time(c, "RAW1", scan.frames));
    command(c, {"DEL", "RAW1"});
    best.raw_pipe = std::min(best.raw_pipe, rpush_pipelined(c, "RAW2", scan.frames, 32));
    best.raw_lrange = std::min(best.raw_lrange, lrange(c, "RAW2", scan.frames.size()));
    command(c, {"DEL", "RAW2"});
    best.raw_relay = std::min(best.raw_relay, raw_relay(scan, relay_ctx, sink_port, sink));

    kel::Worker sender(kel::DEALER, "127.0.0.1", nodes.store_port);
    auto t0 = Clock::now();
    for (const std::string& f : scan.frames) sender.send(f);
    while (llen(c, scan.key) < static_cast<long long>(scan.frames.size())) std::this_thread::sleep_for(200us);
    best.stored = std::min(best.stored, seconds_since(t0));

    if (scan.measure_memory) reset_rss_peak(nodes.replay.pid());
    t0 = Clock::now();
    kel::kel_spool_to_file(scan.key, "/data", "replay.h5", "127.0.0.1", nodes.replay_port);
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        zmq::message_t identity, payload;
        if (!sink.sock.recv(identity) || !sink.sock.recv(payload))
            throw std::runtime_error("the replay did not arrive: " + nodes.replay.err());
    }
    best.replayed = std::min(best.replayed, seconds_since(t0));
    if (scan.measure_memory) best.peak_mib = std::max(best.peak_mib, kel_bench::status_mib("VmHWM", nodes.replay.pid()));
    command(c, {"DEL", scan.key, "id_list"});
}

void run_scan(const Scan& scan, kel_test::RedisServer& redis, Nodes& nodes, kel::Worker& sink, int sink_port) {
    Redis c = connect(redis.port());
    zmq::context_t relay_ctx;
    const double n = static_cast<double>(scan.frames.size()), mib = scan.mib();
    std::printf("\n-- %s: %zu records, %.1f MiB (best of %d rounds)\n", scan.name, scan.frames.size(), mib,
                scan.rounds);
    Figures f;
    for (int r = 0; r < scan.rounds; ++r) measure(scan, c.get(), nodes, sink, sink_port, relay_ctx, f);

    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw RPUSH, one at a time", mib / f.raw_one, n / f.raw_one);
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw RPUSH, pipelined (32 in flight)", mib / f.raw_pipe,
                n / f.raw_pipe);
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "spoolNode stored", mib / f.stored, n / f.stored);
    std::printf("%-58s %10.1f MB/s\n", "raw LRANGE", mib / f.raw_lrange);
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw ZeroMQ relay of the records to the sink (floor)",
                mib / f.raw_relay, n / f.raw_relay);
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "spoolNode replay to a ROUTER sink", mib / f.replayed,
                n / f.replayed);
    kel_bench::print_ratio("stored / raw RPUSH one at a time", f.raw_one / f.stored, ">= 0.7");
    std::printf("%-58s %8.3f\n", "stored / raw RPUSH pipelined", f.raw_pipe / f.stored);
    kel_bench::print_ratio("replay / raw LRANGE", f.raw_lrange / f.replayed, scan.replay_target);
    // The replay reads the scan window by window while the output sends the
    // windows before: it cannot beat the slower of the read and the relay.
    std::printf("%-58s %8.3f\n", "raw ZeroMQ relay alone / raw LRANGE", f.raw_lrange / f.raw_relay);
    std::printf("%-58s %8.3f\n", "ceiling of replay / raw LRANGE: LRANGE / max(LRANGE, relay)",
                f.raw_lrange / std::max(f.raw_lrange, f.raw_relay));
    if (scan.measure_memory) {
        // None of it grows with the scan, nor with the order of its record sizes.
        const double allowance = static_cast<double>(kel::buffer::replay_memory_bound(scan.largest())) / (1 << 20);
        const double bound = nodes.replay_fresh_mib + allowance;
        std::printf("%-58s %8.1f MiB\n", "spoolNode peak RSS during the replay", f.peak_mib);
        std::printf("%-58s %8.1f MiB (%.1f MiB fresh + %.1f MiB)\n", "bound, whatever the scan's size and order",
                    bound, nodes.replay_fresh_mib, allowance);
        std::printf("%-58s %8.3f\n", "spoolNode peak RSS in replay / scan size", f.peak_mib / mib);
        kel_bench::print_ratio("spoolNode peak RSS in replay / bound", f.peak_mib / bound, "<= 1");
    }
}

}  // namespace

// Without arguments every scan; "big", "small" or "mixed" runs one of them.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "big" && only != "small" && only != "mixed") {
        std::fprintf(stderr, "usage: bench_spool [big|small|mixed]\n");
        return 2;
    }
    // The same allocator set-up as spoolNode, so the raw baselines fault in no more fresh pages than the node.
    kel::keep_large_blocks();
    try {
        kel_test::RedisServer redis;
        kel_test::TempDir home;
        kel_test::write_file(home / ".kel" / "kel_settings.yaml",
                             "buffer:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n");
        const int store_port = kel_bench::free_tcp_port(), replay_port = kel_bench::free_tcp_port(),
                  sink_port = kel_bench::free_tcp_port();
        kel::Worker sink(kel::ROUTER, "127.0.0.1", sink_port, false, nullptr, std::nullopt, {{ZMQ_RCVTIMEO, 120000}});
        const std::map<std::string, std::string> env{{"HOME", home.str()}};
        kel_test::ChildProcess store(kel_test::bin("spoolNode"), {"-i", "127.0.0.1", "-p", std::to_string(store_port)},
                                     env);
        kel_test::ChildProcess replay(
            kel_test::bin("spoolNode"),
            {"-i", "127.0.0.1", "-p", std::to_string(replay_port), "-o", "127.0.0.1:" + std::to_string(sink_port)}, env);
        if (!kel_test::wait_listening(replay_port, 20s) || !kel_test::wait_listening(store_port, 20s))
            throw std::runtime_error("the nodes did not start: " + replay.err() + store.err());
        Nodes nodes{store, store_port, replay, replay_port, kel_bench::status_mib("VmRSS", replay.pid())};

        // Each made only when it runs. Large records: the read sets the
        // replay's pace; small ones: ZeroMQ's cost per message; the mixed
        // scan's bytes are nearly all in its large records.
        const std::pair<const char*, std::function<Scan()>> scans[] = {
            {"big",
             [] { return Scan{"500 records of 1 MiB", "BIG", 3, true, ">= 0.7", records("BIG", {{500, 1 << 20}})}; }},
            {"small",
             [] {
                 return Scan{"20,000 records of ~200 B", "SMALL", 5, false, ">= 0.5", records("SMALL", {{20000, 120}})};
             }},
            {"mixed",
             [] {
                 return Scan{"6,000 records of ~2 KB, then 500 of 1 MiB", "MIXED", 3, true, ">= 0.7",
                             records("MIXED", {{6000, 2000}, {500, 1 << 20}})};
             }},
        };
        for (const auto& [kind, make] : scans)
            if (only.empty() || only == kind) run_scan(make(), redis, nodes, sink, sink_port);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_spool: %s\n", e.what());
        return 1;
    }
}
