/*
 * Implements the rig that drives spoolNode in tests. A Sink binds a ROUTER on a free loopback port
 * and reads payload frames from it. SpoolRig writes the node's settings file under its temporary
 * HOME, launches the node as a child process and connects a DEALER to it. The settings file is
 * rewritten by redis_at, so redis_at only affects a node started after it. start sets port and the
 * DEALER, so it must run before send, send_frame or replay.
 */
#include "spool_rig.hpp"

#include <thread>

#include "kel/buffer/replay_request.hpp"
#include "kel_test/ports.hpp"

namespace buffer_test {

using kel::Map;
using kel::Value;

Sink::Sink() : port(kel_test::free_port()), router(kel::ROUTER, "127.0.0.1", port, false) {}

std::optional<kel::Buffer> Sink::frame(std::chrono::milliseconds timeout) {
    if (!router.poll_in(timeout.count())) return std::nullopt;
    // A ROUTER delivers the sender's identity frame ahead of the payload, so the payload is taken
    // as the last frame.
    std::vector<kel::Bytes> frames = router.recv_multipart();
    return frames.back().buf;
}

std::vector<Value> Sink::records(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<Value> out;
    // Stops at the first timeout, so the result may hold fewer than n records. Each frame may wait
    // the full timeout, so the whole call can last up to n times it.
    while (out.size() < n) {
        auto f = frame(timeout);
        if (!f) break;
        out.push_back(kel::decode(*f));
    }
    return out;
}

SpoolRig::SpoolRig(std::string settings_extra, int db)
    : probe(redis.port(), db), settings_extra_(std::move(settings_extra)), db_(db) {
    write_settings(redis.port());
}

void SpoolRig::redis_at(int redis_port) { write_settings(redis_port); }

void SpoolRig::write_settings(int redis_port) {
    // settings_extra_ follows the db line directly, so its lines need two spaces of indent to stay
    // inside the buffer section.
    kel_test::write_file(home / ".kel" / "kel_settings.yaml",
                         "buffer:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis_port) +
                             "\n  db: " + std::to_string(db_) + "\n" + settings_extra_);
}

void SpoolRig::start(const std::vector<std::string>& outputs, std::vector<std::string> args, int at_port) {
    // An at_port of 0 means a free port is picked.
    port = at_port ? at_port : kel_test::free_port();
    args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port)});
    if (!outputs.empty()) {
        args.push_back("-o");
        args.insert(args.end(), outputs.begin(), outputs.end());
    }
    // Works on a copy, so HOME overrides any HOME in env while env itself stays as the test set
    // it.
    std::map<std::string, std::string> with_home = env;
    with_home["HOME"] = home.str();
    node = std::make_unique<kel_test::ChildProcess>(kel_test::bin("spoolNode"), args, with_home);
    dealer = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", port);
    // A linger of 0 lets the DEALER close without waiting on messages the node never took.
    dealer->setsockopt(ZMQ_LINGER, 0);
}

void SpoolRig::send(const Value& record) { dealer->send_dumps(record); }
void SpoolRig::send_frame(const std::string& frame) { dealer->send(frame); }

void SpoolRig::replay(const Value& scan_id, const Value& dir, const Value& filename) {
    kel::kel_spool_to_file(scan_id, dir, filename, "127.0.0.1", port);
}

bool SpoolRig::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checks before looking at the deadline, so text already on stderr gives true even with a zero
    // timeout.
    while (err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Value message(const char* type, const std::string& scan_id, int n, const char* scan_type) {
    Value m = Map{{"type", type}, {"scan_id", scan_id}};
    // A null scan_type leaves the key out, which gives records without a scan_type.
    if (scan_type) m["scan_type"] = scan_type;
    m["n"] = n;
    return m;
}

}  // namespace buffer_test
