#include "kel/fabric/peer_wait.hpp"

#include "kel/env_setting.hpp"

namespace kel {

std::chrono::milliseconds peer_wait() {
    return std::chrono::milliseconds(
        positive_env_setting("KEL_PEER_WAIT_MS", static_cast<std::size_t>(kDefaultPeerWait.count())));
}

}  // namespace kel
