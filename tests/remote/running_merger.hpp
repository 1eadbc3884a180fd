#pragma once
// A dynamic merger program (kel_fabric) started as a child process on a free
// control port, with a MergerRemote for it, and small helpers around sinks and
// senders of its data endpoints.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric.hpp"
#include "kel/merger_remote.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace remote_test {

using kel::Value;

class RunningMerger {
public:
    // Starts `kel_fabric -c 127.0.0.1:<free port>` with `extra` arguments and
    // waits for its start-up line.
    explicit RunningMerger(const std::vector<std::string>& extra = {"--log-level", "INFO"});
    int control_port() const { return control_port_; }
    kel::MergerRemote& remote() { return remote_; }
    kel_test::ChildProcess& process() { return *process_; }

private:
    kel_test::TempDir home_;
    int control_port_;
    std::unique_ptr<kel_test::ChildProcess> process_;
    kel::MergerRemote remote_;
};

// "127.0.0.1:<port>"
std::string addr(int port);
// The next record at a bound ROUTER sink within `timeout`.
std::optional<Value> receive(kel::Worker& sink, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A scan message from input `input`.
Value scan_message(const char* type, const Value& scan, int input, const char* scan_type = "sweep");

}  // namespace remote_test
