#pragma once
// Command-line pieces that the detector node programs share: the
// --log-level option and its logging set-up, the batch option, and the plain output pairs of
// -o/--outputs ("ip:port", no scan_type filter).
#include <string>
#include <vector>

#include "kel/fabric/argparse.hpp"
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
// The pairs as [[ip, port], ...], as the start lines print them.
Value pairs_value(const std::vector<InputAddress>& pairs);

}  // namespace kel
