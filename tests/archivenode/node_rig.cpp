/*
 * Runs an archiveNode child process for the tests and provides helpers to talk to it and check
 * what it writes. The NodeRig constructor picks free ports and writes a settings YAML under a
 * temporary home; use_settings can overwrite that file before start(). start() launches the node
 * with that HOME and a hook trace path, connects a DEALER socket, and waits for a
 * get_current_filelist answer to know the node is ready. The free functions build the GUI, start,
 * collect and stop messages and read back HDF5 datasets and trace lines.
 */
#include "node_rig.hpp"

#include <filesystem>
#include <fstream>

#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/ports.hpp"

namespace archive_test {

namespace fs = std::filesystem;
using kel::List;
using kel::Map;
using kel::Value;

// The storage block with both ports, up to the start of the file list; callers append file entries
// and a computerCenter block after it.
std::string storage_head(const NodeRig& rig) {
    return "storage:\n"
           "  ip: 127.0.0.1\n"
           "  port: " + std::to_string(rig.port) + "\n"
           "  holdIp: 127.0.0.1\n"
           "  holdPort: " + std::to_string(rig.hold_port) + "\n"
           "  files:\n";
}

// A single file under the "sweep" scan type, written to the data folder itself, with the computing
// centre turned off.
std::string road_settings(const NodeRig& rig) {
    return storage_head(rig) +
           "    file1:\n"
           "      filename: road.h5\n"
           "      directorypath: " + rig.data() + "\n"
           "      time_suffix: false\n"
           "      sweep:\n"
           "        start:\n"
           "          scan_id: {datasetname: /entry/scan_id}\n"
           "        collect:\n"
           "          eiger: {datasetname: /entry/data/eiger}\n"
           "          batch_id: {datasetname: /entry/data/batch_id}\n"
           "          position: {datasetname: /entry/data/position}\n"
           "        stop:\n"
           "          scan_id: {datasetname: /entry/stop_scan_id}\n"
           "computerCenter:\n"
           "  enable: false\n";
}

// Two "step" files. file1 in data/one records start, collect and stop values: img is split with
// splitSize 3, and pos uses miss: hold with default -5. file2 in data/two only records x while
// collecting.
std::string settings_text(int port, int hold_port, const std::string& data, const NodeSettings& s) {
    std::string text = "storage:\n"
                       "  ip: 127.0.0.1\n"
                       "  port: " + std::to_string(port) + "\n"
                       "  holdIp: 127.0.0.1\n"
                       "  holdPort: " + std::to_string(hold_port) + "\n"
                       "  files:\n"
                       "    file1:\n"
                       "      filename: scan.h5\n"
                       "      directorypath: " + data + "/one\n"
                       "      time_suffix: false\n"
                       "      step:\n"
                       "        start:\n"
                       "          scan_id: {datasetname: /entry/scan_id}\n"
                       "          time: {datasetname: /entry/start_time}\n"
                       "          hooked_by: {datasetname: /entry/hooked_by}\n"
                       "        collect:\n"
                       "          img: {datasetname: /entry/data/img, split: true, splitSize: 3}\n"
                       "          x: {datasetname: /entry/data/x}\n"
                       "          pos: {datasetname: /entry/data/pos, miss: hold, default: -5}\n"
                       "        stop:\n"
                       "          time: {datasetname: /entry/stop_time}\n"
                       "          scan_id: {datasetname: /entry/stop_scan_id}\n"
                       "    file2:\n"
                       "      filename: monitor.h5\n"
                       "      directorypath: " + data + "/two\n"
                       "      time_suffix: false\n"
                       "      step:\n"
                       "        start: {}\n"
                       "        collect:\n"
                       "          x: {datasetname: /monitor/x}\n"
                       "        stop: {}\n";
    if (s.kafka) {
        const std::string& b = *s.kafka;
        text += "computerCenter:\n"
                "  enable: true\n"
                "  ip: " + b.substr(0, b.rfind(':')) + "\n"
                "  port: " + b.substr(b.rfind(':') + 1) + "\n"
                "  topic: " + s.topic + "\n"
                "  mod: 0o664\n";
    } else {
        text += "computerCenter:\n  enable: false\n";
    }
    // The function key is written only when a hook folder is set.
    if (!s.hook_folder.empty()) text += "function: " + s.hook_folder + "\n";
    return text;
}

// Both ports come from free_port() when the rig is built; the settings are written at once, so
// use_settings must run before start() for its text to be read.
NodeRig::NodeRig(NodeSettings s, std::vector<std::string> a)
    : port(kel_test::free_port()), hold_port(kel_test::free_port()), settings(std::move(s)), args(std::move(a)),
      hook_trace((home / "hook_trace.jsonl").string()) {
    fs::create_directories(home / ".kel");
    kel_test::write_file(home / ".kel" / "kel_settings.yaml", settings_text(port, hold_port, data(), settings));
}

void NodeRig::use_settings(const std::string& text) { kel_test::write_file(home / ".kel" / "kel_settings.yaml", text); }

// Throws when `from` is missing or occurs a second time; the second search starts at at + 1, so
// overlapping matches count as well.
std::string replaced_once(const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
        throw std::runtime_error("'" + from + "' does not occur exactly once in the settings");
    }
    return text.substr(0, at) + to + text.substr(at + from.size());
}

