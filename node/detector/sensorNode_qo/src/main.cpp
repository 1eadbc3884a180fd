// sensorNodeAlt: the JSON-array node program.
//
//   sensorNodeAlt -o IP:PORT [IP:PORT ...] [-i IP] [-p PORT] [-n NAME] [-b BATCH]
//                 [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Connects its PULL input to the producer at tcp://IP:PORT (default
// 0.0.0.0:5668) and sends every converted frame to the first output. Runs
// until SIGTERM or SIGINT (status 0; what was sent gets the bounded exit
// flush). Exit status 2 for a refused command line, 1 when it cannot start.
#include <iostream>

#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/qo/sensor_node.hpp"

namespace kel::qo {

int main(const std::vector<std::string>& argv) {
    ArgumentParser parser("sensorNodeAlt");
    add_log_level_option(parser);
    parser.add_argument({"-p", "--port"}).port().default_value(5668);
    parser.add_argument({"-i", "--ip"}).host().default_value("0.0.0.0");
    parser.add_argument({"-n", "--name"}).default_value("sensorNode_qo");
    add_batch_option(parser);
    parser.add_argument({"-o", "--outputs"}).one_or_more().required().help("Output IP addresses with ports");
    Arguments args = parser.parse_args(argv);

    std::vector<InputAddress> outputs = output_pairs(parser, args);
    // The handlers come first: a SIGTERM right after the start-up line ends the node in order.
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "sensorNode_qo ip: " << args.text("ip") << " port:" << args.integer("port")
              << " name: " << args.text("name") << " outputs: " << repr(pairs_value(outputs)) << std::endl;
    configure_node_logging(args);

    SensorNode node(args.text("ip"), args.integer("port"), args.text("name"), args.integer("batch"), outputs);
    node.run(&stop);
    return 0;
}

}  // namespace kel::qo

int main(int argc, char** argv) { return kel::node_main("sensorNodeAlt", argc, argv, kel::qo::main); }
