#pragma once
// What a node's receive loop does first with a message from its ROUTER input
// ([sender identity, one encoded record]): checks its form, decodes it, logs
// it at DEBUG and reads its `type`. A message of another form, a frame that
// does not decode, a value that is not a record and a record without a text
// `type` are logged at ERROR with the node's name and give nothing.
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

struct NodeMessage {
    PeerConnection from;  // replies go to from.reply_to()
    Bytes identity;
    Buffer frame;  // the encoded record as received
    Value record;
    std::string kind;  // its `type`
};

std::optional<NodeMessage> read_node_message(const Routed& message, const std::string& name, logging::Logger& log);

}  // namespace kel
