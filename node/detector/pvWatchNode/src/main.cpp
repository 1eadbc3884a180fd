// pvWatchNode: the EPICS monitor node program.
//
//   pvWatchNode [-n NAME] [-pv PV] [-i IP] [-p PORT] [-o IP:PORT ...]
//               [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Binds its ROUTER command endpoint at IP:PORT (default 0.0.0.0:6672) and
// runs until SIGTERM or SIGINT (status 0; what was sent gets the bounded exit
// flush). The Channel Access client reads its
// own EPICS_CA_* environment (EPICS_CA_ADDR_LIST, EPICS_CA_AUTO_ADDR_LIST, ...);
// KEL_CA_LIBRARY names the client library, loaded before the start-up line.
// Exit status 2 for a refused command line, 1 when it cannot start (the
// client library among others).
#include <iostream>
#include <stdexcept>

#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/pvwatch/pv_watch_node.hpp"

namespace kel::pvwatch {

int main(const std::vector<std::string>& argv) {
    ArgumentParser parser("pvWatchNode");
    parser.add_argument({"-n", "--name"}).default_value("pvWatchNode");
    parser.add_argument({"-pv", "--pv"}).required();
    parser.add_argument({"-i", "--ip"}).host().default_value("0.0.0.0");
    parser.add_argument({"-p", "--port"}).port().default_value(6672);
    parser.add_argument({"-o", "--outputs"}).one_or_more().help("Output IP addresses with ports");
    add_log_level_option(parser);
    Arguments args = parser.parse_args(argv);
    const std::string& pv = args.text("pv");
    if (pv.empty()) parser.error("argument -pv/--pv: the process variable's name is empty");
    if (pv.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
        parser.error("argument -pv/--pv: the process variable's name is blank");
    configure_node_logging(args);

    std::optional<std::vector<InputAddress>> outputs;
    Value printed;  // absent without -o
    if (args.given("outputs")) {
        outputs = output_pairs(parser, args);
        printed = pairs_value(*outputs);
    }
    try {
        ensure_channel_access();
    } catch (const ChannelAccessUnavailable& e) {
        throw std::runtime_error(std::string("setting KEL_CA_LIBRARY: ") + e.what());
    }
    // The handlers come first: a SIGTERM right after the start-up line ends the node in order.
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "name: " << args.text("name") << " pv: " << args.text("pv") << " ip: " << args.text("ip")
              << " port:" << args.integer("port") << " outputs: " << repr(printed) << std::endl;

    PvWatchNode node = bound_by(kBoundBy, [&] {
        return PvWatchNode(args.text("name"), args.text("pv"), args.text("ip"), args.integer("port"), outputs);
    });
    node.run(&stop);
    return 0;
}

}  // namespace kel::pvwatch

int main(int argc, char** argv) { return kel::node_main("pvWatchNode", argc, argv, kel::pvwatch::main); }
