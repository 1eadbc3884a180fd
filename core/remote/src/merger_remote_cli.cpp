#include <iostream>

#include "kel/fabric/argparse.hpp"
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

}  // namespace

int merger_remote_main(const std::vector<std::string>& args) {
    Arguments a = command_line().parse_args(args);
    const InputAddress control = parse_input(a.text("control"));
    MergerRemote remote(control.ip, control.port);
    try {
        if (a.given("add_input")) {
            std::vector<std::string> v = a.texts("add_input");
            Value reply = remote.add_input_endpoint(v[0], port_of(v[1], v[0] + ":" + v[1]));
            std::cout << "添加输入端点 " << v[0] << ":" << v[1] << ": " << repr(reply) << std::endl;
        }
        if (a.given("add_output")) {
            std::vector<std::string> v = a.texts("add_output");
            if (v.size() < 2) throw std::invalid_argument("--add-output needs IP and PORT, got only '" + v[0] + "'");
            Value filter;
            if (v.size() > 2) filter = List(v.begin() + 2, v.end());
            Value reply = remote.add_output_endpoint(v[0], port_of(v[1], v[0] + ":" + v[1]), filter);
            std::cout << "添加输出端点 " << v[0] << ":" << v[1] << ": " << repr(reply) << std::endl;
        }
        if (a.flag("reset")) {
            Value reply = remote.reset_all_endpoints();
            std::cout << "复位端点: " << repr(reply) << std::endl;
        }
        if (a.flag("status")) {
            Value reply = remote.get_status();
            std::cout << "状态: " << repr(reply) << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "错误: " << e.what() << std::endl;
    }
    return 0;
}

}  // namespace kel
