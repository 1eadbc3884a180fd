#pragma once
// How long a sender waits for a peer that takes nothing before it declares the
// peer gone. A peer that keeps taking messages, however slowly, is never given
// up on: the wait starts again with every message that leaves.
#include <chrono>

namespace kel {

inline constexpr std::chrono::milliseconds kDefaultPeerWait{10000};

// KEL_PEER_WAIT_MS (environment, milliseconds), read at every call; an unset
// variable gives 10000 ms, a value that is no positive whole number throws
// TypeError naming the setting.
std::chrono::milliseconds peer_wait();

}  // namespace kel
