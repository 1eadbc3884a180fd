#pragma once
// How long a client waits for the reply to one request (the command-request
// client, the dynamic merger's control client), and the errors of a wait
// that did not get it. The endpoint of a request that timed out is closed
// with linger 0, which drops only what has not left the client yet: a
// request that already reached the peer may still be acted on, and the
// error says so.
//
// A signal never makes a time-out. One that does not end the process (the
// process's exit has not started) is passed over: the wait goes on to its
// own deadline. Once the process's exit has started (SIGTERM or SIGINT
// taken by stop_on_signals, note_exit_start), a request in flight is one of
// the things the exit waits for within its one bound (KEL_EXIT_FLUSH_MS):
// its reply is still taken when it comes by then, and when the bound runs
// out first the request fails as interrupted, never as timed out; a request
// not sent yet is not sent.
#include <chrono>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

namespace kel {

// A request that got no reply in time.
struct RequestTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request the process's exit cut short: not sent, or its reply not come
// before the exit's bound ran out.
struct RequestInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};

// KEL_REQ_TIMEOUT_MS (environment, milliseconds), read at every call; an unset
// variable gives 10000 ms, a value that is no positive whole number throws
// TypeError naming the setting.
std::chrono::milliseconds request_timeout();

// The text of a RequestTimeout: "<peer>: no reply within <N> ms; the node
// may still act on the request".
std::string no_reply_text(const std::string& peer, std::chrono::milliseconds timeout);

// Throws RequestInterrupted ("<peer>: interrupted: the process is ending;
// the request was not sent") once the process's exit has started. Called
// before a request is sent.
void refuse_when_ending(const std::string& peer);

// Waits until the reply to a request sent on `sock` at `sent` can be read.
// Throws RequestTimeout once `timeout` from `sent` has passed, and
// RequestInterrupted ("<peer>: interrupted: the process is ending and the
// exit's bound (KEL_EXIT_FLUSH_MS=<N>) ran out before the reply came; the
// node may still act on the request") when the process's exit started and
// its bound ran out first.
void await_reply(zmq::socket_t& sock, const std::string& peer, std::chrono::milliseconds timeout,
                 std::chrono::steady_clock::time_point sent);

}  // namespace kel
