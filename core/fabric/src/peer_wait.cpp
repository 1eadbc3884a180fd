#include "kel/fabric/peer_wait.hpp"

#include <algorithm>

#include "kel/env_setting.hpp"

namespace kel {

namespace {

const EnvSetting kPeerWait{"KEL_PEER_WAIT_MS", static_cast<std::size_t>(kDefaultPeerWait.count()), 1, kMostIntSetting};
// How soon a socket tries again to reach a consumer it cannot reach
// (ZeroMQ's own default).
const EnvSetting kReconnect{"KEL_RECONNECT_MS", 100, 1, kMostIntSetting};
constexpr std::int64_t kKeepaliveProbes = 3;

}  // namespace

std::chrono::milliseconds peer_wait() { return std::chrono::milliseconds(kPeerWait.read()); }

Worker::Options peer_wait_options(std::chrono::milliseconds wait) {
    // Idle half the wait, then three probes in the other half: a host that
    // stopped answering loses its connection within the wait (whole seconds,
    // at least one each).
    const std::int64_t seconds = std::max<std::int64_t>(1, wait.count() / 1000);
    const std::int64_t idle = std::max<std::int64_t>(1, seconds / 2);
    const std::int64_t interval = std::max<std::int64_t>(1, (seconds - idle) / kKeepaliveProbes);
    return {{ZMQ_TCP_KEEPALIVE, 1},
            {ZMQ_TCP_KEEPALIVE_IDLE, idle},
            {ZMQ_TCP_KEEPALIVE_INTVL, interval},
            {ZMQ_TCP_KEEPALIVE_CNT, kKeepaliveProbes},
            {ZMQ_RECONNECT_IVL, static_cast<std::int64_t>(kReconnect.read())}};
}

}  // namespace kel
