#pragma once
// The one line that names a peer a paced output gave up on.
#include <cstdint>
#include <string>

#include "kel/fabric/paced_output.hpp"

namespace kel {

// "output <address> took nothing for <wait> ms: gone; <scan>: <not_sent>
// messages not sent and up to <queue bound> queued for it are lost", where
// `scan` names the scan (or series) it was sent and `not_sent` counts what
// the sender held back from it.
inline std::string peer_gone_text(const std::string& address, const std::string& scan, std::uint64_t not_sent) {
    return "output " + address + " took nothing for " + std::to_string(peer_wait().count()) + " ms: gone; " + scan +
           ": " + std::to_string(not_sent) + " messages not sent and up to " + std::to_string(output_queue()) +
           " queued for it are lost";
}

}  // namespace kel
