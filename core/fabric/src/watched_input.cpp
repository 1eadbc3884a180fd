/*
 * A ROUTER endpoint built unopened and set to bind, with a peer watch; has_unread checks for
 * pending input through the socket's events, without reading.
 */
#include "kel/fabric/watched_input.hpp"

namespace kel {

WatchedInput::WatchedInput(std::string ip_, const Value& port_, const Options& options,
                           std::chrono::milliseconds peer_wait)
    : Worker(Unopened{}, ROUTER, std::move(ip_), port_, false, options), watch_(*this, peer_wait) {}

bool WatchedInput::has_unread() { return (socket_events(sock) & ZMQ_POLLIN) != 0; }

}  // namespace kel
