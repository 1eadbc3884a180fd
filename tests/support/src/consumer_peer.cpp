/*
 * Starts a consumer_peer child process on a loopback port, passing only the options that are set
 * as command-line flags, and reads back what it printed. The constructor blocks for up to 60 s
 * until the child prints its ready line, and otherwise throws with the child's stderr. records
 * parses stdout incrementally under a mutex and keeps the results across calls; taken and
 * wait_taken build on it. pause, resume and kill act on the child, and the destructor resumes it
 * unless kill saw it end.
 */
#include "kel_test/consumer_peer.hpp"

#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "kel/json.hpp"
#include "kel_test/ports.hpp"

namespace kel_test {

using namespace std::chrono_literals;

// A port of 0 means one is picked with free_port.
ConsumerPeer::ConsumerPeer(Options options, int port) : port_(port ? port : free_port()) {
    std::vector<std::string> args{"-p", std::to_string(port_)};
    auto add = [&args](const char* name, long long value) {
        args.push_back(name);
        args.push_back(std::to_string(value));
    };
    if (options.hwm > 0) add("--rcvhwm", options.hwm);
    if (options.rcvbuf > 0) add("--rcvbuf", options.rcvbuf);
    if (options.pace.count() > 0) add("--pace-ms", options.pace.count());
    // --stall-ms is passed only together with --stall-after, so a negative stall_after leaves both
    // out.
    if (options.stall_after >= 0) {
        add("--stall-after", options.stall_after);
        add("--stall-ms", options.stall.count());
    }
    if (options.stop_after >= 0) add("--stop-after", options.stop_after);
    if (options.ack) args.push_back("--ack");
    process_ = std::make_unique<ChildProcess>(bin("consumer_peer"), args);
    if (!process_->wait_for_output("consumer_peer ready", 60s)) {
        throw std::runtime_error("consumer_peer on port " + std::to_string(port_) +
                                 " did not start: " + process_->err());
    }
}

ConsumerPeer::~ConsumerPeer() {
    if (!ended_) resume();
}

bool ConsumerPeer::wait_stopped(std::chrono::milliseconds timeout) const { return process_->wait_stopped(timeout); }

void ConsumerPeer::pause() { process_->pause(); }
void ConsumerPeer::resume() { process_->resume(); }

void ConsumerPeer::kill() {
    ::kill(pid(), SIGKILL);
    // ended_ becomes true only when wait reports within 30 s that the child ended; otherwise the
    // destructor still calls resume.
    ended_ = process_->wait(30s).has_value();
}

void ConsumerPeer::settle() { std::this_thread::sleep_for(20ms); }

std::vector<kel::Value> ConsumerPeer::records() const {
    const std::string out = process_->out();
    std::lock_guard lock(mutex_);
    // Whole lines only: the last one may still be being written.
    for (std::size_t end; (end = out.find('\n', parsed_to_)) != std::string::npos; parsed_to_ = end + 1) {
        const std::string_view line(out.data() + parsed_to_, end - parsed_to_);
        if (line.rfind("got ", 0) == 0) {
            records_.push_back(kel::loads_json(line.substr(4)));
        } else if (line.rfind("undecodable: ", 0) == 0) {
            records_.emplace_back(std::string(line));
        }
    }
    return records_;
}

std::vector<ConsumerPeer::Taken> ConsumerPeer::taken() const {
    std::vector<Taken> all;
    for (const kel::Value& r : records()) {
        Taken t;
        if (r.is_map()) {
            t.scan = kel::repr(r.get("scan_id"));
            const kel::Value n = r.get("n");
            if (n.is_int()) t.n = static_cast<long>(n.as_int());
            const kel::Value type = r.get("type");
            t.type = type.is_text() ? type.as_text() : "?";
        }
        all.push_back(t);
    }
    return all;
}

bool ConsumerPeer::wait_taken(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([count](const std::vector<kel::Value>& r) { return r.size() >= count; }, timeout);
}

}  // namespace kel_test
