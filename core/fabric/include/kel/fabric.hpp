#pragma once
// kel_fabric: the messaging core of every node.
#include "kel/codec.hpp"
#include "kel/fabric/align_worker.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/align_worker_stop_ack.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"
