// The buffer node against raw Redis: one sender, spoolNode and redis-server
// as processes on loopback. Three scans measured in full: 500 records of
// 1 MiB, 20,000 of about 200 bytes, and a mixed one: 6,000 records of about
// 2 KB followed by 500 of 1 MiB (the small records first, so that a reader
// that judged a window's size from the records before would fetch the large
// ones in one window of hundreds of MiB). And long scans, whose replay is
// measured beside one LRANGE of the same list: 100 thousand, 1 million and
// 3 million records of about 100 bytes (an encoder or a process variable at
// kHz over half an hour), and 1000 records of 1 MiB.
//
// Figures, measured in the same run:
//  - storing: the node (first send to the last record in Redis) against raw
//    hiredis RPUSH of the same bytes from this process, one command at a
//    time (the node's own pattern) and pipelined; as MB/s, records/s and the
//    ratio node / one-at-a-time (the long scans: the node alone);
//  - replay: the node (request to the last record received by a ROUTER sink)
//    against a raw LRANGE of the same list by hiredis; beside it the floor
//    that ZeroMQ sets, the same records relayed to the same sink by a plain
//    DEALER, and the ceiling that follows for a replay that reads the scan
//    window by window while it sends (the slower of the two); the replay's
//    time per record, which stays flat as the scan grows; the Redis server's
//    CPU time per record during the replay; and the longest another Redis
//    client waited for an answer (PING after PING) meanwhile;
//  - the replaying node's peak resident memory during the replay of the
//    large scans and of the mixed one (its peak is reset just before each
//    request) against a bound that grows neither with the scan nor with the
//    order of its record sizes: its resident memory when fresh plus what a
//    replay holds at most (replay_memory_bound: the replay's windows and the
//    output's queue).
// Two nodes on the one Redis server: one stores (no outputs), the other only
// replays, so that what the storing node's input queued of a burst (and its
// allocator keeps) does not count as the replay's memory.
// Each figure is the best of several rounds (the machine is shared and noisy).
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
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

// A scan as the bench sends it: `count` records, record i being frames[i]
// while there are as many, else one of them again (a long scan repeats a few
// thousand distinct collects after its start rather than hold millions).
struct Scan {
    const char* name;
    std::string key;
    int rounds;
    bool measure_memory;
    const char* replay_target;
    bool baselines;  // the raw RPUSH figures, one at a time and pipelined (too slow at millions of records)
    std::vector<std::string> frames;
    std::size_t count;
    const std::string& frame(std::size_t i) const {
        return i < frames.size() ? frames[i] : frames[1 + (i - 1) % (frames.size() - 1)];
    }
    std::size_t largest() const {
        std::size_t n = 0;
        for (auto& f : frames) n = std::max(n, f.size());
        return n;
    }
    double mib() const {
        double bytes = 0;
        for (std::size_t i = 0; i < count; ++i) bytes += static_cast<double>(frame(i).size());
        return bytes / (1024.0 * 1024.0);
    }
};

// RPUSH of every record, one command and answer at a time.
double rpush_one_at_a_time(redisContext* c, const std::string& key, const Scan& scan) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < scan.count; ++i) {
        const std::string& f = scan.frame(i);
        const char* argv[] = {"RPUSH", key.data(), f.data()};
        size_t len[] = {5, key.size(), f.size()};
        check(static_cast<redisReply*>(redisCommandArgv(c, 3, argv, len)), "RPUSH");
    }
    return seconds_since(t0);
}

