#pragma once
// The merger benchmarks' traffic: two inputs, each a scan of kRecords records
// carrying one kFrame-byte frame (start, collects, stop), sent from a DEALER of
// its own, and a ROUTER sink that takes the merged records.
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "bench_util.hpp"
#include "kel/fabric.hpp"

namespace kel_bench::merger_traffic {

using namespace std::chrono_literals;

constexpr int kRecords = 2000;           // per input
constexpr std::size_t kFrame = 1 << 20;  // bytes per record's frame
// Messages a sender, the sink and the relay's endpoints may hold in their
// queues; the merger runs with its defaults (KEL_MERGER_QUEUE).
constexpr int kQueue = 8;
// The byte budget the benchmarks give the mergers (KEL_MERGER_QUEUE_BYTES):
// small enough that what it bounds shows in their memory figures.
constexpr std::size_t kBudget = std::size_t{64} << 20;

// The environment of a merger process: its home (no settings file) and the budget.
inline std::map<std::string, std::string> merger_env(const std::string& home) {
    return {{"HOME", home}, {"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}};
}

// The encoded records of one input: start, collect, stop, each with its frame.
struct Traffic {
    std::string start, collect, stop;
};

inline Traffic traffic_of(int input) {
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

// Sends one input's records to a ROUTER at `port` from a DEALER of its own,
// after `delay`.
inline void send_input(const Traffic& t, int port, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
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

struct Sink {
    zmq::context_t ctx;
    zmq::socket_t sock{ctx, zmq::socket_type::router};
    int port;
    Sink() : port(kel_bench::free_tcp_port()) {
        sock.set(zmq::sockopt::rcvhwm, kQueue);
        sock.set(zmq::sockopt::rcvtimeo, 60000);  // a record lost ends the run instead of hanging it
        sock.bind("tcp://127.0.0.1:" + std::to_string(port));
    }
    // Takes `count` messages, `pause` after each; calls `at_half` half way;
    // stops taking for `stall` after a quarter of them (connected, taking
    // nothing, as a paused consumer). Returns the `type` of the last one.
    std::string take(int count, std::chrono::microseconds pause = 0us, const std::function<void()>& at_half = [] {},
                     std::chrono::milliseconds stall = 0ms) {
        std::string last;
        for (int i = 0; i < count; ++i) {
            if (i == count / 4 && stall.count() > 0) std::this_thread::sleep_for(stall);
            zmq::message_t identity, payload;
            if (!sock.recv(identity) || !sock.recv(payload))
                throw std::runtime_error("record " + std::to_string(i) + " of " + std::to_string(count) + " never came");
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            if (i == count / 2) at_half();
            if (i == count - 1) last = kel::decode(kel::Buffer::copy_of(payload.to_string())).get("type").as_text();
        }
        return last;
    }
};

}  // namespace kel_bench::merger_traffic
