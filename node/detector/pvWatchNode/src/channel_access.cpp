#include "kel/pvwatch/channel_access.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ca_library.hpp"
#include "kel/logging.hpp"
#include "update_value.hpp"

namespace kel::pvwatch {

// What the library's callbacks reach through their user pointer. A callback
// enters only while the gate is open and is counted while it runs; `close`
// shuts the gate and waits for the count to drop to zero.
struct Monitor::Gate {
    std::string pvname;
    UpdateCallback callback;
    ConnectionCallback on_connection;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;
    ca::chid channel = nullptr;
    ca::evid subscription = nullptr;
    bool subscribe = true;  // false: the channel only connects

    bool enter() {
        std::lock_guard lock(mutex);
        if (closed) return false;
        ++running;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex);
        if (--running == 0) idle.notify_all();
    }
};

namespace {

// A gate whose channel the library would not clear stays allocated for the
// life of the process (also through its exit, while the library's threads
// still run): the library may still hold its address, and a late call then
// finds it closed.
void keep_for_the_process(std::shared_ptr<Monitor::Gate> gate) {
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<Monitor::Gate>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(gate));
}

void on_event(ca::event_handler_args args) {
    auto* gate = static_cast<Monitor::Gate*>(args.usr);
    if (!gate->enter()) return;
    try {
        if (!ca::succeeded(args.status) || !args.dbr)
            throw std::runtime_error(std::string("update refused by the library: ") +
                                     ca::library().ca_message(args.status));
        const ca::Library& lib = ca::library();
        PvUpdate update = update_of(lib.ca_name(args.chan), args.type - ca::DBR_TIME_OFFSET,
                                    static_cast<std::size_t>(args.count), lib.ca_element_count(args.chan) > 1, args.dbr);
        gate->callback(update);
    } catch (const std::exception& e) {
        logging::getLogger().error("monitor of " + gate->pvname + ": " + e.what());
    }
    gate->leave();
}

void on_connection_change(ca::connection_handler_args args) {
    const ca::Library& lib = ca::library();
    auto* gate = static_cast<Monitor::Gate*>(lib.ca_puser(args.chan));
    const bool up = args.op == ca::CA_OP_CONN_UP;
    if ((!up && args.op != ca::CA_OP_CONN_DOWN) || !gate->enter()) return;
    try {
        if (up && gate->subscribe && !gate->subscription) {
            long field = lib.ca_field_type(args.chan);
            // Count 0: each update holds as many elements as the server's value
            // has then, not the channel's maximum padded with the server's filler.
            ca::evid subscription = nullptr;
            int status = lib.ca_create_subscription(ca::DBR_TIME_OFFSET + field, 0, args.chan,
                                                    ca::DBE_VALUE | ca::DBE_ALARM, on_event, gate, &subscription);
            if (ca::succeeded(status)) {
                std::lock_guard lock(gate->mutex);
                gate->subscription = subscription;
            } else {
                logging::getLogger().error("monitor of " + gate->pvname + ": subscription refused: " +
                                           lib.ca_message(status));
            }
            lib.ca_flush_io();
        }
        if (gate->on_connection) gate->on_connection(up);
    } catch (const std::exception& e) {
        logging::getLogger().error("monitor of " + gate->pvname + ": " + e.what());
    }
    gate->leave();
}

}  // namespace

void ensure_channel_access() { ca::library(); }

Monitor::Monitor(const std::string& pvname, UpdateCallback callback, ConnectionCallback on_connection) {
    open(pvname, std::move(callback), std::move(on_connection), true);
}

Monitor::Monitor(ChannelOnly, const std::string& pvname) { open(pvname, {}, {}, false); }

void Monitor::open(const std::string& pvname, UpdateCallback callback, ConnectionCallback on_connection,
                   bool subscribe) {
    const ca::Library& lib = ca::library();
    gate_ = std::make_shared<Gate>();
    gate_->pvname = pvname;
    gate_->callback = std::move(callback);
    gate_->on_connection = std::move(on_connection);
    gate_->subscribe = subscribe;
    // The connection may come before the call returns: the gate is ready, and
    // the connection callback takes the channel from its arguments.
    ca::chid channel = nullptr;
    int status = lib.ca_create_channel(pvname.c_str(), on_connection_change, gate_.get(), ca::CA_PRIORITY_DEFAULT, &channel);
    std::lock_guard lock(gate_->mutex);
    if (!ca::succeeded(status)) {
        gate_->closed = true;
        throw std::runtime_error("channel '" + pvname + "' refused: " + lib.ca_message(status));
    }
    gate_->channel = channel;
    lib.ca_flush_io();
}

Monitor::~Monitor() {
    try {
        close();
    } catch (const std::exception& e) {
        logging::getLogger().error("closing the monitor of " + gate_->pvname + ": " + e.what());
    }
}

void Monitor::close() {
    if (!gate_) return;
    ca::evid subscription = nullptr;
    ca::chid channel = nullptr;
    {
        std::unique_lock lock(gate_->mutex);
        if (gate_->closed && !gate_->channel) return;
        gate_->closed = true;
        gate_->idle.wait(lock, [this] { return gate_->running == 0; });
        subscription = std::exchange(gate_->subscription, nullptr);
        channel = std::exchange(gate_->channel, nullptr);
    }
    const ca::Library& lib = ca::library();
    if (subscription) lib.ca_clear_subscription(subscription);
    // The library runs the callbacks of a preemptive context under its
    // callback lock, which the clear takes: once it has cleared the channel
    // (its subscription with it), no callback of it runs or is under way, and
    // nothing of the library holds the gate's address. The gate then goes
    // with the monitor; one whose channel the library refused to clear is
    // kept.
    const int cleared = channel ? lib.ca_clear_channel(channel) : 1;
    lib.ca_flush_io();
    if (!ca::succeeded(cleared)) {
        keep_for_the_process(gate_);
        logging::getLogger().error("monitor of " + gate_->pvname + ": channel not cleared: " + lib.ca_message(cleared) +
                                   "; its callbacks find the monitor closed");
    }
}

}  // namespace kel::pvwatch