// RPUSH of every record, `depth` commands in flight.
double rpush_pipelined(redisContext* c, const std::string& key, const Scan& scan, std::size_t depth) {
    auto t0 = Clock::now();
    std::size_t sent = 0, answered = 0;
    while (answered < scan.count) {
        while (sent < scan.count && sent - answered < depth) {
            const std::string& f = scan.frame(sent);
            const char* argv[] = {"RPUSH", key.data(), f.data()};
            size_t len[] = {5, key.size(), f.size()};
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

// The Redis server's CPU time so far (user and system), in seconds.
double redis_cpu(redisContext* c) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO cpu"));
    if (!r || r->type != REDIS_REPLY_STRING) throw std::runtime_error("INFO cpu failed");
    const std::string info(r->str, r->len);
    freeReplyObject(r);
    double total = 0;
    for (const char* field : {"used_cpu_sys:", "used_cpu_user:"}) {
        const std::size_t at = info.find(field);
        if (at == std::string::npos) throw std::runtime_error("no CPU figures in INFO cpu");
        total += std::stod(info.substr(at + std::strlen(field)));
    }
    return total;
}

// The server's slow log from now on (commands over a millisecond), and the
// longest command in it, in seconds (0 when none took so long).
void slowlog_reset(redisContext* c) {
    command(c, {"CONFIG", "SET", "slowlog-log-slower-than", "1000"});
    command(c, {"CONFIG", "SET", "slowlog-max-len", "100000"});
    command(c, {"SLOWLOG", "RESET"});
}
double slowlog_longest(redisContext* c) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "SLOWLOG GET -1"));
    if (!r || r->type != REDIS_REPLY_ARRAY) throw std::runtime_error("SLOWLOG GET failed");
    long long longest = 0;
    for (std::size_t i = 0; i < r->elements; ++i) {
        const redisReply* entry = r->element[i];
        if (entry->type == REDIS_REPLY_ARRAY && entry->elements > 2 && entry->element[2]->type == REDIS_REPLY_INTEGER)
            longest = std::max(longest, entry->element[2]->integer);
    }
    freeReplyObject(r);
    return static_cast<double>(longest) / 1e6;
}

// Another client of the server: PING after PING on a connection of its own
// until stopped; the longest it waited for an answer (the server's time and
// both processes' turns on a busy machine).
class OtherClient {
public:
    explicit OtherClient(int port) : c_(connect(port)), thread_([this] { run(); }) {}
    ~OtherClient() { stop(); }
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    void run() {
        while (!stop_) {
            const auto t0 = Clock::now();
            check(static_cast<redisReply*>(redisCommand(c_.get(), "PING")), "PING");
            longest_ = std::max(longest_, seconds_since(t0));
            std::this_thread::sleep_for(1ms);
        }
    }
    Redis c_;
    std::atomic<bool> stop_{false};
    double longest_ = 0;
    std::thread thread_;
};

// `count` records of `payload` bytes of data each.
struct Stretch {
    int count;
    std::size_t payload;
};

