#pragma once
// The stop request of a node program: SIGTERM and SIGINT set one flag that the
// node's loop looks at. The handlers do not restart interrupted calls, so a
// waiting poll returns at once.
#include <atomic>

namespace kel {

// Installs the handlers (once) and returns the flag they set.
const std::atomic<bool>& stop_on_signals();

}  // namespace kel
