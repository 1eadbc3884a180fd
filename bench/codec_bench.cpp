// Encode and decode of a record holding one 2048x2048 uint32 frame, as ratios
// to one memcpy of the frame; decode of a record of 100k keys as a ratio to a
// list of as many items (a look-up per key must not grow with the keys); Worker DEALER-to-ROUTER throughput of 16 MiB
// records as a ratio to raw ZeroMQ PUSH/PULL of the same bytes.
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "kel/fabric.hpp"

namespace {

// Times one bare ZeroMQ path as the baseline for the Worker. The clock starts before the sender
// thread is created, so its start-up counts. The stop comes after `count` receives, so the figure
// covers every message arriving, not just every message being queued.
double raw_zmq_seconds(const std::string& payload, int count) {
    zmq::context_t ctx;
    zmq::socket_t pull(ctx, zmq::socket_type::pull);
    pull.bind("tcp://127.0.0.1:*");
    // The PULL binds to port `*`, and `last_endpoint` reads back the port the system chose, so
    // PUSH can connect without a probe.
    std::string ep = pull.get(zmq::sockopt::last_endpoint);
    zmq::socket_t push(ctx, zmq::socket_type::push);
    push.connect(ep);
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) push.send(zmq::buffer(payload), zmq::send_flags::none);
    });
    for (int i = 0; i < count; ++i) {
        zmq::message_t m;
        (void)pull.recv(m);
    }
    sender.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Same shape as `raw_zmq_seconds`, but through `kel::Worker`. Each record is read with two calls,
// `recv()` and then `recv_loads()`, and only the second result is decoded and checked.
double worker_seconds(const kel::Value& record, int count) {
    int port = kel_bench::free_tcp_port();
    kel::Worker router(kel::ROUTER, "127.0.0.1", port, false);
    kel::Worker dealer(kel::DEALER, "127.0.0.1", port);
    auto t0 = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) dealer.send_dumps(record);
    });
    for (int i = 0; i < count; ++i) {
        router.recv();
        kel::Value v = router.recv_loads();
        // If a decode yields anything but a map, the process aborts instead of printing a figure
        // for a broken path.
        if (!v.is_map()) std::abort();
    }
    sender.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    // 2048 x 2048 = 4,194,304 pixels, which at 4 bytes each is 16 MiB.
    const std::size_t n = 2048 * 2048;
    std::vector<std::uint32_t> pixels(n);
    for (std::size_t i = 0; i < n; ++i) pixels[i] = static_cast<std::uint32_t>(i * 2654435761u);
    kel::Value record;
    record["type"] = "detector_scan_collect";
    record["scan_id"] = 1;
    record["scan_type"] = "bench";
    record["frame"] = kel::NdArray::from(pixels, {2048, 2048});
    const std::size_t bytes = n * sizeof(std::uint32_t);

    std::vector<char> dst(bytes);
    // One plain copy of the same 16 MiB is the unit. A ratio of 1.5 means encode took one and a
    // half copies' time.
    double t_memcpy = kel_bench::best_of(20, [&] { std::memcpy(dst.data(), pixels.data(), bytes); });
    double t_encode = kel_bench::best_of(20, [&] { kel::Encoded e = kel::encode(record); });
    // The encoded record is copied into a Buffer once, outside the timed lambda, so the 20 timed
    // runs measure decode alone.
    kel::Buffer frame = kel::Buffer::copy_of(kel::encode(record).view());
    double t_decode = kel_bench::best_of(20, [&] { kel::Value v = kel::decode(frame); });

    std::printf("codec: one record with a 2048x2048 uint32 frame (%.1f MiB)\n", bytes / 1048576.0);
    kel_bench::print_ratio("encode time / memcpy time", t_encode / t_memcpy, "<= 1.5");
    kel_bench::print_ratio("decode time / memcpy time", t_decode / t_memcpy, "<= 0.05");

    const int keys = 100000;
    kel::Value wide, items;
    // The map has 100,000 keys and the list has 200,000 items, alternating key and value, so both
    // carry the same strings and integers. If a per-key look-up grew with the map's size, the
    // ratio would climb well past 3.
    for (int i = 0; i < keys; ++i) {
        wide["key" + std::to_string(i)] = i;
        items.push_back("key" + std::to_string(i));
        items.push_back(i);
    }
    kel::Buffer wide_frame = kel::Buffer::copy_of(kel::encode(wide).view());
    kel::Buffer items_frame = kel::Buffer::copy_of(kel::encode(items).view());
    double t_wide = kel_bench::best_of(5, [&] { kel::Value v = kel::decode(wide_frame); });
    double t_items = kel_bench::best_of(5, [&] { kel::Value v = kel::decode(items_frame); });
    std::printf("codec: a record of %d keys decodes in %.1f ms, a list of its %d keys and values in %.1f ms\n", keys,
                t_wide * 1e3, 2 * keys, t_items * 1e3);
    kel_bench::print_ratio("decode time of 100k keys / of a list of as many items", t_wide / t_items, "<= 3");

    // 16u << 20 = 16,777,216 bytes. With 200 records, each path carries about 3.36 GB.
    const std::size_t big = 16u << 20;
    std::vector<std::uint8_t> payload_bytes(big, 7);
    kel::Value big_record;
    big_record["type"] = "detector_scan_collect";
    big_record["frame"] = kel::NdArray::from(payload_bytes, {big});
    // The raw path sends this encoded form of `big_record`, and the GB/s figures below use its
    // size for both paths.
    std::string payload(kel::encode(big_record).view());
    const int count = 200;
    double t_raw = 1e30, t_worker = 1e30;
    // Both paths run in each round and each keeps its own minimum, so a slow spell on the machine
    // affects both alike.
    for (int round = 0; round < 3; ++round) {  // interleaved, best of three
        t_raw = std::min(t_raw, raw_zmq_seconds(payload, count));
        t_worker = std::min(t_worker, worker_seconds(big_record, count));
    }
    std::printf("endpoint: %d records of 16 MiB over loopback: Worker %.2f GB/s, raw ZeroMQ %.2f GB/s\n", count,
                count * static_cast<double>(payload.size()) / t_worker / 1e9,
                count * static_cast<double>(payload.size()) / t_raw / 1e9);
    // Both paths carry the same bytes, so the time ratio equals the throughput ratio. For example,
    // raw at 2.0 s and Worker at 2.4 s gives 0.833, which meets >= 0.8.
    kel_bench::print_ratio("Worker DEALER->ROUTER throughput / raw PUSH->PULL", t_raw / t_worker, ">= 0.8");
    return 0;
}
