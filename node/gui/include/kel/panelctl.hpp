#pragma once
// panelctl: the command-request client of the GUI application. Every function
// takes its named arguments as one map (names it does not read are ignored)
// and any positional values, which it ignores. Each request makes a DEALER
// endpoint of its own, sends one record, waits for one reply record and closes
// the endpoint; nothing is kept between calls.
//
// Waits are bounded: a request that gets no reply within KEL_REQ_TIMEOUT_MS
// (environment, milliseconds, default 10000) fails with RequestTimeout, and its
// endpoint is closed with linger 0, which drops only what has not left the
// client: a request that reached the node may still be acted on, and the
// error says "no reply within N ms; the node may still act on the request"
// (a GUI asks for the node's state before it sends a start again).
//
// A signal in the GUI's process makes no time-out: unless the process's exit
// has started (SIGTERM or SIGINT through kel's stop handlers), the wait goes
// on to its deadline; once it has, a request in flight still gets its reply
// within the exit's one bound (KEL_EXIT_FLUSH_MS), else it fails with
// RequestInterrupted ("... interrupted: the process is ending ..."), and a
// request not sent yet fails with it at once.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kel/fabric/request_timeout.hpp"
#include "kel/value.hpp"

namespace kel {

// A reply frame that is not an encoded record (such as a plain text reply);
// the message quotes the frame.
struct ReplyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An address that cannot be used: missing or null host or port, a host that is
// not text or empty, a port that is neither an integer nor text or lies
// outside 1-65535.
struct AddressError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sends `cmds` (null when missing) to `ip`:`port` and returns the decoded reply.
Value kel_req_cmd(const Value& kwargs, const List& args = {});

// As kel_req_cmd, with "0.0.0.0" and "6667" for a missing or null `ip` and
// `port`; the reply is read and discarded.
void kel_req_cmd_detector(const Value& kwargs, const List& args = {});

// As kel_req_cmd, with "0.0.0.0" and "6668" for a missing or null `ip` and
// `port`; the reply is read and discarded.
void kel_req_cmd_gui1(const Value& kwargs, const List& args = {});

// Sends `cmds` to the GUI command node (gui.ip, gui.port), then to the storage
// node (storage.ip, storage.port) and returns a new map: the GUI node's reply
// entries, then the storage node's, the storage node's winning equal keys.
// `ip` and `port` given are ignored. Both addresses are checked before anything
// is sent; the storage node is not asked when the GUI node's request fails or
// its reply is no map.
Value kel_req_cmd_gui(const Value& kwargs = Map{}, const List& args = {});

// Asks the storage node for the file list of the current scan:
// {"type": "get_current_filelist"}; returns its reply.
Value kel_get_current_filelist(const Value& kwargs = Map{}, const List& args = {});

namespace panelctl {

// The named arguments a wrapper passes on: {ip, port, cmds}, a missing or null
// host or port replaced by its default; any other value (an empty text
// included) is kept as given.
Value with_default_address(const Value& kwargs, std::string_view default_ip, std::string_view default_port);

}  // namespace panelctl
}  // namespace kel
