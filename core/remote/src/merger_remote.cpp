/*
 * Sends control commands to a dynamic merger, one REQ exchange per command. Each command method
 * builds a map with a "type" and passes it to _send_command. _send_command checks that the process
 * is not ending, opens a fresh endpoint, sends, waits for the reply within the request timeout and
 * decodes it. setup_endpoints chains such commands and records each reply as a Step.
 */
#include "kel/merger_remote.hpp"

#include <chrono>
#include <stdexcept>

#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/worker.hpp"

namespace kel {

namespace {

// Text is kept as it is and any other value goes through repr, to build Step targets.
std::string word(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

const List& entries_of(const Value& v, const char* what) {
    // Null means no entries; the static empty list gives the returned reference something lasting
    // to bind to.
    if (v.is_null()) {
        static const List none;
        return none;
    }
    if (!v.is_list()) throw std::invalid_argument(std::string(what) + " must be a list of entries, got " + repr(v));
    return v.as_list();
}

}  // namespace

MergerRemote::MergerRemote(std::string ip, Value port) : control_ip(std::move(ip)), control_port(std::move(port)) {}

Value MergerRemote::_send_command(const Value& command) {
    // The timeout is fetched anew for each command.
    const auto timeout = request_timeout();
    const std::string peer = "the merger at " + Worker::address(control_ip, control_port);
    // Once the process's exit has begun, the command is refused here, before any endpoint opens,
    // so nothing is sent.
    refuse_when_ending(peer);
    const auto sent = std::chrono::steady_clock::now();
    Worker request(REQ, control_ip, control_port, true, nullptr, std::nullopt,
                   {{ZMQ_LINGER, 0}, {ZMQ_SNDTIMEO, static_cast<int>(timeout.count())}});
    request.send_dumps(command);
    await_reply(request.sock, peer, timeout, sent);
    return request.recv_loads();
}

Value MergerRemote::add_input_endpoint(const Value& ip, const Value& port) {
    return _send_command(Map{{"type", "add_input"}, {"ip", ip}, {"port", port}});
}

Value MergerRemote::add_output_endpoint(const Value& ip, const Value& port, const Value& filter) {
    Value command = Map{{"type", "add_output"}, {"ip", ip}, {"port", port}};
    // With a null filter, the command carries no filter key at all.
    if (!filter.is_null()) command["filter"] = filter;
    return _send_command(command);
}

Value MergerRemote::get_status() { return _send_command(Map{{"type", "status"}}); }

Value MergerRemote::reset_all_endpoints() { return _send_command(Map{{"type", "reset"}}); }

Value MergerRemote::reset_endpoints_input() { return _send_command(Map{{"type", "reset_inputs"}}); }

std::vector<MergerRemote::Step> MergerRemote::setup_endpoints(const Value& input_endpoints,
                                                              const Value& output_endpoints, bool reset_first) {
    std::vector<Step> steps;
    // The reset goes out before any add, as its own step.
    if (reset_first) steps.push_back({"reset", "all_endpoints", reset_all_endpoints()});
    for (const Value& entry : entries_of(input_endpoints, "input_endpoints")) {
        // Entries are checked only when reached, so a bad second entry throws after the first was
        // already sent.
        if (!entry.is_list() || entry.as_list().size() != 2)
            throw std::invalid_argument("an input entry is (ip, port), got " + repr(entry));
        const List& e = entry.as_list();
        steps.push_back({"add_input", word(e[0]) + ":" + word(e[1]), add_input_endpoint(e[0], e[1])});
    }
    for (const Value& entry : entries_of(output_endpoints, "output_endpoints")) {
        if (!entry.is_list() || (entry.as_list().size() != 2 && entry.as_list().size() != 3))
            throw std::invalid_argument("an output entry is (ip, port) or (ip, port, filter), got " + repr(entry));
        const List& e = entry.as_list();
        // A two-item output entry sends no filter.
        const Value filter = e.size() == 3 ? e[2] : Value();
        steps.push_back({"add_output", word(e[0]) + ":" + word(e[1]), add_output_endpoint(e[0], e[1], filter)});
    }
    return steps;
}

}  // namespace kel
