#pragma once
// The Channel Access binding: monitors on process variables through the
// EPICS Channel Access client library (libca), loaded with dlopen by
// ensure_channel_access or the first monitor that opens (the node program
// loads it at start). The library's file is the setting KEL_CA_LIBRARY
// (environment), by default Debian's "libca.so.4.13.5".
//
// One preemptive client context per process, made with the library. A
// monitor is a channel that subscribes to value and alarm changes as soon as
// it connects (in the channel's native type, with time stamps, and for
// arrays the elements the value holds at each update: count 0, which servers
// of protocol 4.13 and later answer with the current length). Every delivered update calls the monitor's callback on the
// client library's own thread, and so does every change of the channel's
// connection (the library renews the subscription itself after a reconnect).
// Callbacks must return at once: they never wait on a socket. `close` waits for a callback that is running
// and no callback of the monitor runs after it returns; never call it from
// inside the monitor's own callback. A monitor keeps nothing once it is
// closed and destroyed: one per scan costs no memory over a process's life.
#include <functional>
#include <memory>
#include <string>

#include "kel/value.hpp"

namespace kel::pvwatch {

// One update of a monitored process variable.
struct PvUpdate {
    std::string pvname;      // the channel's name
    Value value;             // a number or text (UTF-8); an NdArray (or a list of texts) for array channels
    std::string char_value;  // the value as text
};

using UpdateCallback = std::function<void(const PvUpdate&)>;
// Called with true when the channel connects (or reconnects), false when it
// disconnects.
using ConnectionCallback = std::function<void(bool connected)>;

// The client library could not be loaded or set up.
struct ChannelAccessUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Monitor {
public:
    // Opens a monitor on `pvname`; returns at once (the channel connects and
    // subscribes later, on the library's thread). Throws
    // ChannelAccessUnavailable without the library, std::runtime_error when
    // the library refuses the channel.
    Monitor(const std::string& pvname, UpdateCallback callback, ConnectionCallback on_connection = {});
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Cancels the subscription and clears the channel; waits for a running
    // callback first. Idempotent.
    void close();

    struct Gate;

private:
    friend class Connection;
    struct ChannelOnly {};
    // A channel that connects and subscribes to nothing.
    Monitor(ChannelOnly, const std::string& pvname);
    void open(const std::string& pvname, UpdateCallback callback, ConnectionCallback on_connection, bool subscribe);

    std::shared_ptr<Gate> gate_;
};

// A channel that only connects: no subscription, no callback. The client
// library ends its connection to a server once the last channel there is
// cleared, and a channel asked for while that end is under way may wait
// seconds for its own; while a Connection to a variable is open, monitors of
// it opened and closed one after the other find their server's connection
// open. Throws as Monitor does.
class Connection {
public:
    explicit Connection(const std::string& pvname) : channel_(Monitor::ChannelOnly{}, pvname) {}

private:
    Monitor channel_;
};

// Loads the client library and makes the process's context, once; throws
// ChannelAccessUnavailable with the reason when that fails (also on later calls).
void ensure_channel_access();

}  // namespace kel::pvwatch
