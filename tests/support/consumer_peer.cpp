// A consumer process for the slow-consumer tests: a test pauses it with
// SIGSTOP/SIGCONT, kills it, or starts another on the same address.
//   consumer_peer PORT HWM PACE_MS [PAUSE_AFTER PAUSE_MS]
// Binds a ROUTER on 127.0.0.1:PORT; HWM is its receive queue (ZMQ_RCVHWM; 0
// keeps ZeroMQ's default of 1000). Prints "ready", then one line per record
// taken, "got <scan_id> <n> <type>" (n: the record's `n`, or -1), and sleeps
// PACE_MS after each; after the PAUSE_AFTER-th record it sleeps PAUSE_MS
// once. Every detector_scan_stop is answered with "stream end ack", as the
// acknowledging merger does.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "kel/codec.hpp"
#include "kel/fabric/worker.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::cerr << "usage: consumer_peer PORT HWM PACE_MS [PAUSE_AFTER PAUSE_MS]\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const int hwm = std::stoi(argv[2]);
    const std::chrono::milliseconds pace(std::stoi(argv[3]));
    const long pause_after = argc == 6 ? std::stol(argv[4]) : -1;
    const std::chrono::milliseconds pause(argc == 6 ? std::stoi(argv[5]) : 0);
    kel::Worker::Options options{{ZMQ_LINGER, 0}};
    if (hwm > 0) options.emplace_back(ZMQ_RCVHWM, hwm);
    kel::Worker w(kel::ROUTER, "127.0.0.1", port, false, nullptr, std::nullopt, options);
    std::cout << "ready" << std::endl;
    for (long taken = 1;; ++taken) {
        std::vector<kel::Bytes> frames = w.recv_multipart();
        if (frames.size() != 2) continue;
        kel::Value record;
        try {
            record = kel::decode(frames[1].buf);
        } catch (const std::exception& e) {
            std::cout << "undecodable " << e.what() << std::endl;
            continue;
        }
        const kel::Value n = record.get("n");
        const kel::Value type = record.get("type");
        std::cout << "got " << kel::repr(record.get("scan_id")) << " " << (n.is_int() ? n.as_int() : -1) << " "
                  << (type.is_text() ? type.as_text() : "?") << std::endl;
        if (type == kel::Value("detector_scan_stop")) w.send_dumps_id(frames[0], kel::Value("stream end ack"));
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        if (taken == pause_after) std::this_thread::sleep_for(pause);
    }
}
