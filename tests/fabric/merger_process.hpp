#pragma once
// A merger run as operators run it (kel_run, kel_fabric), its senders and a
// sink, for tests over real sockets between processes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/closing_listener.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

namespace merger_process {

using namespace std::chrono_literals;
using kel::Map;
using kel::Value;
using kel::Worker;
using kel_test::ChildProcess;

inline std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

inline Value record(const char* type, int scan, int n, std::size_t bytes = 0) {
    Map m{{"type", type}, {"scan_id", scan}, {"scan_type", "sweep"}, {"n", n}};
    if (bytes) m.set("data", kel::Bytes(std::string(bytes, 'x')));
    return m;
}

// A ROUTER sink bound on a free port, holding at most `hwm` messages.
inline std::unique_ptr<Worker> sink_of(int hwm = 1000) {
    return std::make_unique<Worker>(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false, nullptr, std::nullopt,
                                    Worker::Options{{ZMQ_RCVHWM, hwm}, {ZMQ_LINGER, 0}});
}

inline std::optional<Value> receive(Worker& sink, long timeout_ms = 60000) {
    if (!sink.poll_in(timeout_ms)) return std::nullopt;
    auto frames = sink.recv_multipart();
    if (frames.size() != 2) return std::nullopt;
    return kel::decode(frames.back().buf);
}

// One merger of the given kind, with its inputs and outputs, running as its
// program does; `env` is added to its environment. Kinds: the kel_run entries
// (AlignWorkerRun, AlignWorkerStopRun, AlignWorkerStopRunAck), kel_fabric,
// and the cycle mergers in their host ("error", "error2").
struct Merger {
    std::string kind;
    std::vector<int> inputs;
    int control = kel_test::free_port();
    kel_test::TempDir home;
    std::optional<ChildProcess> process;

    Merger(std::string kind_, int input_count, const std::vector<int>& outputs,
           std::map<std::string, std::string> env = {})
        : kind(std::move(kind_)) {
        for (int i = 0; i < input_count; ++i) inputs.push_back(kel_test::free_port());
        std::vector<std::string> args;
        const bool cycle = kind == "error" || kind == "error2";
        if (kind != "kel_fabric") args.push_back(kind);
        args.insert(args.end(), {"-n", "bp"});
        if (kind == "kel_fabric") args.insert(args.end(), {"-c", addr(control)});
        args.push_back("-i");
        for (int p : inputs) args.push_back(addr(p));
        args.push_back("-o");
        for (int p : outputs) args.push_back(addr(p));
        env["HOME"] = home.str();
        process.emplace(kel_test::bin(kind == "kel_fabric" ? "kel_fabric" : cycle ? "cycle_merger_host" : "kel_run"), args,
                        env);
        for (int p : inputs) EXPECT_TRUE(kel_test::wait_listening(p, 60s)) << process->err();
    }
    std::unique_ptr<Worker> sender(int input) {
        return std::make_unique<Worker>(kel::DEALER, "127.0.0.1", inputs[input], true, nullptr, std::nullopt,
                                        Worker::Options{{ZMQ_LINGER, 0}});
    }
};

}  // namespace merger_process
