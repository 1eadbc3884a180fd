#include "kel/fabric/request_timeout.hpp"

#include "kel/env_setting.hpp"

namespace kel {

std::chrono::milliseconds request_timeout() {
    return std::chrono::milliseconds(
        positive_env_setting("KEL_REQ_TIMEOUT_MS", static_cast<std::size_t>(kDefaultRequestTimeout.count())));
}

}  // namespace kel
