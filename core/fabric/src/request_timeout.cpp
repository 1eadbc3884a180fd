#include "kel/fabric/request_timeout.hpp"

#include "kel/env_setting.hpp"

namespace kel {

std::chrono::milliseconds request_timeout() {
    return std::chrono::milliseconds(
        positive_env_setting("KEL_REQ_TIMEOUT_MS", static_cast<std::size_t>(kDefaultRequestTimeout.count())));
}

std::string no_reply_text(const std::string& peer, std::chrono::milliseconds timeout) {
    return peer + ": no reply within " + std::to_string(timeout.count()) + " ms; the node may still act on the request";
}

}  // namespace kel
