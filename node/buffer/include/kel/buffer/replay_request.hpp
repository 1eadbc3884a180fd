#pragma once
// kel_spool_to_file: asks a buffer node to replay one stored scan. Sends one
// record {type: "kel_spool_to_file", scan_id, filepath_store_dir,
// filepath_store_filename} (values as passed) and returns without waiting
// for a reply; the record still leaves after the call returns.
//
// The node's address is ip:port when both are given (an absent or empty ip,
// an absent, empty or 0 port count as not given); otherwise both come from
// the settings, buffer.spoolNode.ip and buffer.spoolNode.port ("localhost"
// and 6378 by default).
#include "kel/value.hpp"

namespace kel {

void kel_spool_to_file(const Value& scan_id, const Value& filepath_store_dir, const Value& filepath_store_filename,
                       const Value& ip = Value(), const Value& port = Value());

}  // namespace kel
