#include "kel/fabric/request_timeout.hpp"

#include <algorithm>

#include "kel/env_setting.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/zmq_calls.hpp"

namespace kel {

namespace {

const EnvSetting kRequestTimeout{"KEL_REQ_TIMEOUT_MS", static_cast<std::size_t>(kDefaultRequestTimeout.count()), 1,
                                 kMostIntSetting};

// How often a wait for a reply looks whether the process's exit has started
// (a signal that came between two polls interrupts neither).
constexpr std::chrono::milliseconds kExitLook{100};

}  // namespace

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(kRequestTimeout.read()); }

std::string no_reply_text(const std::string& peer, std::chrono::milliseconds timeout) {
    return peer + ": no reply within " + std::to_string(timeout.count()) + " ms; the node may still act on the request";
}

void refuse_when_ending(const std::string& peer) {
    if (exit_started()) throw RequestInterrupted(peer + ": interrupted: the process is ending; the request was not sent");
}

void await_reply(zmq::socket_t& sock, const std::string& peer, std::chrono::milliseconds timeout,
                 std::chrono::steady_clock::time_point sent) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point own_deadline = sent + timeout;
    while (true) {
        const bool ending = exit_started();
        const Clock::time_point deadline = ending ? std::min(own_deadline, exit_flush_deadline()) : own_deadline;
        const auto left = left_until(deadline);
        zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
        // A poll a signal ended (-1) is made again: the loop looks at the exit first.
        if (poll_sockets(&item, 1, std::min(left, kExitLook)) > 0) return;
        if (Clock::now() < deadline) continue;
        if (deadline == own_deadline) throw RequestTimeout(no_reply_text(peer, timeout));
        throw RequestInterrupted(peer + ": interrupted: the process is ending and the exit's bound (KEL_EXIT_FLUSH_MS=" +
                                 std::to_string(exit_flush_ms()) +
                                 ") ran out before the reply came; the node may still act on the request");
    }
}

}  // namespace kel
