/*
 * Merger worker whose inputs and outputs are added and reset at run time through a REP control
 * socket. A command arrives as one encoded frame, process_control_command handles it, and the
 * reply is a status/message map. poll_once drives every pass: it flushes outputs, retries a
 * deferred command, and polls control, inputs and outputs together. It then serves control before
 * inputs and skips the inputs when a reset has bumped generation_. An add_input on a port that a
 * just-closed input of this process still listens on is deferred through port_releasing_ and
 * waiting_. It is answered once the port frees or kReleaseWait runs out.
 */
#include "kel/fabric/align_worker_stop_dynamic.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/codec.hpp"
#include "kel/errors.hpp"
#include "kel/fabric/entries.hpp"
#include "kel/fabric/output_options.hpp"
#include "kel/fabric/port.hpp"
#include "merger_io.hpp"
#include "port_owner.hpp"

namespace kel {

namespace {

// A value inside a reply or log text: texts as they are, null as None.
std::string text_or_none(const Value& v) { return v.is_null() ? "None" : detail::text_of(v); }

// An absent filter prints as None, and a present one as the list of its scan_type texts.
std::string filter_text(const Worker::Filter& filter) {
    if (!filter) return "None";
    std::vector<std::string> words;
    for (const Value& v : *filter) words.push_back(v.as_text());
    return list_text(words);
}

// Empty in the control protocol's sense: absent, an empty text, false, zero,
// an empty list or map. The text "0" is a value.
bool missing(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return !v.as_bool();
    case Value::Kind::Int: return v.as_int() == 0;
    case Value::Kind::Real: return v.as_real() == 0.0;
    case Value::Kind::Text: return v.as_text().empty();
    case Value::Kind::List: return v.as_list().empty();
    case Value::Kind::Map: return v.as_map().empty();
    // Kinds not listed count as present values.
    default: return false;
    }
}

// A non-text ip throws TypeError, which process_control_command turns into an error reply.
const std::string& ip_text(const Value& ip) {
    if (!ip.is_text()) throw TypeError("ip must be text, got " + repr(ip));
    return ip.as_text();
}

// Null means no filter. A list passes only if every element is text, so ["a", 1] is refused as a
// whole.
Worker::Filter filter_of(const Value& filter) {
    if (filter.is_null()) return std::nullopt;
    if (!filter.is_list()) throw TypeError("filter must be None or a list of scan_type texts, got " + repr(filter));
    for (const Value& v : filter.as_list())
        if (!v.is_text()) throw TypeError("filter must be None or a list of scan_type texts, got " + repr(filter));
    return filter.as_list();
}

Value result_reply(const AlignWorkerStopDynamic::Result& r) {
    return Map{{"status", r.first ? "success" : "error"}, {"message", r.second}};
}

Value error_reply(const std::string& message) { return Map{{"status", "error"}, {"message", message}}; }

// A linear scan over (key, pointer) pairs that compares only the key.
template <typename Endpoints, typename Key>
bool holds(const Endpoints& endpoints, const Key& key) {
    return std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& e) { return e.first == key; });
}

}  // namespace

// Initial endpoints go through the same add methods as control commands, so a duplicate or failed
// one is logged and its Result dropped instead of aborting construction.
AlignWorkerStopDynamic::AlignWorkerStopDynamic(std::string name_, const std::string& control_ip,
                                               std::int64_t control_port, UserFunction f,
                                               const std::optional<std::vector<InputAddress>>& inputs_,
                                               const std::optional<std::vector<OutputTriple>>& outputs_,
                                               const std::string& logger_name, const MergerSettings& settings)
    : AlignWorkerStop(std::move(name_), std::move(f), settings) {
    logger = &logging::getLogger(logger_name);
    control_worker = std::make_unique<Worker>(REP, control_ip, Value(control_port), false);
    stream_number = 0;
    if (inputs_)
        for (const InputAddress& in : *inputs_) add_input_endpoint(in.ip, in.port);
    if (outputs_)
        for (const OutputTriple& out : *outputs_) add_output_endpoint(out.ip, out.port, out.filter);
}

