#pragma once
// AlignWorkerStopDynamic 客户端工具类
// 提供便捷的接口来控制动态对齐器
//
// MergerRemote: the client of a dynamic merger's control channel. Every
// command goes out on a fresh REQ endpoint: one record sent, one reply
// record received and handed back unchanged, the endpoint closed. Nothing is
// checked before sending; the merger answers every command.
//
// Waits are bounded: a command without a reply within KEL_REQ_TIMEOUT_MS
// (environment, milliseconds, default 10000) fails with RequestTimeout, and
// its endpoint closes with linger 0 (no hang at exit). A command that timed
// out may still have reached the merger and be carried out: the error says
// "no reply within N ms; the node may still act on the request", so a caller
// asks for the status before sending it again. A signal makes no time-out
// (request_timeout.hpp): once the process's exit has started, a command in
// flight still gets its reply within the exit's bound (else it fails with
// RequestInterrupted) and a command not sent yet is not sent.
#include <string>
#include <vector>

#include "kel/fabric/request_timeout.hpp"
#include "kel/value.hpp"

namespace kel {

// 动态对齐器客户端
class MergerRemote {
public:
    // One command sent by setup_endpoints: the action ("reset", "add_input",
    // "add_output"), its target ("all_endpoints" or "ip:port") and the reply.
    struct Step {
        std::string action;
        std::string target;
        Value reply;
        friend bool operator==(const Step&, const Step&) = default;
    };

    // `control_port`: an integer or its decimal text. Connects to nothing.
    MergerRemote(std::string control_ip, Value control_port);

    // One exchange: `command` out, the decoded reply back. Throws
    // RequestTimeout without a reply in time, RequestInterrupted when the
    // process's exit cut it short, DecodeError for a reply frame
    // that does not decode, zmq::error_t for an address the messaging library
    // refuses.
    Value _send_command(const Value& command);

    // {"type": "add_input", "ip": ip, "port": port}, as given.
    Value add_input_endpoint(const Value& ip, const Value& port);
    // {"type": "add_output", "ip", "port"} and "filter" only when `filter` is
    // not null.
    Value add_output_endpoint(const Value& ip, const Value& port, const Value& filter = Value());
    Value get_status();
    Value reset_all_endpoints();
    Value reset_endpoints_input();

    // Optionally a reset, then one add_input per entry of `input_endpoints`
    // (lists of exactly two items: ip, port), then one add_output per entry of
    // `output_endpoints` (two items, or three with the filter), every reply
    // taken whatever it says. An entry of another size throws
    // std::invalid_argument when it is reached; what was sent before stays.
    std::vector<Step> setup_endpoints(const Value& input_endpoints, const Value& output_endpoints,
                                      bool reset_first = true);

    const std::string control_ip;
    const Value control_port;
};

// The command-line tool: `args` are the words after the program name.
// Returns the exit status: 0 when every action asked for was answered with
// success, 1 when one failed ("错误: ..." printed, the later actions skipped)
// or was answered with anything but a success reply (printed like any
// reply; the later actions still run). A SIGTERM or SIGINT (with the
// handlers of the program's main) lets the command in flight get its reply
// within the exit's bound and fails the actions not sent yet. A refused command line raises ProcessExit, a bad
// control address std::invalid_argument, before anything is sent.
int merger_remote_main(const std::vector<std::string>& args);

}  // namespace kel
