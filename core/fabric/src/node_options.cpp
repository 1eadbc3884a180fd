/*
 * Registers the command-line options that nodes share, sets up logging from them, and reads
 * address options back from the parsed arguments. Each address reader runs its parser through
 * as_option. An invalid_argument thrown for a bad address then goes to the parser's error with the
 * option named, instead of leaving as an exception.
 */
#include "kel/fabric/node_options.hpp"

#include "kel/fabric/output_options.hpp"
#include "kel/logging.hpp"

namespace kel {

namespace {

// What `read` gives; an address it refuses refuses the command line, naming `option`.
template <typename Read>
auto as_option(const ArgumentParser& parser, const std::string& option, Read&& read) -> decltype(read()) {
    // The exception's own text is passed on after the option, e.g. for option -o: "argument -o:
    // output address 'x' has no port".
    try {
        return read();
    } catch (const std::invalid_argument& e) {
        parser.error("argument " + option + ": " + std::string(e.what()));
    }
}

}  // namespace

void add_log_level_option(ArgumentParser& parser) {
    parser.add_argument({"--log-level"})
        .choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        .default_value("WARNING")
        .help("Set logging level");
}

void add_batch_option(ArgumentParser& parser) { parser.add_argument({"-b", "--batch"}).at_least(1).default_value(1); }

void configure_node_logging(const Arguments& args) {
    logging::basic_config(logging::level_from_name(args.text("log_level")));
    // The kafka logger is held at WARNING whatever level --log-level gives the rest, so a DEBUG
    // run does not log that library's lines in detail.
    logging::getLogger("kafka").set_level(logging::WARNING);
}

std::vector<InputAddress> output_pairs(const ArgumentParser& parser, const Arguments& args, const std::string& dest,
                                       const std::string& option) {
    std::vector<InputAddress> pairs;
    // Every text given for dest is parsed in order; a bad one is reported through the parser,
    // naming the option.
    for (const std::string& text : args.texts(dest))
        pairs.push_back(as_option(parser, option, [&] { return parse_address(text, "output address"); }));
    return pairs;
}

std::vector<InputAddress> input_pairs(const ArgumentParser& parser, const Arguments& args, const std::string& dest,
                                      const std::string& option) {
    std::vector<InputAddress> pairs;
    for (const std::string& text : args.texts(dest))
        pairs.push_back(as_option(parser, option, [&] { return parse_input(text); }));
    return pairs;
}

std::vector<OutputTriple> output_triples(const ArgumentParser& parser, const Arguments& args, const std::string& dest,
                                         const std::string& option) {
    // parse_output gives nullopt only for absent input; here it is always handed the list from
    // args.texts, so the dereference has a value.
    return as_option(parser, option, [&] { return *parse_output(args.texts(dest)); });
}

InputAddress address_option(const ArgumentParser& parser, const Arguments& args, const std::string& dest,
                            const std::string& option, std::string_view what) {
    return as_option(parser, option, [&] { return parse_address(args.text(dest), what); });
}

Value pairs_value(const std::vector<InputAddress>& pairs) {
    List out;
    for (const InputAddress& pair : pairs) out.push_back(List{pair.ip, pair.port});
    return out;
}

}  // namespace kel
