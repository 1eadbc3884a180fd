// cycle_merger_host: hosts one of the cycle mergers (AlignWorkerStop_error,
// AlignWorkerStop_error2) as a caller would, since no entry of the system
// makes one.
//
//   cycle_merger_host error|error2 [-n NAME] -i INPUT... -o OUTPUT... [--log-level LEVEL]
//
// Addresses are written as on the mergers' command lines (an output may
// carry its filter); the merger settings come from the environment as for
// the other mergers. Prints "cycle_merger_host ready" once the merger is
// made, logs to standard error, and runs the merger until SIGTERM or SIGINT:
// its outputs then get the exit's one bound, and the status is 0.
#include <iostream>
#include <memory>

#include "kel/fabric.hpp"
#include "kel/fabric/align_worker_stop_error.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/entries.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"

int main(int argc, char** argv) {
    return kel::node_main("cycle_merger_host", argc, argv, [](const std::vector<std::string>& args) {
        const std::string variant = args.empty() ? std::string() : args.front();
        if (variant != "error" && variant != "error2") {
            std::cerr << "usage: cycle_merger_host error|error2 [-n NAME] -i INPUT... -o OUTPUT... [--log-level LEVEL]\n";
            return 2;
        }
        kel::ArgumentParser p("cycle_merger_host " + variant);
        p.add_argument({"-n", "--name"}).default_value("cycler");
        p.add_argument({"-i", "--inputs"}).one_or_more().required();
        p.add_argument({"-o", "--outputs"}).one_or_more().required();
        kel::add_log_level_option(p);
        kel::Arguments a = p.parse_args(std::vector<std::string>(args.begin() + 1, args.end()));
        kel::configure_node_logging(a);
        const std::vector<kel::InputAddress> inputs = kel::input_pairs(p, a);
        const std::vector<kel::OutputTriple> outputs = kel::output_triples(p, a);
        const kel::MergerSettings settings = kel::merger_settings();
        const std::atomic<bool>& stop = kel::stop_on_signals();
        std::unique_ptr<kel::CycleMerger> merger;
        if (variant == "error") {
            merger = std::make_unique<kel::AlignWorkerStop_error>(a.text("name"), inputs, outputs,
                                                                  std::chrono::milliseconds(1000), settings);
        } else {
            merger = std::make_unique<kel::AlignWorkerStop_error2>(a.text("name"), inputs, outputs, settings);
        }
        std::cout << "cycle_merger_host ready" << std::endl;
        merger->run(&stop);
        return 0;
    });
}
