#pragma once
// The dynamic merger's entry: reads its command line, sets up logging, prints
// the start-up line, builds AlignWorkerStopDynamic and runs it until SIGTERM
// or SIGINT (handlers installed before the start-up line), then returns.
// Without an argument vector it reads the process's own
// arguments after the program name.
//
//   -c ip:port [-n NAME] [-i ip:port ...] [-o ip:port[:[types]] ...]
//      [-p folder:function] [--log-level LEVEL]
//
// A refused command line raises ProcessExit(2) after the usage text and the
// error went to standard error ("-h": ProcessExit(0) after the help). A bad
// control, input, output or processing text raises std::invalid_argument
// before the start-up line, with nothing bound; a control address that cannot
// be bound reaches the caller after it.
#include <string>

#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/entries.hpp"

namespace kel {

// `logger_name`: the logger the merger writes to and the entry configures.
// The kel_fabric program passes "__main__".
void AlignWorkerStopDynamicRun(const ArgumentVector& argv = std::nullopt,
                               const std::string& logger_name = kFabricLoggerName);

}  // namespace kel
