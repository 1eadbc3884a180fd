#pragma once
// Pieces of the fluorescence tests: a HOME with the gui and detector
// settings, the SWMR writer as a process, a ROUTER stub at the gui address
// answering stops with a chosen text (or never), the node program as a
// process and DEALER requesters.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/worker.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace fx_test {

using namespace std::chrono_literals;
using kel::Value;

// The two followed files: "<u4" frames of `shape1` (2x3 unless a test says
// otherwise) and "<i4" frames of 4.
kel::NdArray written(int file, std::size_t frame, const std::vector<std::size_t>& shape1 = {2, 3});

struct Settings {
    int batch = 10;
    std::string dtype1 = "<u4";
    int stop_reply_timeout_ms = 30000;
    std::string extra;  // YAML lines appended at the end (top-level sections)
    std::vector<std::size_t> shape1 = {2, 3};
};

class Home {
public:
    Home();
    void write(const Settings& s = {}) const;
    std::map<std::string, std::string> env() const { return {{"HOME", dir_.str()}, {"KEL_EXIT_FLUSH_MS", "5000"}}; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    // The next scan's two file paths ("<home>/a<n>.h5", "<home>/b<n>.h5").
    std::pair<std::string, std::string> next_files() const;
    const int gui_port, node_port;

private:
    kel_test::TempDir dir_;
    mutable int scan_ = 0;
};

// The writer on the two files, `count` frames each, waiting to make them
// (sweep() lets it go: a file older than its sweep is not the sweep's).
std::unique_ptr<kel_test::ChildProcess> start_writer(const std::pair<std::string, std::string>& files, int count,
                                                     std::vector<std::string> extra = {},
                                                     const std::vector<std::size_t>& shape1 = {2, 3});

struct Received {
    kel::Bytes identity;
    Value record;
};

// The GUI command node's stand-in: a ROUTER bound at the gui address.
class GuiStub {
public:
    // `rcvhwm`: the receive queue bound (0: ZeroMQ's default).
    explicit GuiStub(int port, int rcvhwm = 0);
    std::optional<Received> next(std::chrono::milliseconds timeout = 30s);
    // Records up to and including the stop, taking one per `pace`; answers
    // the stop with `reply` (nothing when absent). Fails the test on a time-out.
    std::vector<Value> scan(const std::optional<std::string>& reply = "detector_scan_stop_ok",
                            std::chrono::milliseconds pace = 0ms);
    // Answers the last stop received.
    void answer_stop(const std::string& text = "detector_scan_stop_ok");
    kel::Worker router;

private:
    kel::Bytes stop_identity_;
};

// The sensorNode_fx program with HOME at `home`.
std::unique_ptr<kel_test::ChildProcess> start_node(const Home& home, std::map<std::string, std::string> env = {});

std::unique_ptr<kel::Worker> requester(const Home& home);
std::optional<std::string> reply(kel::Worker& w, std::chrono::milliseconds timeout = 30s);
Value sweep(const std::pair<std::string, std::string>& files, Value frame_count, Value scan_id = nullptr);
// Sends the sweep from `req` and waits until `node` has received it; then
// lets `writer` (when given) make its files and waits for its ready line.
void sweep(kel::Worker& req, const Value& sweep_record, const kel_test::ChildProcess& node,
           kel_test::ChildProcess* writer);
Value command(const std::string& type);

// "start", "collect <index> <frames>", "stop" per record.
std::string summary(const Value& record);
std::vector<std::string> summaries(const std::vector<Value>& records);
// Checks the frames of every collect against the writer's, the first being
// the writer's frame `first`; false on a mismatch.
bool frames_as_written(const std::vector<Value>& records, std::size_t first = 0);

}  // namespace fx_test
