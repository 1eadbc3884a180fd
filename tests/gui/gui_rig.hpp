#pragma once
// Pieces of the GUI node tests: a HOME whose settings file is written before
// the host loads a library, panel_host as a process, and DEALER peers with
// contexts of their own.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/value.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace kel {
// Values in test failures as their text form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace kel

namespace gui_test {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

// build/lib/lib<name>.so
std::string library(const std::string& name);

class Home {
public:
    Home();
    // gui and detector sections (detector.scan.count = `count`), then `extra` YAML lines.
    void write(const std::string& extra = "", int count = 3) const;
    std::map<std::string, std::string> env() const { return {{"HOME", dir_.str()}}; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const int gui_port, detector_port;

private:
    kel_test::TempDir dir_;
};

// panel_host with HOME at `home`; waits for its ready line.
class Host {
public:
    // `env` is set over the home's environment.
    Host(const Home& home, const std::string& lib, std::vector<std::string> args = {},
         const std::map<std::string, std::string>& env = {});
    // What the host printed for each call: JSON lines, "null" and "error: ..." lines.
    std::vector<std::string> results() const;
    // Waits until `n` results were printed; fails the test after a time-out.
    std::vector<std::string> wait_results(std::size_t n, std::chrono::milliseconds timeout = 60s) const;
    // Every line starting with `prefix`.
    std::vector<std::string> lines_starting(const std::string& prefix) const;
    kel_test::ChildProcess proc;
};

// The result line as a value (a JSON line) or the line itself as a text.
Value parsed(const std::string& line);

// The permission bits of the file at `path` (a test failure when it has none).
unsigned mode_of(const std::string& path);

// A DEALER connected to 127.0.0.1:port on a context of its own.
class Peer {
public:
    explicit Peer(int port);
    void send(const Value& record);
    // A message of these raw frames.
    void send_frames(const std::vector<std::string>& frames);
    // The next reply frame, or nothing after `timeout`.
    std::optional<std::string> reply(std::chrono::milliseconds timeout = 60s);

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// `message` with `scan_id` set to `scan`.
Value of_scan(Value message, int scan);

// A message from the first sender or from a second one (a sender that gave
// the receiver up and made its socket anew), and whether the host's call
// gives a record for it (null otherwise).
struct PeerStep {
    int peer;
    Value message;
    bool kept = true;
};
// Sends the steps from two peers at `port`, each handled by `host` before
// the next is sent (so the order across the two connections is the test's),
// and checks each result; then returns the first `counts[p]` replies of
// each peer p ("(none)" for one that did not come).
std::vector<std::vector<std::string>> send_from_two_peers(const Host& host, int port,
                                                          const std::vector<PeerStep>& steps,
                                                          const std::vector<std::size_t>& counts);
// Sends a message that is no scan record from each of `peers` peers at
// `port`, one after the other, each over a connection of its own and
// handled by `host` (which has printed `results` results before) before the
// next comes; false when a result did not come.
bool send_from_other_peers(const Host& host, int port, int peers, std::size_t results);

}  // namespace gui_test
