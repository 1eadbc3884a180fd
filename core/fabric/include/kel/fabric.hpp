#pragma once
// kel_fabric: the messaging core of every node.
#include "kel/codec.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"
