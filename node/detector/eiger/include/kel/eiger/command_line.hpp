#pragma once
// The command line both Eiger node programs share:
//
//   [-p PORT] [-i IP] [-n NAME] [-b BATCH] [-o OUTPUTS [OUTPUTS ...]]
//   [-c OUTPUTS_IOC [OUTPUTS_IOC ...]] [--log-level LEVEL]
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kel/eiger/series_node.hpp"

namespace kel::eiger {

// What a program's command line gives its node.
struct NodeOptions {
    std::string ip;
    std::int64_t port = 0;
    std::string name;
    std::int64_t batch = 0;
    std::vector<Address> outputs;
    std::vector<Address> outputs_ioc;
};

// The printed form of a list of [ip, port] pairs.
std::string pairs_text(const std::vector<Address>& pairs);

// Parses `argv` (ProcessExit for a refused command line or the help), sets up
// the root logger at the chosen level (the "kafka" logger held at WARNING),
// splits every address into an [ip, port] pair (exactly one ":"; throws
// std::invalid_argument otherwise, before anything is printed), prints
// `banner` followed by "ip: ... port:... name: ... outputs: ... outputs_ioc: ..."
// and returns the options.
NodeOptions parse_node_command_line(const std::string& prog, const std::string& description,
                                    const std::string& banner, const std::vector<std::string>& argv);

// The entry of a node program: node_main around parsing, building the node
// with `make` and running it until SIGTERM or SIGINT (status 0).
int run_node_program(const std::string& prog, const std::string& description, const std::string& banner, int argc,
                     char** argv, const std::function<std::unique_ptr<SeriesNode>(const NodeOptions&)>& make);

}  // namespace kel::eiger
