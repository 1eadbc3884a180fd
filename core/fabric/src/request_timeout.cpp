#include "kel/fabric/request_timeout.hpp"

#include "kel/env_setting.hpp"

namespace kel {

namespace {
const EnvSetting kRequestTimeout{"KEL_REQ_TIMEOUT_MS", static_cast<std::size_t>(kDefaultRequestTimeout.count()), 1,
                                 kMostIntSetting};
}  // namespace

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(kRequestTimeout.read()); }

std::string no_reply_text(const std::string& peer, std::chrono::milliseconds timeout) {
    return peer + ": no reply within " + std::to_string(timeout.count()) + " ms; the node may still act on the request";
}

}  // namespace kel
