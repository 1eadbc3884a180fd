/*
 * Builds the fluorescence test rig: a temporary HOME whose .kel/kel_settings.yaml points the node
 * at two free local ports, the SWMR writer and node programs as child processes, a ROUTER stub at
 * the GUI port, and checks on what that stub received. A test calls Home::write before starting
 * the node, then next_files, start_writer, start_node and requester; sweep(req, ...) lets the
 * writer create its files only after the node has logged the sweep. GuiStub::scan gathers records
 * until the stop and keeps the stop's sender identity so answer_stop can reply later, and
 * frames_as_written compares each collected frame with written().
 */
#include "fx_rig.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "kel/codec.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/swmr_pattern.hpp"

namespace fx_test {

// File 1 uses the given frame shape and "<u4"; file 2 always uses 4 "<i4" values per frame.
kel::NdArray written(int file, std::size_t frame, const std::vector<std::size_t>& shape1) {
    return file == 0 ? kel_test::swmr_frame(0, frame, "<u4", shape1) : kel_test::swmr_frame(1, frame, "<i4", {4});
}

namespace {

// Joins dimensions with "x" as the writer's -f option expects, e.g. {2, 3} gives "2x3".
std::string dims_text(const std::vector<std::size_t>& shape) {
    std::string out;
    for (std::size_t d : shape) out += (out.empty() ? "" : "x") + std::to_string(d);
    return out;
}

// Prefixes the frame shape with 10, the count written under scan, e.g. {2, 3} gives "[10, 2, 3]".
std::string yaml_list(const std::vector<std::size_t>& shape) {
    std::string out = "[10";
    for (std::size_t d : shape) out += ", " + std::to_string(d);
    return out + "]";
}

constexpr const char* kSweepReceived = "SensorNode receive: detector_sweep_start";

}  // namespace

// Both ports are picked here, so the same values go into the settings file and into GuiStub and
// requester.
Home::Home() : gui_port(kel_test::free_port()), node_port(kel_test::free_port()) {
    std::filesystem::create_directories(dir_ / ".kel");
}

// The second dataset is always [10, 4] "<i4"; extra is appended after the scan block, so it has to
// start a new top-level section.
void Home::write(const Settings& s) const {
    std::string yaml = "gui:\n  ip: 127.0.0.1\n  port: " + std::to_string(gui_port) + "\n";
    yaml += "detector:\n  ip: 127.0.0.1\n  port: " + std::to_string(node_port) + "\n  scan:\n    count: 10\n";
    yaml += "    batch: " + std::to_string(s.batch) + "\n";
    yaml += "    stop_reply_timeout_ms: " + std::to_string(s.stop_reply_timeout_ms) + "\n";
    yaml += "    poll_interval_ms: 1\n    files:\n";
    yaml += "      - datasetname: /entry/data\n        shape: " + yaml_list(s.shape1) + "\n        dtype: '" + s.dtype1 + "'\n";
    yaml += "      - datasetname: /fx/spectrum\n        shape: [10, 4]\n        dtype: '<i4'\n";
    yaml += s.extra;
    kel_test::write_file(dir_ / ".kel" / "kel_settings.yaml", yaml);
}

// scan_ counts up on each call, so the first call gives a1.h5 and b1.h5 and the second a2.h5 and
// b2.h5.
std::pair<std::string, std::string> Home::next_files() const {
    ++scan_;
    return {file("a" + std::to_string(scan_) + ".h5"), file("b" + std::to_string(scan_) + ".h5")};
}

std::unique_ptr<kel_test::ChildProcess> start_writer(const std::pair<std::string, std::string>& files, int count,
                                                     std::vector<std::string> extra,
                                                     const std::vector<std::size_t>& shape1) {
    // Each -f value reads path:dataset:dims:dtype; with --create-on-signal the writer makes
    // nothing until SIGUSR1, which sweep() sends.
    std::vector<std::string> args{"-f", files.first + ":/entry/data:" + dims_text(shape1) + ":<u4",
                                  files.second + ":/fx/spectrum:4:<i4", "-c", std::to_string(count),
                                  "--create-on-signal"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto w = std::make_unique<kel_test::ChildProcess>(kel_test::bin("swmr_writer"), args);
    EXPECT_TRUE(w->wait_for_output("swmr_writer waiting to create", 30s)) << w->err();
    return w;
}

// Counts the node's sweep lines first, so with one earlier sweep (before = 1) it waits for a
// second line and not the old one.
void sweep(kel::Worker& req, const Value& sweep_record, const kel_test::ChildProcess& node,
           kel_test::ChildProcess* writer) {
    const std::size_t before = kel_test::occurrences(node.out(), kSweepReceived);
    req.send_dumps(sweep_record);
    ASSERT_TRUE(node.wait_for_output(kSweepReceived, 60s, before + 1))
        << "the node did not receive the sweep: " << node.err();
    if (!writer) return;
    ::kill(writer->pid(), SIGUSR1);
    EXPECT_TRUE(writer->wait_for_output("swmr_writer ready", 30s)) << writer->err();
}

// A non-positive rcvhwm passes no socket options.
GuiStub::GuiStub(int port, int rcvhwm)
    : router(kel::ROUTER, "127.0.0.1", port, false, nullptr, std::nullopt,
             rcvhwm > 0 ? kel::Worker::Options{{ZMQ_RCVHWM, rcvhwm}} : kel::Worker::Options{}) {}

std::optional<Received> GuiStub::next(std::chrono::milliseconds timeout) {
    if (!router.poll_in(timeout.count())) return std::nullopt;
    // A ROUTER delivers the sender identity followed by the payload, so any other frame count
    // fails the test.
    auto frames = router.recv_multipart();
    if (frames.size() != 2) {
        ADD_FAILURE() << "the gui got a message of " << frames.size() << " frames";
        return std::nullopt;
    }
    return Received{frames[0], kel::decode(frames[1].buf)};
}

std::vector<Value> GuiStub::scan(const std::optional<std::string>& reply, std::chrono::milliseconds pace) {
    std::vector<Value> out;
    for (;;) {
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        auto r = next();
        if (!r) {
            ADD_FAILURE() << "no stop reached the gui; got " << ::testing::PrintToString(summaries(out));
            return out;
        }
        out.push_back(r->record);
        // The stop's identity is kept so answer_stop can reply later; a null reply leaves the stop
        // unanswered.
        if (r->record.get("type") == Value("detector_scan_stop")) {
            stop_identity_ = r->identity;
            if (reply) answer_stop(*reply);
            return out;
        }
    }
}

void GuiStub::answer_stop(const std::string& text) { router.send_string_back(stop_identity_, text); }

std::unique_ptr<kel_test::ChildProcess> start_node(const Home& home, std::map<std::string, std::string> env) {
    // std::map::merge does not overwrite keys already present, so a caller's KEL_EXIT_FLUSH_MS or
    // HOME wins over home.env().
    env.merge(home.env());
    return std::make_unique<kel_test::ChildProcess>(kel_test::bin("sensorNode_fx"), std::vector<std::string>{}, env);
}

std::unique_ptr<kel::Worker> requester(const Home& home) {
    return std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", home.node_port);
}

std::optional<std::string> reply(kel::Worker& w, std::chrono::milliseconds timeout) {
    if (!w.poll_in(timeout.count())) return std::nullopt;
    return w.recv_string();
}

Value sweep(const std::pair<std::string, std::string>& files, Value frame_count, Value scan_id) {
    return kel::Map{{"type", "detector_sweep_start"},
                    {"frame_count", frame_count},
                    {"filepath1", files.first},
                    {"filepath2", files.second},
                    {"scan_id", scan_id}};
}

Value command(const std::string& type) { return kel::Map{{"type", type}}; }

std::string summary(const Value& record) {
    const Value& type = record.get("type");
    if (type == Value("detector_scan_start")) return "start";
    if (type == Value("detector_scan_stop")) return "stop";
    // The collect's batch size is the first dimension of data1, or "?" when doc is not a map or
    // lacks data1.
    if (type == Value("detector_scan_collect")) {
        const Value& doc = record.get("doc");
        std::string frames = doc.is_map() && doc.contains("data1")
                                 ? std::to_string(doc.get("data1").as_array().shape().at(0))
                                 : "?";
        return "collect " + kel::repr(record.get("index")) + " " + frames;
    }
    return kel::repr(type);
}

std::vector<std::string> summaries(const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const Value& r : records) out.push_back(summary(r));
    return out;
}

// next numbers frames across all collects, so the second collect's first frame follows the first
// collect's last one.
bool frames_as_written(const std::vector<Value>& records, std::size_t first) {
    std::size_t next = first;
    for (const Value& r : records) {
        if (r.get("type") != Value("detector_scan_collect")) continue;
        if (r.get("name") != Value(kel::List{"data1", "data2"})) return false;
        const kel::NdArray& a = r.get("doc").get("data1").as_array();
        const kel::NdArray& b = r.get("doc").get("data2").as_array();
        const std::size_t n = a.shape().at(0);
        if (b.shape().at(0) != n) return false;
        const std::vector<std::size_t> shape1(a.shape().begin() + 1, a.shape().end());
        for (std::size_t i = 0; i < n; ++i, ++next) {
            // Bytes per frame: a 10-frame 2x3 "<u4" batch has 240 bytes, so fa is 24 and frame i
            // starts at i * 24.
            const std::size_t fa = a.nbytes() / n, fb = b.nbytes() / n;
            if (kel::NdArray(a.dtype(), shape1, a.buffer().slice(i * fa, fa)) != written(0, next, shape1)) return false;
            if (kel::NdArray(b.dtype(), {4}, b.buffer().slice(i * fb, fb)) != written(1, next)) return false;
        }
    }
    return true;
}

}  // namespace fx_test
