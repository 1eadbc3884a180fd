#pragma once
// How long a consumer may have no connection before its sender declares it
// gone. Slow is not dead: a consumer with a live connection is never given up
// by a timer, however long it takes nothing (connection_watch.hpp); the wait
// counts only while the sending socket has no connection at all.
#include <chrono>

#include "kel/fabric/worker.hpp"

namespace kel {

inline constexpr std::chrono::milliseconds kDefaultPeerWait{10000};

// KEL_PEER_WAIT_MS (environment, milliseconds), read at every call; an unset
// variable gives 10000 ms, a value that is no positive whole number throws
// TypeError naming the setting.
std::chrono::milliseconds peer_wait();

// The socket options every sending socket carries so that the connection to
// a host that stopped answering drops within `wait`: TCP keepalive
// (ZMQ_TCP_KEEPALIVE, _IDLE, _INTVL, _CNT, whole seconds, at least 1). A
// paused consumer's kernel answers keepalive probes, so a live connection is
// never dropped by them. Also how soon the socket tries again to reach a
// consumer it cannot reach: ZMQ_RECONNECT_IVL from KEL_RECONNECT_MS
// (environment, milliseconds, default 100, ZeroMQ's own), read at every call.
Worker::Options peer_wait_options(std::chrono::milliseconds wait = peer_wait());

}  // namespace kel
