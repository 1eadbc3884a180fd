/*
 * Sends one scan start on a background thread, then collects numbered from 0, each once ZeroMQ
 * takes it; halt stops the loop, joins the thread and returns the collect count.
 */
#include "steady_sender.hpp"

#include <string>
#include <vector>

#include "kel/codec.hpp"

namespace archive_test {

namespace {

kel::Value sweep(const char* type, int scan_id) {
    return kel::Map{{"type", type}, {"scan_id", scan_id}, {"scan_type", "sweep"}};
}

}  // namespace

SteadySender::SteadySender(int port, int scan_id)
    : socket_(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}}) {
    thread_ = std::thread([this, scan_id] {
        // Sends one frame as soon as ZeroMQ takes it; false when halted first.
        auto send = [this](const std::string& frame) {
            while (!halt_) {
                // Sending with dontwait and polling at most 20 ms keeps the loop from blocking, so
                // a halt is seen within about 20 ms.
                if (socket_.sock.send(zmq::buffer(frame), zmq::send_flags::dontwait)) return true;
                zmq::pollitem_t item{static_cast<void*>(socket_.sock), 0, ZMQ_POLLOUT, 0};
                zmq::poll(&item, 1, std::chrono::milliseconds(20));
            }
            return false;
        };
        if (!send(kel::encode_string(sweep("detector_scan_start", scan_id)))) return;
        for (std::int64_t i = 0;; ++i) {
            kel::Value m = sweep("detector_scan_collect", scan_id);
            m["eiger"] = kel::NdArray::from(std::vector<std::uint16_t>(64, static_cast<std::uint16_t>(i)), {8, 8});
            m["batch_id"] = i;
            m["position"] = i;
            if (!send(kel::encode_string(m))) return;
            // Counted only after collect i is taken, so the start never counts: after collects 0
            // to 2, sent_ is 3.
            sent_ = i + 1;
        }
    });
}

SteadySender::~SteadySender() { halt(); }

std::int64_t SteadySender::halt() {
    // Set before joining, or the endless loop never ends and the join waits forever.
    halt_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
}

}  // namespace archive_test