// The scan's records, the stretches one after the other: a start, collects
// and, when `stops`, a stop.
std::vector<std::string> records(const std::string& key, const std::vector<Stretch>& stretches, bool stops = true) {
    int count = 0;
    for (const Stretch& s : stretches) count += s.count;
    std::vector<std::string> frames;
    for (const Stretch& s : stretches) {
        for (int n = 0; n < s.count; ++n) {
            const int i = static_cast<int>(frames.size());
            kel::Value m = kel::Map{{"type", i == 0                        ? "detector_scan_start"
                                             : (stops && i + 1 == count) ? "detector_scan_stop"
                                                                          : "detector_scan_collect"},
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
           peak_mib = 0, redis_cpu = 1e30, other_wait = 1e30, other_wait_idle = 1e30, longest_command = 1e30;
};

// The same records sent to the sink by a DEALER of a context of its own (as
// the node's endpoints are), each copied into its message: what ZeroMQ alone
// costs to relay the scan, from the first send to the last frame received.
// The connection is up before the clock starts.
double raw_relay(const Scan& scan, zmq::context_t& ctx, int sink_port, kel::Worker& sink) {
    zmq::socket_t out(ctx, zmq::socket_type::dealer);
    out.set(zmq::sockopt::linger, 0);
    out.connect("tcp://127.0.0.1:" + std::to_string(sink_port));
    zmq::message_t identity, payload;
    out.send(zmq::str_buffer("warm-up"), zmq::send_flags::none);
    if (!sink.sock.recv(identity) || !sink.sock.recv(payload)) throw std::runtime_error("the relay did not connect");

    auto t0 = Clock::now();
    std::thread sender([&] {
        for (std::size_t i = 0; i < scan.count; ++i) out.send(zmq::buffer(scan.frame(i)), zmq::send_flags::none);
    });
    for (std::size_t i = 0; i < scan.count; ++i) {
        if (!sink.sock.recv(identity) || !sink.sock.recv(payload)) throw std::runtime_error("the relay did not arrive");
    }
    double t = seconds_since(t0);
    sender.join();
    return t;
}

// The storing node and the replaying one.
struct Nodes {
    kel_test::ChildProcess& store;
    int store_port;
    kel_test::ChildProcess& replay;
    int replay_port;
    double replay_fresh_mib;  // the replaying node's resident memory before its first replay
};

// One round of every measurement; the node's lists are removed afterwards.
void measure(const Scan& scan, redisContext* c, int redis_port, Nodes& nodes, kel::Worker& sink, int sink_port,
             zmq::context_t& relay_ctx, Figures& best) {
    if (scan.baselines) {
        best.raw_one = std::min(best.raw_one, rpush_one_at_a_time(c, "RAW1", scan));
        command(c, {"DEL", "RAW1"});
        best.raw_pipe = std::min(best.raw_pipe, rpush_pipelined(c, "RAW2", scan, 32));
        best.raw_lrange = std::min(best.raw_lrange, lrange(c, "RAW2", scan.count));
        command(c, {"DEL", "RAW2"});
    }
    best.raw_relay = std::min(best.raw_relay, raw_relay(scan, relay_ctx, sink_port, sink));

    kel::Worker sender(kel::DEALER, "127.0.0.1", nodes.store_port);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < scan.count; ++i) sender.send(scan.frame(i));
    // Looked for every 2 ms: the end is seen within 0.2 % of the shortest
    // scan's time, and the bench's own commands hardly compete with the
    // node's for the server (polled every 200 us, the server ran about one
    // LLEN for every five of the node's records).
    while (llen(c, scan.key) < static_cast<long long>(scan.count)) std::this_thread::sleep_for(2ms);
    best.stored = std::min(best.stored, seconds_since(t0));
    // The same list as the replay reads.
    if (!scan.baselines) best.raw_lrange = std::min(best.raw_lrange, lrange(c, scan.key, scan.count));

    {
        // The same wait with nothing else asked of the server, for comparison.
        OtherClient idle(redis_port);
        std::this_thread::sleep_for(1s);
        best.other_wait_idle = std::min(best.other_wait_idle, idle.stop());
    }
    if (scan.measure_memory) reset_rss_peak(nodes.replay.pid());
    slowlog_reset(c);
    const double cpu0 = redis_cpu(c);
    OtherClient other(redis_port);
    t0 = Clock::now();
    kel::kel_spool_to_file(scan.key, "/data", "replay.h5", "127.0.0.1", nodes.replay_port);
    for (std::size_t i = 0; i < scan.count; ++i) {
        zmq::message_t identity, payload;
        if (!sink.sock.recv(identity) || !sink.sock.recv(payload))
            throw std::runtime_error("the replay did not arrive: " + nodes.replay.err());
    }
    best.replayed = std::min(best.replayed, seconds_since(t0));
    best.other_wait = std::min(best.other_wait, other.stop());
    best.redis_cpu = std::min(best.redis_cpu, redis_cpu(c) - cpu0);
    best.longest_command = std::min(best.longest_command, slowlog_longest(c));
    if (scan.measure_memory) best.peak_mib = std::max(best.peak_mib, kel_bench::status_mib("VmHWM", nodes.replay.pid()));
    command(c, {"DEL", scan.key, kel::spool_sizes_key(scan.key), "id_list", "id_origin"});
}

void run_scan(const Scan& scan, kel_test::RedisServer& redis, Nodes& nodes, kel::Worker& sink, int sink_port) {
    Redis c = connect(redis.port());
    zmq::context_t relay_ctx;
    const double n = static_cast<double>(scan.count), mib = scan.mib();
    std::printf("\n-- %s: %zu records, %.1f MiB (best of %d rounds)\n", scan.name, scan.count, mib, scan.rounds);
    Figures f;
    for (int r = 0; r < scan.rounds; ++r) measure(scan, c.get(), redis.port(), nodes, sink, sink_port, relay_ctx, f);

    if (scan.baselines) {
        std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw RPUSH, one at a time", mib / f.raw_one, n / f.raw_one);
        std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw RPUSH, pipelined (32 in flight)", mib / f.raw_pipe,
                    n / f.raw_pipe);
    }
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "spoolNode stored", mib / f.stored, n / f.stored);
    std::printf("%-58s %10.1f MB/s %10.2f s\n", "raw LRANGE", mib / f.raw_lrange, f.raw_lrange);
    std::printf("%-58s %10.1f MB/s %10.0f records/s\n", "raw ZeroMQ relay of the records to the sink (floor)",
                mib / f.raw_relay, n / f.raw_relay);
    std::printf("%-58s %10.1f MB/s %10.0f records/s %8.2f s\n", "spoolNode replay to a ROUTER sink", mib / f.replayed,
                n / f.replayed, f.replayed);
    std::printf("%-58s %10.2f us\n", "spoolNode replay per record", 1e6 * f.replayed / n);
    std::printf("%-58s %10.2f us\n", "Redis CPU per record during the replay", 1e6 * f.redis_cpu / n);
    std::printf("%-58s %10.1f ms\n", "longest Redis command during the replay (its slow log)", 1e3 * f.longest_command);
    std::printf("%-58s %10.1f ms\n", "longest wait of another Redis client during the replay", 1e3 * f.other_wait);
    std::printf("%-58s %10.1f ms\n", "the same for a second with no replay", 1e3 * f.other_wait_idle);
    if (scan.baselines) {
        kel_bench::print_ratio("stored / raw RPUSH one at a time", f.raw_one / f.stored, ">= 0.7");
        std::printf("%-58s %8.3f\n", "stored / raw RPUSH pipelined", f.raw_pipe / f.stored);
    }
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

// A scan of every record of `frames`, once each.
Scan whole(const char* name, const char* key, int rounds, bool memory, const char* target,
           std::vector<std::string> frames) {
    const std::size_t count = frames.size();
    return Scan{name, key, rounds, memory, target, true, std::move(frames), count};
}

// A long scan: `count` records, the first `distinct` of them made and repeated.
Scan long_scan(const char* name, const char* key, bool memory, const char* target, std::size_t count,
               std::size_t distinct, std::size_t payload) {
    return Scan{name, key, 1, memory, target, false, records(key, {{static_cast<int>(distinct), payload}}, false), count};
}

}  // namespace

