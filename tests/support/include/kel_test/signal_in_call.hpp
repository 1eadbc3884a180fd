#pragma once
// The environment that makes a SIGTERM land inside one named ZeroMQ or socket call of a
// program under test (the signal_in_call shim, loaded with LD_PRELOAD; see
// signal_in_call/signal_in_call.cpp for what each setting means). The
// program's standard error then holds kSignalLanded followed by the call.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kel_test {

inline constexpr const char* kSignalLanded = "signal_in_call: SIGTERM in ";

struct SignalInCall {
    const char* call;               // zmq_msg_recv, zmq_msg_send, zmq_send, zmq_poll, zmq_getsockopt,
                                    // zmq_setsockopt, zmq_ctx_term, poll, connect
    const char* under = nullptr;    // only within a function of this (mangled, exported) name
    const char* frame = nullptr;    // first or rest (receives), more or last (sends)
    int after = 0;                  // matching calls let through first
    const char* armed_by = nullptr; // only after the process's first call of this one
};

// A short name of a landing, for a test's name: "zmq_msg_recv_first".
std::string landing_name(const SignalInCall& where);

// As a test's parameter: the landing's name.
inline void PrintTo(const SignalInCall& where, std::ostream* os) { *os << landing_name(where); }

// Where a signal lands in a node's handling of one command: its receive (the
// first frame, or the rest) and its text reply's send (either frame).
std::vector<SignalInCall> command_landings();

// `env` with the shim's settings added.
std::map<std::string, std::string> signal_in_call_env(const SignalInCall& where,
                                                      std::map<std::string, std::string> env = {});

}  // namespace kel_test