AlignWorkerStopDynamic::Result AlignWorkerStopDynamic::add_input_endpoint(const std::string& ip, std::int64_t port) {
    const EndpointKey key{ip, port};
    // Cleared on every attempt, so answer sees only this call's outcome.
    port_releasing_ = false;
    // A duplicate ip/port is refused before any bind is tried.
    if (holds(input_endpoints, key)) return {false, "Input endpoint " + key.text() + " already exists"};
    // a port an input of ours let go of a moment ago may still be held by it
    const bool released = std::find(released_ports_.begin(), released_ports_.end(), port) != released_ports_.end();
    try {
        std::vector<std::unique_ptr<Worker>> made;
        try {
            made = detail::bind_inputs({InputAddress{ip, port}}, settings_);
        } catch (const zmq::error_t& e) {
            // Any error other than address-in-use, or a busy port that this worker never released,
            // is an ordinary failure.
            if (e.num() != EADDRINUSE || !released) throw;
            // The listener of an input of ours closes on ZeroMQ's I/O thread.
            // While it still listens, the command is tried again in a later
            // pass; when it has gone between the refused bind and this one look
            // at who holds the port, the port is free now.
            port_releasing_ = detail::port_listened_by_this_process(port);
            // Still held by our own closing listener: the error propagates with port_releasing_
            // set, so answer can defer the command.
            if (port_releasing_) throw;
            // The listener went away between the refused bind and the check, so one more bind is
            // tried.
            made = detail::bind_inputs({InputAddress{ip, port}}, settings_);
        }
        // Once bound, the port no longer counts as released.
        std::erase(released_ports_, port);
        Worker* input = made.front().get();
        inputs.push_back(std::move(made.front()));
        input_endpoints.emplace_back(key, input);
        // stream_number follows the input count; for example, a third input makes it 3.
        stream_number = inputs.size();
        logger->info("Added input endpoint " + key.text());
        return {true, "Successfully added input endpoint " + key.text()};
    } catch (const zmq::error_t& e) {
        // The released entry is kept only while the port is still releasing, so a later retry can
        // take the same path.
        if (!port_releasing_) std::erase(released_ports_, port);
        const std::string line = "Failed to add input endpoint " + key.text() + ": " + e.what();
        // A deferred failure is only debug text, because the command will be tried again.
        if (port_releasing_) debug([&] { return line + " (held by an input closed here: tried again)"; });
        else logger->error(line);
        return {false, std::string("Failed to add input endpoint: ") + e.what()};
    } catch (const std::exception& e) {
        logger->error("Failed to add input endpoint " + key.text() + ": " + e.what());
        return {false, std::string("Failed to add input endpoint: ") + e.what()};
    }
}

AlignWorkerStopDynamic::Result AlignWorkerStopDynamic::add_output_endpoint(const std::string& ip, std::int64_t port,
                                                                           const Worker::Filter& filter) {
    const EndpointKey key{ip, port};
    // Like inputs, a duplicate output is refused before anything connects.
    if (holds(output_endpoints, key)) return {false, "Output endpoint " + key.text() + " already exists"};
    try {
        const std::string filter_words = filter_text(filter);  // refuses a filter of other than texts
        // outputs owns the new output, and output_endpoints keeps a plain pointer to it beside its
        // key.
        auto output = detail::connect_held_output(OutputTriple{ip, port, filter}, settings_, name, *logger);
        HeldOutput* made = output.get();
        outputs.push_back(std::move(output));
        output_endpoints.emplace_back(key, made);
        logger->info("Added output endpoint " + key.text() + " with filter " + filter_words);
        return {true, "Successfully added output endpoint " + key.text()};
    } catch (const std::exception& e) {
        logger->error("Failed to add output endpoint " + key.text() + ": " + e.what());
        return {false, std::string("Failed to add output endpoint: ") + e.what()};
    }
}

// LINGER 0 lets close return without waiting. Each closed endpoint's port is recorded so a later
// add_input on it can wait for the listener to go.
void AlignWorkerStopDynamic::close_inputs() {
    for (auto& input : inputs) {
        input->setsockopt(ZMQ_LINGER, 0);  // an input sends nothing: nothing to wait for
        input->close();
    }
    for (const auto& [key, input] : input_endpoints) released_ports_.push_back(key.port);
    inputs.clear();
    input_endpoints.clear();
}

