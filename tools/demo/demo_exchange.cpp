// A sender and a ROUTER receiver exchanging scan messages over loopback.
//   demo_exchange receive PORT COUNT   binds a ROUTER, prints what arrives, answers each record
//   demo_exchange send PORT COUNT      sends a scan of COUNT records through a DEALER
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kel/fabric.hpp"

namespace {

// Each message reaches the ROUTER as two parts, the sender's identity and then the encoded record.
// The reply is routed back by that identity.
int receive(int port, int count) {
    kel::Worker in(kel::ROUTER, "127.0.0.1", port, false);
    std::cout << "receiver: bound tcp://127.0.0.1:" << port << std::endl;
    for (int i = 0; i < count; ++i) {
        kel::Bytes id = in.recv();
        kel::Value m = in.recv_loads();
        std::cout << "receiver: got " << kel::repr(m) << std::endl;
        // The reply is the record's type with "_ok" added, or "ok" when the type is missing or is
        // not text.
        in.send_string_back(id, m.get("type").is_text() ? m.get("type").as_text() + "_ok" : "ok");
    }
    return 0;
}

int send(int port, int count) {
    kel::Worker out(kel::DEALER, "127.0.0.1", port);
    // An index of −1 marks start and stop records, which carry no index and no image. Each collect
    // holds a 16x16 uint16 image filled with its index.
    auto record = [](const char* type, int index) {
        kel::Value m;
        m["type"] = type;
        m["scan_id"] = 1;
        m["scan_type"] = "demo";
        if (index >= 0) {
            m["index"] = index;
            std::vector<std::uint16_t> frame(16 * 16, static_cast<std::uint16_t>(index));
            m["image"] = kel::NdArray::from(frame, {16, 16});
        }
        return m;
    };
    for (int i = 0; i < count; ++i) {
        // The first record is a start and the last a stop. With COUNT 1 only a start is sent,
        // since its index is 0.
        const char* type = i == 0 ? "detector_scan_start" : i + 1 == count ? "detector_scan_stop" : "detector_scan_collect";
        out.send_dumps(record(type, i == 0 || i + 1 == count ? -1 : i));
        // Each send waits for its reply, so sender and receiver move in lockstep.
        std::cout << "sender: reply " << out.recv_string() << std::endl;
    }
    // Bounds at 1000 ms how long closing the socket may wait for data not yet sent.
    out.setsockopt(ZMQ_LINGER, 1000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: demo_exchange receive|send PORT COUNT\n";
        return 2;
    }
    std::string mode = argv[1];
    // atoi yields 0 for text that is not a number.
    int port = std::atoi(argv[2]);
    int count = std::atoi(argv[3]);
    try {
        if (mode == "receive") return receive(port, count);
        if (mode == "send") return send(port, count);
    } catch (const std::exception& e) {
        std::cerr << "demo_exchange: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: demo_exchange receive|send PORT COUNT\n";
    return 2;
}
