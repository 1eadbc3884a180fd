#pragma once
// How long a client waits for the reply to one request (the command-request
// client, the dynamic merger's control client), and the error of a wait that
// ran out. The endpoint of a request that timed out is closed with linger 0,
// which drops only what has not left the client yet: a request that already
// reached the peer may still be acted on, and the error says so.
#include <chrono>
#include <stdexcept>
#include <string>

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

// The text of a RequestTimeout: "<peer>: no reply within <N> ms; the node
// may still act on the request".
std::string no_reply_text(const std::string& peer, std::chrono::milliseconds timeout);

}  // namespace kel
