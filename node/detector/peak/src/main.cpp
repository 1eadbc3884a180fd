// crest_finder: the raw-frame node program.
//
//   crest_finder -o IP:PORT [IP:PORT ...] [-i IP] [-p PORT] [-n NAME] [-b BATCH]
//                [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Binds its PULL input at tcp://IP:PORT (default 127.0.0.1:6669) and sends the
// scan messages to the first output. Runs until SIGTERM or SIGINT (status 0).
// Exit status 2 for a refused command line, 1 when it cannot start.
#include <iostream>

#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/peak/crest_finder.hpp"

namespace kel::peak {

int main(const std::vector<std::string>& argv) {
    ArgumentParser parser("crest_finder");
    add_log_level_option(parser);
    parser.add_argument({"-p", "--port"}).port().default_value(6669);
    parser.add_argument({"-i", "--ip"}).host().default_value("127.0.0.1");
    parser.add_argument({"-n", "--name"}).default_value("crest_finder");
    add_batch_option(parser);
    parser.add_argument({"-o", "--outputs"}).one_or_more().required().help("Output IP addresses with ports");
    Arguments args = parser.parse_args(argv);

    std::vector<InputAddress> outputs = output_pairs(parser, args);
    // The handlers come first: a SIGTERM right after the start-up line ends the node in order.
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "name: " << args.text("name") << " ip: " << args.text("ip") << " port:" << args.integer("port")
              << " outputs: " << repr(pairs_value(outputs)) << std::endl;
    configure_node_logging(args);

    CrestFinder node = bound_by(kBoundBy, [&] {
        return CrestFinder(args.text("ip"), args.integer("port"), args.text("name"), args.integer("batch"), outputs);
    });
    node.run(&stop);
    return 0;
}

}  // namespace kel::peak

int main(int argc, char** argv) { return kel::node_main("crest_finder", argc, argv, kel::peak::main); }