// Bumping generation_ tells a running poll_once that the inputs it polled no longer exist.
void AlignWorkerStopDynamic::forget_scans() {
    drop_all_scans();
    stream_number = 0;
    last_scan_id = Value();
    last_scan_type = Value();
    ++generation_;
}

// Outputs stay connected, and only inputs and scan state are dropped.
AlignWorkerStopDynamic::Result AlignWorkerStopDynamic::reset_endpoints_input() {
    try {
        close_inputs();
        forget_scans();
        logger->info("Input endpoints have been reset");
        return {true, "Input endpoints reset successfully"};
    } catch (const std::exception& e) {
        logger->error(std::string("Error resetting input endpoints: ") + e.what());
        return {false, std::string("Failed to reset input endpoints: ") + e.what()};
    }
}

AlignWorkerStopDynamic::Result AlignWorkerStopDynamic::reset_endpoints_all() {
    try {
        // Inputs close first, so their ports are recorded in released_ports_ before state is
        // cleared.
        close_inputs();
        // Frames an output still held go with it; its monitor stops before its
        // socket closes.
        outputs.clear();
        output_endpoints.clear();
        forget_scans();
        logger->info("All endpoints have been reset");
        return {true, "All endpoints reset successfully"};
    } catch (const std::exception& e) {
        logger->error(std::string("Error resetting endpoints: ") + e.what());
        return {false, std::string("Failed to reset endpoints: ") + e.what()};
    }
}

Value AlignWorkerStopDynamic::process_control_command(const Value& command) {
    try {
        if (!command.is_map()) throw TypeError(std::string("a control command is a record, got ") + command.kind_name());
        const Value& type = command.get("type");
        // A non-text type leaves kind empty, so it falls through to the unknown-command reply,
        // printed with text_or_none.
        const std::string kind = type.is_text() ? type.as_text() : std::string();
        if (type.is_text() && (kind == "add_input" || kind == "add_output")) {
            const Value& ip = command.get("ip");
            const Value& port = command.get("port");
            // By the missing rules, port 0, an empty ip text or an absent field all give "Missing
            // ip or port".
            if (missing(ip) || missing(port)) return error_reply("Missing ip or port");
            const std::int64_t number = port_value(port, "the " + kind + " command");
            if (kind == "add_input") return result_reply(add_input_endpoint(ip_text(ip), number));
            // Only add_output reads a filter, and a malformed one throws TypeError before anything
            // connects.
            Worker::Filter filter = filter_of(command.get("filter"));
            return result_reply(add_output_endpoint(ip_text(ip), number, filter));
        }
        if (type.is_text() && kind == "reset") return result_reply(reset_endpoints_all());
        if (type.is_text() && kind == "reset_inputs") return result_reply(reset_endpoints_input());
        if (type.is_text() && kind == "status") {
            List ins, outs;
            for (const auto& [key, input] : input_endpoints) ins.emplace_back(key.text());
            for (const auto& [key, output] : output_endpoints) outs.emplace_back(key.text());
            return Map{{"status", "success"},
                       {"inputs", std::move(ins)},
                       {"outputs", std::move(outs)},
                       {"stream_count", static_cast<std::int64_t>(stream_map.size())}};
        }
        return error_reply("Unknown command type: " + text_or_none(type));
    } catch (const std::exception& e) {
        logger->error(std::string("Error processing control command: ") + e.what());
        // Every exception becomes an error reply, so the caller always has a value to send.
        return error_reply(e.what());
    }
}

// Returns nullopt only when the port is still releasing and waiting is allowed. Once waiting is
// over, the deferred failure is logged as an error and the flag cleared.
std::optional<Value> AlignWorkerStopDynamic::answer(const Value& command, bool may_wait) {
    Value reply = process_control_command(command);
    if (port_releasing_ && may_wait) return std::nullopt;
    if (port_releasing_) logger->error("Error processing control command: " + detail::text_of(reply.get("message")));
    port_releasing_ = false;
    return reply;
}

