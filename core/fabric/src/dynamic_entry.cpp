/*
 * Command-line entry for the dynamic stop merger. It requires a control endpoint, and unlike the
 * static entries its initial inputs and outputs are optional. The arguments are parsed and the
 * named logger is set up at the chosen level. The options are then turned into addresses, a
 * processing function and settings. An `AlignWorkerStopDynamic` is built under `bound_by` and runs
 * until the signal-driven stop flag is set.
 */
#include "kel/fabric/dynamic_entry.hpp"

#include <iostream>

#include "kel/fabric/align_worker_stop_dynamic.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"

namespace kel {

namespace {

const std::vector<std::string> kLevels = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

// Yields "None" for an option that was not given; otherwise the bracketed, quoted list from
// `list_text`.
std::string option_list(const Arguments& a, const std::string& dest) {
    return a.given(dest) ? list_text(a.texts(dest)) : "None";
}

}  // namespace

void AlignWorkerStopDynamicRun(const ArgumentVector& argv, const std::string& logger_name) {
    ArgumentParser p("AlignWorkerStopDynamicRun");
    p.add_argument({"-n", "--name"}).default_value("AlignWorkerDynamic");
    p.add_argument({"-c", "--control"}).required().help("Control endpoint IP:port");
    p.add_argument({"-i", "--inputs"}).one_or_more().help("Initial input IP addresses with ports");
    p.add_argument({"-o", "--outputs"}).one_or_more().help("Initial output IP addresses with ports");
    p.add_argument({"-p", "--process"}).help("process configure");
    p.add_argument({"--log-level"}).choices(kLevels).default_value("WARNING").help("Set logging level");
    // Without an explicit argument vector the process's own arguments are used, minus the program
    // name.
    Arguments a = p.parse_args(argv ? *argv : entry_arguments());

    const std::string& level_name = a.text("log_level");
    const int level = logging::level_from_name(level_name);
    logging::Logger& logger = logging::get_logger(logger_name, level, logging::ELASTIC_ENABLE());
    logger.debug("vup hellooo " + level_name + ":" + std::to_string(level));
    hold_transport_loggers();

    const InputAddress control = address_option(p, a, "control", "-c/--control", "control address");
    std::optional<std::vector<InputAddress>> inputs;
    // An absent option stays `nullopt`, which is kept apart from an empty list and passed on to
    // the constructor as is.
    if (a.given("inputs")) inputs = input_pairs(p, a);
    std::optional<std::vector<OutputTriple>> outputs;
    if (a.given("outputs")) outputs = output_triples(p, a);
    UserFunction fun = process_option(a);
    // `merger_settings` also sets the worker IO thread count, so it runs before any worker socket
    // is made.
    const MergerSettings settings = merger_settings();

    // The stop flag is installed before construction, so a signal arriving during setup is still
    // seen by `run`.
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "AlignWorkerStopDynamicRun name:" << a.text("name") << ", control:" << control.ip << ":"
              << control.port << ", inputs:" << option_list(a, "inputs") << ", outputs:" << option_list(a, "outputs")
              << std::endl;
    // Construction happens inside the lambda so that `bound_by` wraps it, given the options whose
    // addresses are bound.
    AlignWorkerStopDynamic merger = bound_by("-c/--control or -i/--inputs", [&] {
        return AlignWorkerStopDynamic(a.text("name"), control.ip, control.port, std::move(fun), inputs, outputs,
                                      logger_name, settings);
    });
    merger.run(&stop);
}

}  // namespace kel
