/*
 * Runs the MergerRemote command line. It parses the options and checks the addresses given to
 * --add-input and --add-output. It then sends each requested action to the control endpoint in a
 * fixed order: add input, add output, reset, status. Each reply is printed and judged by
 * succeeded(). An exception from any action skips the remaining ones, is printed, and marks the
 * run failed. The exit code is 1 when any action failed and 0 otherwise, so a command line that
 * asks for no action exits 0.
 */
#include <iostream>

#include "kel/fabric/argparse.hpp"
#include "kel/fabric/host.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/merger_remote.hpp"

namespace kel {

namespace {

ArgumentParser command_line() {
    ArgumentParser p("merger_remote", "MergerRemote 命令行工具");
    p.add_argument({"-c", "--control"}).required().help("控制端点 IP:port");
    p.add_argument({"--add-input"}).nargs(2).metavars({"IP", "PORT"}).help("添加输入端点");
    p.add_argument({"--add-output"}).metavars({"IP", "PORT", "[FILTER]"}).one_or_more().help("添加输出端点");
    p.add_argument({"--reset"}).flag().help("复位所有端点");
    p.add_argument({"--status"}).flag().help("查询状态");
    return p;
}

// A reply that reports success: {"status": "success", ...}. Anything else
// (an error reply, a reply of another form) means the action was not done.
bool succeeded(const Value& reply) { return reply.is_map() && reply.get("status") == Value("success"); }

}  // namespace

int merger_remote_main(const std::vector<std::string>& args) {
    const ArgumentParser parser = command_line();
    Arguments a = parser.parse_args(args);
    const InputAddress control = address_option(parser, a, "control", "-c/--control", "control address");
    // A host or a port the address rules refuse refuses the command line
    // before anything is sent.
    auto port_option = [&](const std::string& dest, const std::string& option) -> std::int64_t {
        const std::vector<std::string> v = a.texts(dest);
        // Zero when the option was not given or has fewer than two tokens. That zero is never
        // sent: --add-input takes exactly two tokens, and a one-token --add-output throws below
        // before its port is used.
        if (v.size() < 2) return 0;
        try {
            // The checked host is discarded and the call serves only as the check; the port text
            // becomes a number here, before the control endpoint is contacted.
            checked_host(v[0], option + " " + v[0] + " " + v[1]);
            return port_of(v[1], option + " " + v[0] + " " + v[1]);
        } catch (const std::invalid_argument& e) {
            parser.error("argument " + option + ": " + e.what());
        }
    };
    const std::int64_t input_port = port_option("add_input", "--add-input");
    const std::int64_t output_port = port_option("add_output", "--add-output");
    MergerRemote remote(control.ip, control.port);
    // Every reply is printed and the next action still runs; the status
    // tells a script whether everything asked for was done.
    bool failed = false;
    try {
        if (a.given("add_input")) {
            std::vector<std::string> v = a.texts("add_input");
            Value reply = remote.add_input_endpoint(v[0], input_port);
            failed = !succeeded(reply) || failed;
            // The port printed is the text as typed, not the parsed number that was sent.
            std::cout << "添加输入端点 " << v[0] << ":" << v[1] << ": " << repr(reply) << std::endl;
        }
        if (a.given("add_output")) {
            std::vector<std::string> v = a.texts("add_output");
            // --add-output takes one or more tokens, so a lone IP reaches here; the throw lands in
            // the catch below, which prints it and fails the run.
            if (v.size() < 2) throw std::invalid_argument("--add-output needs IP and PORT, got only '" + v[0] + "'");
            Value filter;
            // Tokens after IP and PORT form the filter list; with none, the filter stays a null
            // Value.
            if (v.size() > 2) filter = List(v.begin() + 2, v.end());
            Value reply = remote.add_output_endpoint(v[0], output_port, filter);
            failed = !succeeded(reply) || failed;
            std::cout << "添加输出端点 " << v[0] << ":" << v[1] << ": " << repr(reply) << std::endl;
        }
        if (a.flag("reset")) {
            Value reply = remote.reset_all_endpoints();
            failed = !succeeded(reply) || failed;
            std::cout << "复位端点: " << repr(reply) << std::endl;
        }
        if (a.flag("status")) {
            Value reply = remote.get_status();
            failed = !succeeded(reply) || failed;
            std::cout << "状态: " << repr(reply) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "错误: " << e.what() << std::endl;
        failed = true;
    }
    return failed ? 1 : 0;
}

}  // namespace kel
