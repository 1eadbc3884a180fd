#pragma once
// A buffer node under test: spoolNode as a child process with HOME in a
// temporary folder whose settings point at a redis-server of its own, a
// DEALER sending to it, ROUTER sinks standing for its outputs, and a plain
// Redis connection for checking what was stored.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/redis.hpp"
#include "kel_test/tempdir.hpp"

namespace buffer_test {

using namespace std::chrono_literals;

// The port that the test process's own settings (buffer.spoolNode) name.
int configured_node_port();

// A bound ROUTER on a free loopback port, standing for one output of the node.
class Sink {
public:
    Sink();
    int port;
    kel::Worker router;
    // The payload frame of the next message; nothing after `timeout`.
    std::optional<kel::Buffer> frame(std::chrono::milliseconds timeout = 20s);
    // The next `n` payloads decoded; fewer when they do not come in time.
    std::vector<kel::Value> records(std::size_t n, std::chrono::milliseconds timeout = 20s);
    // The output address text for -o.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

class SpoolRig {
public:
    // `settings_extra` is appended inside the buffer section.
    explicit SpoolRig(std::string settings_extra = "", int db = 0);
    // The node started next reaches Redis at `port` (a relay in front of the rig's server, say).
    void redis_at(int port);

    // Starts the node; `port` 0 picks a free one.
    void start(const std::vector<std::string>& outputs = {}, std::vector<std::string> extra = {"--log-level", "INFO"},
               int port = 0);
    // Sends one record (encoded) or one raw frame from the rig's DEALER.
    void send(const kel::Value& record);
    void send_frame(const std::string& frame);
    // Asks for a replay at the node's own address.
    void replay(const kel::Value& scan_id, const kel::Value& dir, const kel::Value& filename);
    // Waits until standard error holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
    std::string err() const { return node ? node->err() : ""; }
    bool alive() { return node && !node->wait(0ms).has_value(); }

    kel_test::RedisServer redis;
    kel_test::TempDir home;
    std::map<std::string, std::string> env;  // besides HOME, for the node started next
    int port = 0;
    std::unique_ptr<kel_test::ChildProcess> node;
    std::unique_ptr<kel::Worker> dealer;
    kel_test::RedisProbe probe;  // on the node's database

private:
    void write_settings(int redis_port);
    std::string settings_extra_;
    int db_;
};

// Scan messages: {type, scan_id, scan_type, n}.
kel::Value message(const char* type, const std::string& scan_id, int n = 0, const char* scan_type = "step");

}  // namespace buffer_test
