#pragma once
// Who listens on a TCP port (internal to kel_fabric).
#include <cstdint>

namespace kel::detail {

// Whether a listening TCP socket (IPv4 or IPv6) on `port` belongs to this
// process: read from /proc/net/tcp{,6} and this process's descriptors. False
// when those cannot be read.
bool port_listened_by_this_process(std::int64_t port);

}  // namespace kel::detail
