#pragma once
// A Channel Access server for a test: ca_ioc_sim as a child process on
// loopback, the environment that points a client at it (and nowhere else),
// updates posted through its standard input, and its request log.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kel_test/child_process.hpp"

namespace kel_test {

class CaIoc {
public:
    // `pvs`: {name, type, value} triples (type double, long, string, array, or
    // a waveform array[N], long[N] or char[N]; see ca_ioc_sim). With
    // `flow_control` the server holds back a client's updates while the
    // client asks for that, as an IOC does (ca_ioc_sim --flow-control).
    explicit CaIoc(const std::vector<std::vector<std::string>>& pvs, bool flow_control = false);

    // EPICS_CA_AUTO_ADDR_LIST=NO, EPICS_CA_ADDR_LIST=127.0.0.1:<udp> and a free
    // EPICS_CA_REPEATER_PORT.
    const std::map<std::string, std::string>& client_env() const { return env_; }
    // Sets client_env() in this process (before its first Channel Access call).
    void export_env() const;
    // Posts an update and waits until the server has sent it out ("FROM..TO"
    // for a number variable: every whole number from FROM to TO).
    void post(const std::string& name, const std::string& value);
    // Ends the server (its clients see their connections close) and waits for its end.
    void stop();
    // Starts a server again on the same UDP port (where the clients search),
    // serving `pvs`.
    void restart(const std::vector<std::vector<std::string>>& pvs);
    // Waits until the request log holds `text` at least `times` times.
    bool wait_for(const std::string& text, int times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string log() const { return process_->out(); }
    // The subscription updates the server has sent so far (first values
    // included), as it last logged them.
    long sent() const;

private:
    void start(const std::vector<std::vector<std::string>>& pvs, const std::string& udp_port);

    std::unique_ptr<ChildProcess> process_;
    std::string udp_;
    std::map<std::string, std::string> env_;
    bool flow_control_ = false;
    int posted_ = 0;
};

// How many times `text` occurs in `in`.
int occurrences(const std::string& in, const std::string& text);

}  // namespace kel_test
