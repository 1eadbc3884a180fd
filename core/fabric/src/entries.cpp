/*
 * Command-line entries for the static mergers, and helpers they share with the dynamic entry. The
 * helpers cover environment settings, the processing-function option, quieting the transport
 * loggers, taking the process arguments and printing lists. Each entry parses its options and
 * refuses a line lacking `-i` or `-o`. It then reads settings, installs the signal stop flag,
 * prints a startup line, builds the merger under `bound_by` and runs it until stopped. The two
 * stop variants share `run_stop_merger`, which also sets up logging and a processing function;
 * `AlignWorkerRun` takes neither.
 */
#include "kel/fabric/entries.hpp"

#include <iostream>

#include "kel/fabric/align_worker.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/align_worker_stop_ack.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/node_options.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"

namespace kel {

namespace {

// Loggers of the Elasticsearch sink's transport, held at WARNING by the stop entries.
constexpr const char* kHttpTransportLogger = "http_transport";
constexpr const char* kElasticTransportLogger = "elastic_transport";

const std::vector<std::string> kLevels = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

void add_inputs(ArgumentParser& p) { p.add_argument({"-i", "--inputs"}).one_or_more().help("Input IP addresses with ports"); }
void add_outputs(ArgumentParser& p) {
    p.add_argument({"-o", "--outputs"}).one_or_more().help("Output IP addresses with ports");
}

// Every merger needs both lists: a command line without one is refused like
// any malformed one.
void require_wiring(const ArgumentParser& p, const Arguments& a) {
    std::vector<std::string> missing;
    if (!a.given("inputs")) missing.push_back("-i/--inputs");
    if (!a.given("outputs")) missing.push_back("-o/--outputs");
    // When both lists are missing, one message names both; otherwise the single missing option is
    // named.
    if (missing.size() == 2) p.error("the following arguments are required: -i/--inputs, -o/--outputs");
    if (!missing.empty()) p.error("the following arguments are required: " + missing.front());
}

void print_startup(const Arguments& a) {
    std::cout << "AlignWorkerRun name:" << a.text("name") << ", inputs:" << list_text(a.texts("inputs"))
              << ", outputs:" << list_text(a.texts("outputs")) << std::endl;
}

// The endpoints a merger binds come from its -i/--inputs.
constexpr const char* kInputsOption = "-i/--inputs";


// `Merger` must be constructible from name, inputs, outputs, processing function and settings, as
// `AlignWorkerStop` and `AlignWorkerStopAck` are.
template <typename Merger>
void run_stop_merger(const char* entry, const ArgumentVector& argv) {
    ArgumentParser p(entry);
    p.add_argument({"-n", "--name"}).default_value("AlignWorker");
    add_inputs(p);
    add_outputs(p);
    p.add_argument({"-p", "--process"}).help("process configure");
    p.add_argument({"--log-level"}).choices(kLevels).default_value("WARNING").help("Set logging level");
    Arguments a = p.parse_args(argv ? *argv : entry_arguments());
    require_wiring(p, a);

    const std::string& level_name = a.text("log_level");
    int level = logging::level_from_name(level_name);
    // Uses the fixed fabric logger name, whereas the dynamic entry is handed its logger name.
    logging::Logger& logger = logging::get_logger(kFabricLoggerName, level, logging::ELASTIC_ENABLE());
    logger.debug("vup hellooo " + level_name + ":" + std::to_string(level));
    hold_transport_loggers();

    std::vector<InputAddress> inputs = input_pairs(p, a);
    std::vector<OutputTriple> outputs = output_triples(p, a);
    UserFunction fun = process_option(a);
    MergerSettings settings = merger_settings();
    const std::atomic<bool>& stop = stop_on_signals();
    print_startup(a);
    Merger merger = bound_by(kInputsOption, [&] { return Merger(a.text("name"), inputs, outputs, std::move(fun), settings); });
    merger.run(&stop);
}

std::string quoted(const std::string& word) {
    // Single quotes are used unless the word holds a single quote and no double quote; so `it's`
    // becomes "it's", while a'b"c becomes 'a\'b"c'.
    char quote = (word.find('\'') != std::string::npos && word.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : word) {
        // A backslash and the chosen quote get a preceding backslash; newline, tab and carriage
        // return are then written as two-character escapes.
        if (c == '\\' || c == quote) out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + quote;
}

}  // namespace

// Besides reading the environment, this sets the process-wide worker IO thread count as a side
// effect.
MergerSettings merger_settings() {
    MergerSettings settings = MergerSettings::from_environment();
    Worker::set_io_threads(settings.io_threads);
    return settings;
}

UserFunction process_option(const Arguments& a) {
    // An absent or empty option means no processing function; a non-empty name that
    // `parse_process` cannot resolve throws `std::invalid_argument`.
    if (!a.given("process") || a.text("process").empty()) return {};
    UserFunction fun = parse_process(a.text("process"));
    if (!fun) {
        throw std::invalid_argument("processing function option '" + a.text("process") +
                                    "': no such function in that folder");
    }
    return fun;
}

void hold_transport_loggers() {
    logging::getLogger(kHttpTransportLogger).set_level(logging::WARNING);
    logging::getLogger(kElasticTransportLogger).set_level(logging::WARNING);
}

std::vector<std::string> entry_arguments() {
    const std::vector<std::string>& all = process_argv();
    // Drops the first element, the program name; an empty argument list yields an empty vector.
    return all.empty() ? std::vector<std::string>{} : std::vector<std::string>(all.begin() + 1, all.end());
}

std::string list_text(const std::vector<std::string>& words) {
    std::string out = "[";
    // For example {"a", "b"} becomes "['a', 'b']", and an empty vector becomes "[]".
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + quoted(words[i]);
    return out + "]";
}

void AlignWorkerRun(const ArgumentVector& argv) {
    ArgumentParser p("AlignWorkerRun");
    add_inputs(p);
    add_outputs(p);
    p.add_argument({"-n", "--name"}).default_value("AlignWorker");
    Arguments a = p.parse_args(argv ? *argv : entry_arguments());
    require_wiring(p, a);
    std::vector<InputAddress> inputs = input_pairs(p, a);
    std::vector<OutputTriple> outputs = output_triples(p, a);
    MergerSettings settings = merger_settings();
    const std::atomic<bool>& stop = stop_on_signals();
    print_startup(a);
    // The plain merger gets no processing function and no log-level option, only the wiring and
    // settings.
    AlignWorker merger = bound_by(kInputsOption, [&] { return AlignWorker(a.text("name"), inputs, outputs, settings); });
    merger.run(&stop);
}

void AlignWorkerStopRun(const ArgumentVector& argv) { run_stop_merger<AlignWorkerStop>("AlignWorkerStopRun", argv); }

void AlignWorkerStopRunAck(const ArgumentVector& argv) {
    run_stop_merger<AlignWorkerStopAck>("AlignWorkerStopRunAck", argv);
}

}  // namespace kel
