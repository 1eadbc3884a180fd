#include "kel_test/signal_in_call.hpp"

#include "kel_test/preload.hpp"

namespace kel_test {

std::string landing_name(const SignalInCall& where) {
    return std::string(where.call) + "_" + (where.frame ? where.frame : "any");
}

std::vector<SignalInCall> command_landings() {
    return {{"zmq_msg_recv", "recv_routed", "first"},
            {"zmq_msg_recv", "recv_routed", "rest"},
            {"zmq_send", "send_string_back", "more"},
            // the reply's last frame: a node's first text frame of all (a
            // reply's last send is a tail call, not seen under its caller)
            {"zmq_send", nullptr, "last"}};
}

std::map<std::string, std::string> signal_in_call_env(const SignalInCall& where, std::map<std::string, std::string> env) {
    env["KEL_SIGNAL_IN"] = where.call;
    env["KEL_SIGNAL_AFTER"] = std::to_string(where.after);
    if (where.under) env["KEL_SIGNAL_UNDER"] = where.under;
    if (where.frame) env["KEL_SIGNAL_FRAME"] = where.frame;
    if (where.armed_by) env["KEL_SIGNAL_ARMED_BY"] = where.armed_by;
    return preload_env(KEL_SIGNAL_IN_CALL_SHIM, std::move(env));
}

}  // namespace kel_test
