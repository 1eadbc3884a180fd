// spoolNode: the buffer node program.
//
//   spoolNode [--log-level LEVEL] [-p PORT] [-i IP] [-n NAME] [-o OUTPUTS [OUTPUTS ...]]
//
// Stores every scan message it receives at IP:PORT in Redis and replays a
// stored scan to its outputs on request, until SIGTERM or SIGINT. Exit
// status 0 after such a signal, 2 for a refused command line, 1 when the
// node cannot start (an output address that cannot be read, an input that
// cannot be bound, unusable settings).
#include <malloc.h>

#include <csignal>
#include <iostream>

#include "kel/buffer/spool_node.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/entries.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"

namespace {

constexpr const char* kProgram = "spoolNode";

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

// Records of megabytes come and go all the time: keep freed large blocks in
// the process for reuse instead of handing them back to the kernel, whose
// fresh pages are costly to fault in again.
void keep_large_blocks() {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

int run(const std::vector<std::string>& argv) {
    keep_large_blocks();
    kel::ArgumentParser parser(kProgram, "Set logging level");
    parser.add_argument({"--log-level"})
        .choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        .default_value("WARNING")
        .help("Set logging level");
    parser.add_argument({"-p", "--port"}).integer().default_value(6378);
    parser.add_argument({"-i", "--ip"}).default_value("0.0.0.0");
    parser.add_argument({"-n", "--name"}).default_value("spoolNode");
    parser.add_argument({"-o", "--outputs"}).one_or_more().help("Output IP addresses with ports");
    kel::Arguments args = parser.parse_args(argv);

    const bool with_outputs = args.given("outputs");
    std::cout << "spoolNode name:" << args.text("name") << ", inputs:" << args.text("ip") << ":"
              << args.integer("port") << ", outputs:"
              << (with_outputs ? kel::list_text(args.texts("outputs")) : std::string("None")) << std::endl;

    kel::logging::basic_config(kel::logging::level_from_name(args.text("log_level")));
    kel::logging::getLogger("kafka").set_level(kel::logging::WARNING);

    auto outputs = kel::parse_output(with_outputs ? std::optional(args.texts("outputs")) : std::nullopt);
    install_stop_signals();
    kel::buffer::SpoolNode node(args.text("ip"), args.integer("port"), args.text("name"), outputs);
    node.start(stop_requested);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kel::ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": cannot run: " << e.what() << std::endl;
        return 1;
    }
}
