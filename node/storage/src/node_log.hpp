#pragma once
// The storage node logs through the root logger, which its entry configures.
#include "kel/logging.hpp"

namespace kel::archive {

inline logging::Logger& node_log() { return logging::getLogger(); }

}  // namespace kel::archive
