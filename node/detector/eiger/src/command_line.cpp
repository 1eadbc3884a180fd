/*
 * Turns a node's command line into NodeOptions and runs the node built from them. run_node_program
 * installs the signal handlers first and then parses the arguments through
 * parse_node_command_line, which also configures logging and prints the start-up line. It then
 * builds the node with the caller's factory and runs it on the stop flag from those handlers.
 * pairs_text only formats the address lists for that start-up line.
 */
#include "kel/eiger/command_line.hpp"

#include <iostream>

#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"

namespace kel::eiger {

// Prints a bracketed list of [quoted ip, port] pairs. The first pair opens with "[" and each later
// one with ", [", so two pairs give [[ip1, p1], [ip2, p2]] and an empty list gives "[]".
std::string pairs_text(const std::vector<Address>& pairs) {
    std::string out = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out += (i ? ", [" : "[") + json_quote(pairs[i].ip) + ", " + std::to_string(pairs[i].port) + "]";
    }
    return out + "]";
}

NodeOptions parse_node_command_line(const std::string& prog, const std::string& description,
                                    const std::string& banner, const std::vector<std::string>& argv) {
    ArgumentParser parser(prog, description);
    parser.add_argument({"-p", "--port"}).port().default_value(6667);
    parser.add_argument({"-i", "--ip"}).host().default_value("0.0.0.0");
    parser.add_argument({"-n", "--name"}).default_value("sensorNode");
    add_batch_option(parser);
    parser.add_argument({"-o", "--outputs"})
        .one_or_more()
        .default_value(List{"0.0.0.0:8888"})
        .help("Output IP addresses with ports");
    parser.add_argument({"-c", "--outputs_ioc"})
        .one_or_more()
        .default_value(List{"0.0.0.0:31001"})
        .help("Output IP addresses with ports");
    add_log_level_option(parser);
    const Arguments args = parser.parse_args(argv);

    // Logging is set up from the parsed arguments before the options are filled in and before the
    // node exists.
    configure_node_logging(args);

    NodeOptions o;
    o.ip = args.text("ip");
    o.port = args.integer("port");
    o.name = args.text("name");
    o.batch = args.integer("batch");
    o.outputs = output_pairs(parser, args);
    // The second output list is read under its own key, and the flag spelling "-c/--outputs_ioc"
    // is passed along with it.
    o.outputs_ioc = output_pairs(parser, args, "outputs_ioc", "-c/--outputs_ioc");
    // Printed only after every option was read, so a command line that is refused never reaches
    // this line.
    std::cout << banner << "ip: " << o.ip << " port:" << o.port << " name: " << o.name
              << " outputs: " << pairs_text(o.outputs) << " outputs_ioc: " << pairs_text(o.outputs_ioc) << std::endl;
    return o;
}

// The factory `make` decides the node type; every node program shares this parsing, signal
// handling and run loop, and it returns 0 once run returns.
int run_node_program(const std::string& prog, const std::string& description, const std::string& banner, int argc,
                     char** argv, const std::function<std::unique_ptr<SeriesNode>(const NodeOptions&)>& make) {
    return node_main(prog, argc, argv, [&](const std::vector<std::string>& args) {
        // The handlers come first: a SIGTERM right after the start-up line ends the node in order.
        const std::atomic<bool>& stop = stop_on_signals();
        const NodeOptions options = parse_node_command_line(prog, description, banner, args);
        std::unique_ptr<SeriesNode> node = bound_by("-c/--outputs_ioc", [&] { return make(options); });
        // run gets the flag that the signal handlers set.
        node->run(stop);
        return 0;
    });
}

}  // namespace kel::eiger
