#pragma once
// The eight socket-type names; each equals the ZeroMQ socket type of that name.
#include <zmq.h>

namespace kel {

inline constexpr int REQ = ZMQ_REQ;
inline constexpr int REP = ZMQ_REP;
inline constexpr int PUB = ZMQ_PUB;
inline constexpr int SUB = ZMQ_SUB;
inline constexpr int PULL = ZMQ_PULL;
inline constexpr int PUSH = ZMQ_PUSH;
inline constexpr int ROUTER = ZMQ_ROUTER;
inline constexpr int DEALER = ZMQ_DEALER;

}  // namespace kel
