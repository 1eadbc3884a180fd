#pragma once
// kel_send_cmd: sends one node command, stamped with the current run
// identifier, over a short-lived DEALER endpoint.
#include <string>

#include "kel/value.hpp"

namespace kel {

// Sends `record` once to ip:port over a DEALER made for it and closes the
// endpoint; the process's context keeps the record and delivers it once the
// peer is there, and the bounded flush at process exit keeps exit finite.
// No reply is awaited.
void send_record_once(const std::string& ip, const Value& port, const Value& record);

// Sets cmds["scan_id"] to the run identifier (the first line of
// ~/.kel/runId.txt, trimmed), then sends `cmds` once to ip:port and closes
// the endpoint; no reply is awaited. A missing or unreadable run-identifier
// file fails the call before `cmds` changes or anything is sent; a `cmds`
// that is not a record fails with TypeError.
void kel_send_cmd(Value& cmds, const std::string& ip = "0.0.0.0", const Value& port = 7777);

// Further arguments are accepted and ignored.
template <typename First, typename... More>
void kel_send_cmd(Value& cmds, const std::string& ip, const Value& port, First&&, More&&...) {
    kel_send_cmd(cmds, ip, port);
}

}  // namespace kel
