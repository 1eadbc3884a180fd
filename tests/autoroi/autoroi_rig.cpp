/*
 * Test helpers around the autoroi tool: detector descriptions, a home directory whose settings
 * file names one data file per detector and per scan, launching of the swmr_writer child process,
 * and two ROUTER-side receivers of the tool's output. Home::write bumps the scan number that
 * data_file and paths use, so it must run before the writer is launched or the paths are taken, or
 * the names will not match. Sink reads messages on the test's thread. SlowSink's take runs as a
 * callback and shares its record list with waiting threads under a mutex and condition variable.
 */
#include "autoroi_rig.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "kel/codec.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/swmr_pattern.hpp"

namespace autoroi_test {

Detector one_detector() { return {"eiger", "/entry/data/data", "4x6", "<u2", {4, 6}}; }

std::vector<Detector> two_detectors() {
    return {{"eiger", "/entry/data/data", "4x6", "<u2", {4, 6}}, {"pilatus", "/entry/img", "3x2", "<i4", {3, 2}}};
}

// The .kel folder holds the settings file that write puts there.
Home::Home() { std::filesystem::create_directories(dir_ / ".kel"); }

std::string Home::data_file(const Detector& d) const { return file(d.docname + "_" + std::to_string(scan_) + ".h5"); }

// Each call moves to the next scan number, so the data files of earlier scans keep their names.
// junk_frame_check is written only when junk is non-empty; extra is appended verbatim after the
// files list and must carry its own indentation.
void Home::write(const std::vector<Detector>& files, const std::string& junk, const std::string& extra) const {
    ++scan_;
    std::string yaml = "detector:\n  ip: 127.0.0.1\n  port: 1\n  scan:\n    count: 10\n";
    if (!junk.empty()) yaml += "    junk_frame_check: " + junk + "\n";
    yaml += "    files:\n";
    for (const Detector& d : files) yaml += "      - docname: " + d.docname + "\n        datasetname: " + d.dataset + "\n";
    yaml += extra;
    kel_test::write_file(dir_ / ".kel" / "kel_settings.yaml", yaml);
}

Value Home::paths(const std::vector<Detector>& files) const {
    kel::List out;
    for (const Detector& d : files) out.push_back(data_file(d));
    return out;
}

namespace {

std::unique_ptr<kel_test::ChildProcess> launch_writer(const Home& home, const std::vector<Detector>& files, int count,
                                                      std::vector<std::string> extra) {
    std::vector<std::string> args{"-f"};
    // One "-f" entry per detector, as path:dataset:shape:dtype; for one_detector at scan 1 that is
    // eiger_1.h5 in the home folder, then :/entry/data/data:4x6:<u2.
    for (const Detector& d : files) args.push_back(home.data_file(d) + ":" + d.dataset + ":" + d.shape + ":" + d.dtype);
    args.insert(args.end(), {"-c", std::to_string(count)});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<kel_test::ChildProcess>(kel_test::bin("swmr_writer"), args);
}

}  // namespace

std::unique_ptr<kel_test::ChildProcess> start_writer(const Home& home, const std::vector<Detector>& files, int count,
                                                     std::vector<std::string> extra) {
    auto w = launch_writer(home, files, count, std::move(extra));
    EXPECT_TRUE(w->wait_for_output("swmr_writer ready", 20s)) << w->err();
    return w;
}

std::unique_ptr<kel_test::ChildProcess> held_writer(const Home& home, const std::vector<Detector>& files, int count,
                                                    std::vector<std::string> extra) {
    // The writer then waits for SIGUSR1 before creating its files; let_go sends that signal and
    // waits for the ready line.
    extra.push_back("--create-on-signal");
    auto w = launch_writer(home, files, count, std::move(extra));
    EXPECT_TRUE(w->wait_for_output("swmr_writer waiting to create", 20s)) << w->err();
    return w;
}

void let_go(kel_test::ChildProcess& writer) {
    ::kill(writer.pid(), SIGUSR1);
    EXPECT_TRUE(writer.wait_for_output("swmr_writer ready", 20s)) << writer.err();
}

Sink::Sink() : port_(kel_test::free_port()), router(kel::ROUTER, "127.0.0.1", port_, false) {}

std::optional<Received> Sink::next(std::chrono::milliseconds timeout) {
    if (!router.poll_in(timeout.count())) return std::nullopt;
    auto frames = router.recv_multipart();
    // Only identity plus one payload is expected; any other frame count fails the test and reads
    // as nothing received.
    if (frames.size() != 2) {
        ADD_FAILURE() << "an output got a message of " << frames.size() << " frames";
        return std::nullopt;
    }
    return Received{frames[0], kel::decode(frames[1].buf)};
}

// Keeps every record up to and including the first detector_scan_stop, and remembers that stop's
// identity so reply can answer it later. A time-out fails the test and returns what arrived so
// far.
std::vector<Value> Sink::until_stop(bool ack, std::chrono::milliseconds timeout) {
    std::vector<Value> out;
    for (;;) {
        auto r = next(timeout);
        if (!r) {
            ADD_FAILURE() << "no stop within the time-out; got " << ::testing::PrintToString(summaries(out));
            return out;
        }
        out.push_back(r->record);
        if (r->record.get("type") == Value("detector_scan_stop")) {
            stop_identity_ = r->identity;
            if (ack) this->ack(r->identity);
            return out;
        }
    }
}

void Sink::ack(const kel::Bytes& identity) {
    router.send(identity, ZMQ_SNDMORE);
    router.send(kel::encode_string(Value("stream end ack")));
}

// Answers the peer of the last stop seen by until_stop, so it needs until_stop to have returned a
// stop first.
void Sink::reply(const std::string& text) {
    router.send(stop_identity_, ZMQ_SNDMORE);
    router.send(kel::encode_string(Value(text)));
}

SlowSink::SlowSink(int stop_after)
    : stop_after_(stop_after), router_(
                                   40ms, [this](zmq::socket_t& s, zmq::message_t& i, zmq::message_t& p) { take(s, i, p); },
                                   64 * 1024) {}

void SlowSink::take(zmq::socket_t& socket, zmq::message_t& identity, zmq::message_t& payload) {
    Value record = kel::decode(kel::adopt_message(std::move(payload)));
    // The stop is acknowledged before it is recorded, so a waiter that sees "stop" knows the ack
    // was already sent.
    if (record.get("type") == Value("detector_scan_stop")) {
        socket.send(identity, zmq::send_flags::sndmore);
        kel::send_encoded(socket, Value("stream end ack"));
    }
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(kel::repr(record.get("scan_id")) + " " + summary(record));
        // After stop_after_ records the router is paused; a negative stop_after_ never pauses.
        if (stop_after_ >= 0 && seen_.size() >= static_cast<std::size_t>(stop_after_)) router_.pause();
    }
    // Waiters are woken after the lock is released so they can take it at once.
    changed_.notify_all();
}

std::vector<std::string> SlowSink::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool SlowSink::wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

bool SlowSink::wait_seen(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::find(seen_.begin(), seen_.end(), text) != seen_.end(); });
}

std::string summary(const Value& record) {
    const Value& type = record.get("type");
    if (type == Value("detector_scan_start")) return "start";
    if (type == Value("detector_scan_stop")) return "stop";
    // Collects are told apart by batch_id, as "collect " followed by the repr of that value.
    if (type == Value("detector_scan_collect")) return "collect " + kel::repr(record.get("batch_id"));
    return kel::repr(type);
}

std::vector<std::string> summaries(const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const Value& r : records) out.push_back(summary(r));
    return out;
}

// The expected frame i of file k, built by swmr_frame from that file's dtype and dims.
kel::NdArray written(const std::vector<Detector>& files, std::size_t k, std::size_t i) {
    return kel_test::swmr_frame(static_cast<int>(k), i, files[k].dtype, files[k].dims);
}

bool is_zero(const kel::NdArray& a) {
    // True when every byte is zero, and also for an empty buffer.
    auto v = a.buffer().view();
    return std::all_of(v.begin(), v.end(), [](char c) { return c == 0; });
}

}  // namespace autoroi_test