bool NodeRig::start() {
    // The rig's own env entries are copied first; HOME and KEL_HOOK_TRACE are then set and
    // override any entries with the same keys.
    std::map<std::string, std::string> node_env = env;
    node_env["HOME"] = home.str();
    node_env["KEL_HOOK_TRACE"] = hook_trace;
    node = std::make_unique<kel_test::ChildProcess>(kel_test::bin("archiveNode"), args, node_env);
    dealer = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", port);
    // Linger 0 makes closing the socket drop unsent messages rather than wait for a node that may
    // have stopped.
    dealer->setsockopt(ZMQ_LINGER, 0);
    // The first answer shows the node is listening; start() returns false if none comes within
    // reply()'s default timeout.
    send(Map{{"type", "get_current_filelist"}});
    return reply().has_value();
}

void NodeRig::send(const Value& record) { dealer->send_dumps(record); }

namespace {

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Starts an AlignWorkerStopRunAck process named acker that reads on a new port and outputs to the
// node's port, plus a DEALER socket aimed at its input; `output` is the log text that names that
// output address.
AckMerger::AckMerger(const NodeRig& node)
    : output("acker: output " + loopback(node.port) + " "),
      in(kel_test::free_port()),
      proc(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "acker", "-i", loopback(in), "-o", loopback(node.port)},
           {{"HOME", node.home.str()}, {"KEL_PEER_WAIT_MS", "600000"}}),
      detector(kel::DEALER, "127.0.0.1", in, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}}) {
    // The socket may have been built before the process listens, so the constructor blocks for up
    // to 60s until the port accepts connections.
    if (!kel_test::wait_listening(in, 60s)) throw std::runtime_error("the merger does not listen: " + proc.err());
}

// Returns nullopt on timeout; otherwise the frame is decoded into a Value.
std::optional<Value> NodeRig::reply(std::chrono::milliseconds timeout) {
    if (!dealer->poll_in(timeout.count())) return std::nullopt;
    return dealer->recv_loads();
}

// The same wait as reply(), but the frame is returned as raw text, the form stop answers take.
std::optional<std::string> NodeRig::reply_text(std::chrono::milliseconds timeout) {
    if (!dealer->poll_in(timeout.count())) return std::nullopt;
    return dealer->recv_string();
}

// Only the gui_scan_start answer is awaited; the start and collect messages are sent without
// waiting, and the two files are named a.h5 and b.h5 in `folder`.
bool NodeRig::open_scan(int scan_id, const std::string& folder, int frames) {
    send(gui_start(scan_id, folder, "a.h5", "b.h5"));
    if (!reply()) return false;
    send(message("detector_scan_start", scan_id));
    for (int i = 0; i < frames; ++i) send(collect(scan_id, i));
    return true;
}

Value gui_start(int scan_id, const std::string& folder, const std::string& name1, const std::string& name2) {
    return Map{
        {"type", "gui_scan_start"},
        {"scan_id", scan_id},
        {"scan_type", "step"},
        {"filelist_dir_name", List{List{folder, name1}, List{folder, name2}}},
        {"metadata_generator",
         Map{{"proposal_information", Map{{"beamtimeId", "bt-42"}}},
             {"sample_information", Map{{"samplename", "quartz"}, {"thickness", 0.5}}}}},
        {"CTType", "flat"},
        {"identify", "id-1"},
    };
}

Value message(const char* type, int scan_id) {
    return Map{{"type", type}, {"scan_id", scan_id}, {"scan_type", "step"}};
}

// Frame i carries a 4x5 uint16 image filled with i, x = i / 2 (frame 3 gives 1.5) and pos = i.
Value collect(int scan_id, int i) {
    Value m = message("detector_scan_collect", scan_id);
    m["img"] = kel::NdArray::from(std::vector<std::uint16_t>(20, static_cast<std::uint16_t>(i)), {4, 5});
    m["x"] = i / 2.0;
    m["pos"] = i;
    return m;
}

// Each call opens the file read-only and closes it again when `f` goes out of scope.
Value read_dataset(const std::string& file, const std::string& path) {
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    return kel::h5::read(f.id(), path);
}

std::vector<std::size_t> dataset_shape(const std::string& file, const std::string& path) {
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    return kel::h5::shape_of(f.id(), path);
}

// One JSON value per non-empty line; a missing file gives an empty vector, because the stream
// fails and getline returns false at once.
std::vector<Value> trace_lines(const std::string& path) {
    std::vector<Value> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(kel::loads_json(line));
    return lines;
}

}  // namespace archive_test