// A REP socket must send one reply per request before its next receive. A deferred command returns
// without sending, and poll_once stops polling control for input until retry_waiting_command sends
// the answer.
void AlignWorkerStopDynamic::serve_control() {
    std::vector<Bytes> frames = control_worker->recv_multipart();
    Value reply;
    // A multipart request with more or fewer than one frame is refused without decoding.
    if (frames.size() != 1) {
        reply = error_reply("a control command is one frame, got " + std::to_string(frames.size()));
        logger->error(std::string("Error processing control command: ") + reply.get("message").as_text());
    } else {
        Value command;
        try {
            command = decode(frames.front().buf);
        } catch (const std::exception& e) {
            reply = error_reply(std::string("control frame does not decode: ") + e.what());
            logger->error(std::string("Error processing control command: ") + reply.get("message").as_text());
        }
        // A still-null reply means the frame decoded.
        if (reply.is_null()) {
            std::optional<Value> done = answer(command, true);
            if (!done) {
                // The command is kept with a give-up time of kReleaseWait from now.
                waiting_ = WaitingCommand{std::move(command), std::chrono::steady_clock::now() + kReleaseWait};
                return;  // answered in a later pass
            }
            reply = std::move(*done);
        }
    }
    control_worker->send_dumps(reply);
}

void AlignWorkerStopDynamic::retry_waiting_command() {
    if (!waiting_) return;
    // Waiting is allowed only before give_up; after that the command is answered with whatever
    // result it gets.
    std::optional<Value> done = answer(waiting_->command, std::chrono::steady_clock::now() < waiting_->give_up);
    if (!done) return;
    waiting_.reset();
    control_worker->send_dumps(*done);
}

void AlignWorkerStopDynamic::run(const std::atomic<bool>* stop) {
    while (!(stop && *stop)) poll_once(kDynamicPollTimeout);
    hand_over_at_exit();
}

bool AlignWorkerStopDynamic::poll_once(std::chrono::milliseconds timeout) {
    detail::flush_outputs(outputs);
    retry_waiting_command();
    // The input count is captured before control is served, because a command may add inputs. The
    // indexes 1 + i then still match the polled items.
    const std::size_t polled = inputs.size();
    const Hold hold = held_back();
    items_.clear();
    // a command waiting for its port is answered before the next one is read
    items_.push_back({control_worker->sock.handle(), 0, static_cast<short>(waiting_ ? 0 : ZMQ_POLLIN), 0});
    for (std::size_t i = 0; i < polled; ++i)
        items_.push_back({inputs[i]->sock.handle(), 0, input_events(hold, i), 0});
    detail::poll_room(items_, outputs);
    poll_connections(items_);
    std::optional<HeldOutput::Clock::time_point> deadline = detail::output_deadline(outputs);
    // The poll wakes by the earliest of the output deadline, the hold deadline and, while a
    // command waits, the bind retry time.
    if (hold.deadline && (!deadline || *hold.deadline < *deadline)) deadline = hold.deadline;
    if (waiting_) {
        const auto retry = HeldOutput::Clock::now() + kBindRetry;
        if (!deadline || retry < *deadline) deadline = retry;
    }
    // a signal: nothing ready, the cycle goes on and the caller looks at its stop flag
    const int ready =
        poll_sockets(items_, hold.at_once() ? std::chrono::milliseconds(0) : detail::until(timeout, deadline));
    connections_changed(items_);  // its cycle looks at every poll
    begin_cycle(hold);
    const std::uint64_t generation = generation_;
    // Control is served before inputs, so a reset here is seen by the generation check below.
    if (items_[0].revents & ZMQ_POLLIN) serve_control();
    detail::flush_outputs(outputs);
    if (generation == generation_)  // a reset closed the inputs polled
        for (std::size_t i = 0; i < polled; ++i)
            serve_input(i, (items_[1 + i].revents & ZMQ_POLLIN) != 0);
    end_cycle();
    // True when poll reported any ready item.
    return ready > 0;
}

}  // namespace kel
