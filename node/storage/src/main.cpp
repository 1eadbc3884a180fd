// archiveNode: the storage node program.
//
//   archiveNode [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Reads ~/.kel/kel_settings.yaml, binds its endpoints and handles messages
// until it receives SIGTERM or SIGINT; a scan still open then has its files
// closed. Exit status 0 after such a signal, 2 for a refused command line,
// 1 when the node cannot start (an endpoint that cannot be bound, unusable
// settings).
#include <iostream>

#include "kel/archive/archive_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/stop_signals.hpp"
#include "kel/logging.hpp"

namespace {

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser(kel::archive::kNodeName, "Set logging level");
    parser.add_argument({"--log-level"})
        .choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        .default_value("WARNING")
        .help("Set logging level");
    kel::Arguments args = parser.parse_args(argv);

    kel::logging::basic_config(kel::logging::level_from_name(args.text("log_level")));
    kel::logging::getLogger("kafka").set_level(kel::logging::WARNING);

    const auto& stop_requested = kel::stop_on_signals();
    kel::archive::ArchiveNode node;
    node.start(stop_requested);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kel::ProcessExit& e) {
        return e.status;
    } catch (const kel::archive::BindError& e) {
        std::cerr << kel::archive::kNodeName << ": " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kel::archive::kNodeName << ": cannot run: " << e.what() << std::endl;
        return 1;
    }
}
