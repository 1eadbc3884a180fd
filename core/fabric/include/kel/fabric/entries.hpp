#pragma once
// The merger entries: each reads a merger's command line, prints its
// start-up line, builds the merger and runs it until SIGTERM or SIGINT (the
// handlers are installed before the start-up line); the entry then returns,
// after the merger's bounded hand-over of what its outputs hold.
// Without an argument vector an entry reads the process's own arguments
// after the program name.
//
//   AlignWorkerRun         -i ip:port ... -o ip:port[:[types]] ... [-n NAME]
//   AlignWorkerStopRun     the same, and [-p folder:function] [--log-level LEVEL]
//   AlignWorkerStopRunAck  as AlignWorkerStopRun
//
// A malformed command line raises ProcessExit(2) after the usage text and the
// error went to standard error (so does "-i" or "-o" left out); "-h" raises
// ProcessExit(0) after the help. An address, a processing function or a
// merger setting it cannot use raises its error before the start-up line, so
// the line tells that the merger is being made; errors of making it (a failing
// bind) follow the line. Errors reach the caller unchanged. None of them
// returns while its merger runs.
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/argparse.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/output_options.hpp"

namespace kel {

using ArgumentVector = std::optional<std::vector<std::string>>;

void AlignWorkerRun(const ArgumentVector& argv = std::nullopt);
void AlignWorkerStopRun(const ArgumentVector& argv = std::nullopt);
void AlignWorkerStopRunAck(const ArgumentVector& argv = std::nullopt);

// The process's arguments after the program name, as they stood at start.
std::vector<std::string> entry_arguments();

// The merger settings of the configuration file, with the process's context
// made for them (before the merger's first endpoint).
MergerSettings merger_settings();

// The user function of -p/--process: none when the option is absent or
// empty, else what parse_process loads; a function not found in the folder
// throws std::invalid_argument (after the loader's own line), since a merger
// without the processing asked for would pass on unprocessed records.
UserFunction process_option(const Arguments& a);

// Holds the Elasticsearch sink's HTTP and transport loggers at WARNING,
// whatever level the merger's logger was given.
void hold_transport_loggers();

// Texts written as a list: ['a', 'b'] (each in single quotes, or in double
// quotes when it holds a single quote and no double quote).
std::string list_text(const std::vector<std::string>& words);

}  // namespace kel
