#pragma once
// How long a client waits for the reply to one request (the command-request
// client, the dynamic merger's control client), and the error of a wait that
// ran out. The endpoint of a request that timed out is closed with linger 0,
// so the request is never delivered late.
#include <chrono>
#include <stdexcept>

namespace kel {

// A request that got no reply in time.
struct RequestTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};

// KEL_REQ_TIMEOUT_MS (environment, milliseconds), read at every call; an unset
// variable gives 10000 ms, a value that is no positive whole number throws
// TypeError naming the setting.
std::chrono::milliseconds request_timeout();

}  // namespace kel
