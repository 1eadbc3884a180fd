#include "kel/fabric/command_sender.hpp"

#include "kel/errors.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/runcounter.hpp"

namespace kel {

namespace {
// How long a closed sender keeps trying to hand over its one frame.
constexpr int kSendLingerMs = 2000;
}  // namespace

void kel_send_cmd(Value& cmds, const std::string& ip, const Value& port) {
    std::string run_id = read_run_id();
    if (!cmds.is_map()) throw TypeError(std::string("a command must be a record, got ") + cmds.kind_name());
    cmds["scan_id"] = run_id;
    send_record_once(ip, port, cmds);
}

void send_record_once(const std::string& ip, const Value& port, const Value& record) {
    Worker sender(DEALER, ip, port);
    sender.setsockopt(ZMQ_LINGER, kSendLingerMs);
    sender.send_dumps(record);
    sender.close();
}

}  // namespace kel
