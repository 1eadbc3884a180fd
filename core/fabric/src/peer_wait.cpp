#include "kel/fabric/peer_wait.hpp"

#include "kel/env_setting.hpp"

namespace kel {

namespace {
const EnvSetting kPeerWait{"KEL_PEER_WAIT_MS", static_cast<std::size_t>(kDefaultPeerWait.count()), 1, kMostIntSetting};
}  // namespace

std::chrono::milliseconds peer_wait() { return std::chrono::milliseconds(kPeerWait.read()); }

}  // namespace kel
