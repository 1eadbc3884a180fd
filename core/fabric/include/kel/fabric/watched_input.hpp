#pragma once
// WatchedInput: a merger's bound ROUTER input whose connections are watched
// from the moment it binds (ConnectionWatch), so the merger can tell a slow
// sender (connected, however long it sends nothing) from a gone one (no
// connection for the peer wait).
#include <chrono>
#include <optional>
#include <string>

#include "kel/fabric/connection_watch.hpp"
#include "kel/fabric/worker.hpp"

namespace kel {

class WatchedInput : public Worker {
public:
    using Clock = ConnectionWatch::Clock;

    // Binds a ROUTER at ip:port with `options`, its monitor in place before
    // the bind, so no connection goes unseen. Errors as Worker's.
    WatchedInput(std::string ip, const Value& port, const Options& options, std::chrono::milliseconds peer_wait);

    // Since when the input has had no connection; none while it has one.
    std::optional<Clock::time_point> unconnected_since() { return watch_.unconnected_since(); }
    // Whether a message its senders sent is waiting to be read.
    bool has_unread();
    // A poll item readable when a connection was made or lost; `look` takes
    // the news, so that it is quiet again.
    zmq::pollitem_t change_item() const { return watch_.change_item(); }
    void look() { watch_.update(); }
    // Whether it has a live connection known to be another than `connection`.
    bool connected_besides(const PeerConnection& connection) {
        return watch_.connected_besides(connection.socket());
    }

private:
    ConnectionWatch watch_;
};

}  // namespace kel
