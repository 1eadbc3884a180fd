// spoolNode: the buffer node program.
//
//   spoolNode [--log-level LEVEL] [-p PORT] [-i IP] [-n NAME] [-o OUTPUTS [OUTPUTS ...]]
//
// Stores every scan message it receives at IP:PORT in Redis and replays a
// stored scan to its outputs on request, until SIGTERM or SIGINT. Exit
// status 0 after such a signal, 2 for a refused command line (an address the
// address rules refuse among them), 1 when the node cannot start (an input
// that cannot be bound, unusable settings).
#include <iostream>

#include "kel/buffer/spool_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/entries.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"

namespace {

constexpr const char* kProgram = "spoolNode";

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser(kProgram, "Set logging level");
    kel::add_log_level_option(parser);
    parser.add_argument({"-p", "--port"}).port().default_value(6378);
    parser.add_argument({"-i", "--ip"}).host().default_value("0.0.0.0");
    parser.add_argument({"-n", "--name"}).default_value("spoolNode");
    parser.add_argument({"-o", "--outputs"}).one_or_more().help("Output IP addresses with ports");
    kel::Arguments args = parser.parse_args(argv);
    // Before the start-up line: a SIGTERM that follows the line ends the node
    // in order (status 0), however soon it comes.
    const std::atomic<bool>& stop = kel::stop_on_signals();

    const bool with_outputs = args.given("outputs");
    // Before the start-up line: an output address it cannot use refuses the command line.
    std::optional<std::vector<kel::OutputTriple>> outputs;
    if (with_outputs) outputs = kel::output_triples(parser, args);
    std::cout << "spoolNode name:" << args.text("name") << ", inputs:" << args.text("ip") << ":"
              << args.integer("port") << ", outputs:"
              << (with_outputs ? kel::list_text(args.texts("outputs")) : std::string("None")) << std::endl;

    kel::configure_node_logging(args);

    kel::buffer::SpoolNode node(args.text("ip"), args.integer("port"), args.text("name"), outputs);
    node.start(stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main(kProgram, argc, argv, run); }
