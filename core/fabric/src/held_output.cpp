#include "kel/fabric/held_output.hpp"

namespace kel {

HeldOutput::HeldOutput(std::string ip_, const Value& port_, Filter filter_, const Options& options)
    : Worker(DEALER, std::move(ip_), port_, true, nullptr, std::move(filter_), options) {}

void HeldOutput::send_frame(const Buffer& frame, int) {
    if (held_.empty() && try_send(frame)) return;
    held_.push_back(frame);
}

bool HeldOutput::flush() {
    while (!held_.empty() && try_send(held_.front())) held_.pop_front();
    return held_.empty();
}

bool HeldOutput::try_send(const Buffer& frame) {
    zmq::message_t msg = message_of(frame);
    return sock.send(msg, zmq::send_flags::dontwait).has_value();
}

}  // namespace kel
