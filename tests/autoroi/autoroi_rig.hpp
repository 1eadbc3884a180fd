#pragma once
// Pieces shared by the auto-ROI tests: a HOME with the detector settings, the
// SWMR writer simulator as a process, ROUTER sinks standing for the node's
// outputs (answering stops as the acknowledging mergers do, or not at all),
// and summaries of what reached them.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/worker.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/slow_router.hpp"
#include "kel_test/tempdir.hpp"

namespace autoroi_test {

using namespace std::chrono_literals;
using kel::Value;

// One followed file: its message key, dataset, frame shape and dtype.
struct Detector {
    std::string docname, dataset, shape, dtype;
    std::vector<std::size_t> dims;
};
Detector one_detector();
// Two files whose frames differ in shape and type.
std::vector<Detector> two_detectors();

// A HOME folder holding .kel/kel_settings.yaml with a detector section.
class Home {
public:
    Home();
    // Writes the settings: detector.scan.count, files (docname, datasetname),
    // junk_frame_check (the YAML text given; no key when empty), and `extra`
    // lines appended at the end.
    void write(const std::vector<Detector>& files, const std::string& junk = "", const std::string& extra = "") const;
    std::string path() const { return dir_.str(); }
    std::map<std::string, std::string> env() const { return {{"HOME", dir_.str()}}; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    // The file of one detector in the current scan: every write() starts a
    // scan of new files ("<home>/<docname>_<n>.h5").
    std::string data_file(const Detector& d) const;
    // The file paths of the detectors in the current scan.
    Value paths(const std::vector<Detector>& files) const;

private:
    kel_test::TempDir dir_;
    mutable int scan_ = 0;
};

// Starts the writer on the detectors' files, `count` frames each; waits for its ready line.
std::unique_ptr<kel_test::ChildProcess> start_writer(const Home& home, const std::vector<Detector>& files, int count,
                                                     std::vector<std::string> extra = {});
// The same writer, waiting to make its files until let_go(): a node takes no
// file changed before it received the sweep, so the files come after it.
std::unique_ptr<kel_test::ChildProcess> held_writer(const Home& home, const std::vector<Detector>& files, int count,
                                                    std::vector<std::string> extra = {});
// Lets a held writer make its files; waits for its ready line.
void let_go(kel_test::ChildProcess& writer);

struct Received {
    kel::Bytes identity;
    Value record;
};

// A bound ROUTER on a free loopback port standing for one output.
class Sink {
public:
    Sink();
    int port() const { return port_; }
    std::optional<Received> next(std::chrono::milliseconds timeout = 20s);
    // Records up to and including the stop; answers the stop with the encoded
    // "stream end ack" when `ack`. Fails the test on a time-out.
    std::vector<Value> until_stop(bool ack = true, std::chrono::milliseconds timeout = 20s);
    void ack(const kel::Bytes& identity);
    // Answers the last stop received with the encoded text.
    void reply(const std::string& text);

private:
    int port_;
    kel::Bytes stop_identity_;

public:
    kel::Worker router;
};

// An output that reads 25 messages a second (kel_test::SlowRouter) through a
// small kernel buffer (what it holds unread is read within a second or two),
// acknowledging every stop as the acknowledging mergers do. With
// `stop_after` it stops reading after that many messages, for good.
class SlowSink {
public:
    explicit SlowSink(int stop_after = -1);
    int port() const { return router_.port(); }
    // "<scan_id> <summary>" per message received, in order.
    std::vector<std::string> seen() const;
    // Waits until `n` messages came, or `text` was seen; false after `timeout`.
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 60s) const;
    bool wait_seen(const std::string& text, std::chrono::milliseconds timeout = 60s) const;

private:
    void take(zmq::socket_t& socket, zmq::message_t& identity, zmq::message_t& payload);

    int stop_after_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> seen_;
    kel_test::SlowRouter router_;  // last: its thread stops first
};

// "start", "collect 3" (its batch_id), "stop" per record.
std::string summary(const Value& record);
std::vector<std::string> summaries(const std::vector<Value>& records);
// The frame that the writer wrote as frame `i` of detector `k`.
kel::NdArray written(const std::vector<Detector>& files, std::size_t k, std::size_t i);
bool is_zero(const kel::NdArray& a);

}  // namespace autoroi_test