// Without arguments every scan; "big", "small", "mixed", "long" (the four
// long scans) or one of them ("100k", "1m", "3m", "1000big") runs that alone.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::vector<std::string> kinds{"big", "small", "mixed", "100k", "1m", "3m", "1000big"};
    const bool long_ones = only == "long";
    if (!only.empty() && !long_ones && std::find(kinds.begin(), kinds.end(), only) == kinds.end()) {
        std::fprintf(stderr, "usage: bench_spool [big|small|mixed|long|100k|1m|3m|1000big]\n");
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
        // scan's bytes are nearly all in its large records. The long scans:
        // records of ~100 bytes, and of 1 MiB, at 5, 50 and 150 times the
        // short scans' length; the replay against one LRANGE of the same list.
        const std::pair<const char*, std::function<Scan()>> scans[] = {
            {"big", [] { return whole("500 records of 1 MiB", "BIG", 3, true, ">= 0.7", records("BIG", {{500, 1 << 20}})); }},
            {"small",
             [] { return whole("20,000 records of ~200 B", "SMALL", 5, false, ">= 0.5", records("SMALL", {{20000, 120}})); }},
            {"mixed",
             [] {
                 return whole("6,000 records of ~2 KB, then 500 of 1 MiB", "MIXED", 3, true, ">= 0.7",
                              records("MIXED", {{6000, 2000}, {500, 1 << 20}}));
             }},
            {"100k", [] { return long_scan("100 thousand records of ~100 B", "L100K", true, ">= 0.5", 100000, 4096, 16); }},
            {"1m", [] { return long_scan("1 million records of ~100 B", "L1M", true, ">= 0.5", 1000000, 4096, 16); }},
            {"3m", [] { return long_scan("3 million records of ~100 B", "L3M", true, ">= 0.5", 3000000, 4096, 16); }},
            {"1000big",
             [] { return long_scan("1000 records of 1 MiB", "L1000BIG", true, ">= 1", 1000, 16, 1 << 20); }},
        };
        for (const auto& [kind, make] : scans) {
            const bool is_long = std::string(kind) != "big" && std::string(kind) != "small" && std::string(kind) != "mixed";
            if (only.empty() || only == kind || (long_ones && is_long)) run_scan(make(), redis, nodes, sink, sink_port);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_spool: %s\n", e.what());
        return 1;
    }
}
