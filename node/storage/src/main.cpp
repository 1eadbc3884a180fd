// archiveNode: the storage node program.
//
//   archiveNode [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Reads ~/.kel/kel_settings.yaml, binds its endpoints and handles messages
// until it receives SIGTERM or SIGINT; it then stores what has reached it,
// within the exit's bound (KEL_EXIT_FLUSH_MS), and a scan still open has its
// files closed. Exit status 0 after such a signal, 2 for a refused command line,
// 1 when the node cannot start (an endpoint that cannot be bound, unusable
// settings).
#include "kel/archive/archive_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/logging.hpp"

namespace {

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser(kel::archive::kNodeName, "Set logging level");
    kel::add_log_level_option(parser);
    kel::Arguments args = parser.parse_args(argv);

    kel::configure_node_logging(args);

    const std::atomic<bool>& stop = kel::stop_on_signals();
    kel::archive::ArchiveNode node;
    node.start(stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main(kel::archive::kNodeName, argc, argv, run); }
