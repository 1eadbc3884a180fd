#pragma once
// Command-line pieces that the node and merger programs share: the
// --log-level option and its logging set-up, the batch option, and the
// address options read as part of the command line. An address text that
// the address rules refuse (its shape, its host: host.hpp, its port:
// port.hpp) refuses the command line through the parser, naming the option
// and the text (usage, ProcessExit(2)); an endpoint that cannot be bound at
// an address given by options names them too (bound_by).
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kel/fabric/argparse.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/value.hpp"

namespace kel {

// --log-level, one of the five level names, default WARNING, help "Set logging level".
void add_log_level_option(ArgumentParser& parser);
// -b/--batch, a whole number of 1 or more, default 1.
void add_batch_option(ArgumentParser& parser);
// The root logger at the chosen level (one stderr handler), the logger "kafka" at WARNING.
void configure_node_logging(const Arguments& args);

// One pair per -o/--outputs text, in order (parse_address, "output
// address"); a text that is not ip:port with a port in 1-65535 refuses the command line through `parser` (usage, ProcessExit(2)).
// `dest` and `option` name another option of output addresses.
std::vector<InputAddress> output_pairs(const ArgumentParser& parser, const Arguments& args,
                                       const std::string& dest = "outputs", const std::string& option = "-o/--outputs");
// One pair per -i/--inputs text (parse_input), in order, refused as above.
std::vector<InputAddress> input_pairs(const ArgumentParser& parser, const Arguments& args,
                                      const std::string& dest = "inputs", const std::string& option = "-i/--inputs");
// The triples of the output addresses with their filters (parse_output), refused as above.
std::vector<OutputTriple> output_triples(const ArgumentParser& parser, const Arguments& args,
                                         const std::string& dest = "outputs",
                                         const std::string& option = "-o/--outputs");
// The one address of an option such as -c/--control (parse_address, naming it
// as `what`), refused as above.
InputAddress address_option(const ArgumentParser& parser, const Arguments& args, const std::string& dest,
                            const std::string& option, std::string_view what);

// The options that give the address a node program binds: its -i/--ip
// (checked by the host rule: Option::host) and its -p/--port.
inline constexpr const char* kBoundBy = "-i/--ip and -p/--port";

// What `make` makes; a bind it cannot make (BindFailure) becomes an error
// naming `options`, the options that gave the address, and the address:
// "cannot bind -i/--ip and -p/--port at tcp://10.255.255.1:6672: Cannot
// assign requested address".
template <typename Make>
auto bound_by(std::string_view options, Make&& make) -> decltype(make()) {
    try {
        return make();
    } catch (const BindFailure& e) {
        throw std::runtime_error("cannot bind " + std::string(options) + " at " + e.address() + ": " + e.what());
    }
}

// The pairs as [[ip, port], ...], as the start lines print them.
Value pairs_value(const std::vector<InputAddress>& pairs);

}  // namespace kel
