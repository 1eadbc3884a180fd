#pragma once
// PvWatchNode: the EPICS monitor node. A detector_scan_start command on its
// ROUTER endpoint (with integer `frame_count_start` and `frame_count`) opens a
// Channel Access monitor on the node's process variable, forwards the start
// to every output, sends `frame_count_start` placeholder frames, and from then
// on turns every update into one detector_scan_collect until `frame_count`
// real frames have gone; the last is followed at once by the
// detector_scan_stop. Updates arrive on the client library's thread, which
// never waits on a socket or an output: it hands each update to the node's
// bounded queue (UpdateQueue) and returns, so the library keeps up with its
// server (a library that lags asks its server to hold back updates, and the
// server then keeps only the last). The node's update thread prints each
// update and hands its messages to every output's bounded queue (PvOutput);
// one lock keeps the start section and the update section apart.
//
// The channel's connection is reported: one WARNING naming the variable when
// it has not connected within the peer wait (KEL_PEER_WAIT_MS; it is taken
// whenever it appears), an INFO line when it connects, a WARNING when it
// disconnects and an INFO line when it reconnects. The server sends its
// value again when the subscription is renewed after a reconnect: the first
// update after a reconnect that equals the last one delivered is no new
// point (one INFO line).
//
// A command that cannot be handled (does not decode, no `type`, counts that
// are missing, not integers, negative or too large) is logged at ERROR and
// changes nothing: the running monitor and scan go on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/pvwatch/channel_access.hpp"
#include "kel/value.hpp"

namespace kel::pvwatch {

class PvWatchNode;
class PvOutput;
class UpdateQueue;

// The monitor's callback: one call per update of the process variable, on
// the library's thread; hands the update to the node's queue.
class PVCallback {
public:
    explicit PVCallback(PvWatchNode& node) : pvWatchNode(node) {}
    void operator()(const PvUpdate& update) const;
    PvWatchNode& pvWatchNode;
};

// Prints the update line "PV: <pvname>, Value: <value>".
void pv_update_callback(const PvUpdate& update);

class PvWatchNode {
public:
    // Binds the ROUTER at ip:port, sets the process title and connects one
    // paced output per output pair. Throws zmq::error_t on an address that
    // cannot be used.
    PvWatchNode(std::string name, std::string pvName, std::string ip, std::int64_t port,
                const std::optional<std::vector<InputAddress>>& outputs);
    ~PvWatchNode();
    PvWatchNode(const PvWatchNode&) = delete;
    PvWatchNode& operator=(const PvWatchNode&) = delete;

    // The receive loop; returns only when `stop` (when given) is set. It also
    // writes the WARNING of a channel that has not connected within the peer wait.
    void run(const std::atomic<bool>* stop = nullptr);
    // Diagnostic: a monitor on pvName that prints every update, for 10000 seconds.
    void test();

    std::string name;
    std::string ip;
    std::int64_t port;
    std::unique_ptr<Worker> worker;
    std::string pvName;
    std::vector<std::unique_ptr<PvOutput>> outputs;
    std::unique_ptr<PVCallback> pvCallback;
    std::unique_ptr<Monitor> pv;
    // Opened with the first monitor and kept: each scan's monitor finds the
    // server's connection open (see Connection).
    std::unique_ptr<Connection> held;
    Value element_keep;
    std::int64_t frame_count_start = 0;
    std::int64_t frame_count = 0;
    std::int64_t index_stop = 0;
    std::int64_t index = 0;

private:
    friend class PVCallback;
    void handle(const Value& command);
    void start(Value record);
    // The update thread: takes what the library handed over, in order.
    void dispatch();
    void on_update(const PvUpdate& update);
    void on_connection(bool up);
    // Hands one message of the scan at hand to every output (lock_ held).
    void send_all(const Value& record, bool update = false, bool last = false);
    // Messages of scan `scan` still to be handed over (lock_ held).
    std::uint64_t to_come(std::uint64_t scan) const;
    void watch_connection();
    void debug(const Value& record) const;

    std::mutex lock_;  // the start section against the update section
    std::uint64_t scan_ = 0;      // starts so far: the scan at hand
    std::string scan_label_;
    bool stop_sent_ = false;
    // The channel's connection (under lock_).
    std::optional<std::chrono::steady_clock::time_point> opened_;  // until it first connects
    bool connected_ = false, ever_connected_ = false, not_connected_warned_ = false, reconnected_ = false;
    std::optional<Value> last_value_;  // the last update delivered by the monitor
    std::unique_ptr<UpdateQueue> updates_;  // from the library's thread to the update thread
    std::thread dispatcher_;                // the update thread; started last
};

// The command-line entry.
int main(const std::vector<std::string>& argv);

}  // namespace kel::pvwatch
