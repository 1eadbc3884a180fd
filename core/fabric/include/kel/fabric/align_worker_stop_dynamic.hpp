#pragma once
// AlignWorkerStopDynamic: the stopping merger whose inputs and outputs are
// added, listed and reset while it runs, through a REP control endpoint.
//
// It merges exactly as AlignWorkerStop does (same queues, steps, forced stop
// and log lines) and adds, per pass of its loop: a poll of the control
// endpoint and the inputs (at most 1000 ms), at most one control command
// served before any data, one message of each readable input (an input added
// by that pass's command waits for the next pass), one aligned step of every
// complete scan, and the scans that ended dropped.
//
// Control commands (one encoded record per frame each way; keys not read are
// ignored):
//   {"type": "add_input",  "ip": ..., "port": ...}              bind a ROUTER input
//   {"type": "add_output", "ip": ..., "port": ..., "filter": ...} connect a DEALER output
//   {"type": "reset"}          close every input and output, drop every open scan
//   {"type": "reset_inputs"}   close every input, drop every open scan
//   {"type": "status"}         {"status", "inputs", "outputs", "stream_count"}
// Every other reply is {"status": "success" | "error", "message": text}. A
// reset drops the open scans without sending anything of them downstream.
//
// No command and no output ends or freezes the merger: a frame that does not
// decode into a record gets an error reply; an output whose queue is full (a
// slow peer, or nothing listens) holds its frames in order, counted in the
// byte budget, and is declared gone when it takes nothing for the peer wait
// (see AlignWorkerStop and HeldOutput). No endpoint change waits: a bind that
// fails is an error reply at once, except for a port that an input this
// merger closed still holds (ZeroMQ lets go of it a moment after the close):
// that add_input is tried again in the following passes, data flowing
// meanwhile, and answered when it binds (or fails, after kReleaseWait).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/held_output.hpp"

namespace kel {

// How long one pass of the dynamic merger waits for a readable socket, and
// between two tries of a port that is being let go.
inline constexpr std::chrono::milliseconds kDynamicPollTimeout{1000};
inline constexpr std::chrono::milliseconds kBindRetry{10};

class AlignWorkerStopDynamic : public AlignWorkerStop {
public:
    // (success, message) of an endpoint operation.
    using Result = std::pair<bool, std::string>;
    // An endpoint as added: the ip text as given, the port as an integer.
    struct EndpointKey {
        std::string ip;
        std::int64_t port = 0;
        std::string text() const { return ip + ":" + std::to_string(port); }
        friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
    };

    // Sets the process title, binds the control endpoint (a failure reaches
    // the caller, nothing is made), then adds the initial inputs and outputs;
    // an initial endpoint that cannot be made is logged and left out. The
    // merger's records go to the logger `logger_name`; `settings` bound the
    // queues of every endpoint it adds.
    AlignWorkerStopDynamic(std::string name, const std::string& control_ip, std::int64_t control_port,
                           UserFunction f = {}, const std::optional<std::vector<InputAddress>>& inputs = std::nullopt,
                           const std::optional<std::vector<OutputTriple>>& outputs = std::nullopt,
                           const std::string& logger_name = kFabricLoggerName,
                           const MergerSettings& settings = {});

    // 动态添加输入端点
    Result add_input_endpoint(const std::string& ip, std::int64_t port);
    // 动态添加输出端点
    Result add_output_endpoint(const std::string& ip, std::int64_t port, const Worker::Filter& filter = std::nullopt);
    // 只复位输入端点，保留输出端点
    Result reset_endpoints_input();
    // 复位所有端点，清空输入和输出端点
    Result reset_endpoints_all();
    // 处理控制命令: one control reply for every command, failures included.
    Value process_control_command(const Value& command);

    // The loop: one pass after the other, for ever, or until `stop` (when
    // given) is set: then it ends as the stop merger does (hand_over_at_exit:
    // the steps still waiting go out, the outputs get the exit's one
    // deadline, one ERROR counts what is left and what the inputs still
    // queued), and run returns. Errors of the messaging library end it.
    void run(const std::atomic<bool>* stop = nullptr);
    // One pass, waiting up to `timeout` for a readable socket. False when none
    // became readable.
    bool poll_once(std::chrono::milliseconds timeout) override;

    std::unique_ptr<Worker> control_worker;
    std::vector<std::pair<EndpointKey, Worker*>> input_endpoints;
    std::vector<std::pair<EndpointKey, HeldOutput*>> output_endpoints;

    // How long an add_input waits, pass after pass, for a port that an input
    // this merger closed still holds.
    static constexpr std::chrono::milliseconds kReleaseWait{5000};

private:
    // Reads one control frame and answers it, or keeps it for later passes
    // (an add_input waiting for a port to be let go).
    void serve_control();
    // Answers the command kept for later passes once it is done.
    void retry_waiting_command();
    // The reply to `command`, or none while it waits for a released port.
    std::optional<Value> answer(const Value& command, bool may_wait);
    // The open scans and the last scan read are forgotten.
    void forget_scans();
    // Closes and forgets every input, noting the ports they release.
    void close_inputs();

    std::vector<std::int64_t> released_ports_;
    // Set by add_input_endpoint when the port is still held by an input this
    // merger closed.
    bool port_releasing_ = false;
    struct WaitingCommand {
        Value command;
        std::chrono::steady_clock::time_point give_up;
    };
    std::optional<WaitingCommand> waiting_;

    // Bumped by every reset: a pass does not read inputs polled before one.
    std::uint64_t generation_ = 0;
    std::vector<zmq::pollitem_t> items_;
};

}  // namespace kel
