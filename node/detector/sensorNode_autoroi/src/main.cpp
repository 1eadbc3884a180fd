// sensorNode: the auto-ROI detector node program.
//
//   sensorNode -o HOST:PORT [HOST:PORT ...] [-i IP] [-p PORT] [-n NAME]
//              [-b BATCH] [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// SIGTERM or SIGINT stops the running readers: each sends its stop, and its
// outputs get what they were sent until the exit's one bound
// (KEL_EXIT_FLUSH_MS, counted from the signal); what an output has not taken
// then is given up with one ERROR line. The program then ends with status 0.
// Status 2 for a refused command line, 1 when the node cannot start (an
// address that cannot be bound).
#include <cstdio>
#include <iostream>

#include "kel/autoroi/sensor_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"

namespace {

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser("sensorNode");
    parser.add_argument({"-p", "--port"}).port().default_value(6667);
    parser.add_argument({"-i", "--ip"}).host().default_value("0.0.0.0");
    parser.add_argument({"-n", "--name"}).default_value("sensorNode");
    kel::add_batch_option(parser);
    parser.add_argument({"-o", "--outputs"}).one_or_more().required().help("Output IP addresses with ports");
    kel::add_log_level_option(parser);
    kel::Arguments args = parser.parse_args(argv);

    kel::configure_node_logging(args);

    std::vector<kel::autoroi::OutputAddress> outputs;
    kel::List printed;
    for (const std::string& text : args.texts("outputs")) {
        try {
            outputs.push_back(kel::parse_address(text, "output address"));
        } catch (const std::exception& e) {
            parser.error("argument -o/--outputs: " + std::string(e.what()));
        }
        printed.push_back(kel::List{outputs.back().ip, outputs.back().port});
    }
    // The handlers come first: a SIGTERM right after the start-up line ends the node in order.
    const auto& stop_requested = kel::stop_on_signals();
    std::cout << "sensorNode_autoroi ip: " << args.text("ip") << " port:" << args.integer("port")
              << " name: " << args.text("name") << " outputs: " << kel::repr(printed) << std::endl;
    kel::autoroi::SensorNode node = kel::bound_by(kel::kBoundBy, [&] {
        return kel::autoroi::SensorNode(args.text("ip"), args.integer("port"), args.text("name"), args.integer("batch"),
                                        outputs);
    });
    if (!node.run(stop_requested)) {
        std::cerr << "sensorNode: a reader did not end in time; leaving it" << std::endl;
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("sensorNode", argc, argv, run); }
