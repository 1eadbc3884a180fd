#pragma once
// The line that names a consumer a paced output gave up on. Prefer
// PacedOutput::abandon and report_given_up, which count exactly what the
// consumer did not get; this form remains for senders not moved over yet.
#include <cstdint>
#include <string>

#include "kel/fabric/paced_output.hpp"

namespace kel {

// "output <address> had no connection for <wait> ms: gone; <scan>:
// <not_sent> messages not sent and up to <queue bound> queued for it are lost"
inline std::string peer_gone_text(const std::string& address, const std::string& scan, std::uint64_t not_sent) {
    return "output " + address + " " + gone_cause(peer_wait()) + ": gone; " + scan + ": " + std::to_string(not_sent) +
           " messages not sent and up to " + std::to_string(output_queue()) + " queued for it are lost";
}

}  // namespace kel
