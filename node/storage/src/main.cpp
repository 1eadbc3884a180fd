// archiveNode: the storage node program.
//
//   archiveNode [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Reads ~/.kel/kel_settings.yaml, binds its endpoints and handles messages
// until it receives SIGTERM or SIGINT; a scan still open then has its files
// closed. Exit status 0 after such a signal, 2 for a refused command line,
// 1 when the node cannot start (an endpoint that cannot be bound, unusable
// settings).
#include <csignal>
#include <iostream>

#include "kel/archive/archive_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/process_setup.hpp"
#include "kel/logging.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

// SIGTERM and SIGINT end the receive loop after the message in hand.
void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting poll returns at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser(kel::archive::kNodeName, "Set logging level");
    parser.add_argument({"--log-level"})
        .choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        .default_value("WARNING")
        .help("Set logging level");
    kel::Arguments args = parser.parse_args(argv);

    kel::logging::basic_config(kel::logging::level_from_name(args.text("log_level")));
    kel::logging::getLogger("kafka").set_level(kel::logging::WARNING);

    install_stop_signals();
    kel::archive::ArchiveNode node;
    node.start(stop_requested);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    kel::keep_large_blocks();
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
