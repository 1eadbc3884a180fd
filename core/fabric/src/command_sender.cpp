#include "kel/fabric/command_sender.hpp"

#include "kel/errors.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/runcounter.hpp"

namespace kel {

void kel_send_cmd(Value& cmds, const std::string& ip, const Value& port) {
    std::string run_id = read_run_id();
    if (!cmds.is_map()) throw TypeError(std::string("a command must be a record, got ") + cmds.kind_name());
    cmds["scan_id"] = run_id;
    // No linger is set: the closed endpoint's frame stays with the process's
    // context, which lives on and delivers it once the node binds (also a few
    // seconds later, for a long-lived caller); the bounded flush at process
    // exit keeps a short-lived caller's exit finite.
    Worker sender(DEALER, ip, port);
    sender.send_dumps(cmds);
    sender.close();
}

}  // namespace kel
