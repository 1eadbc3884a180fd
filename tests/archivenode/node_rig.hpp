#pragma once
// A storage node under test: archiveNode as a child process with HOME in a
// temporary folder holding its settings file, on free loopback ports, and a
// DEALER that talks to it.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/tempdir.hpp"

namespace archive_test {

using namespace std::chrono_literals;

// What the settings file of a node under test holds.
struct NodeSettings {
    std::string hook_folder;               // the `function` key; none when empty
    std::optional<std::string> kafka;      // bootstrap "host:port" of an enabled computing centre
    std::string topic = "kel-scans";
};
inline NodeSettings with(std::string hook_folder, std::optional<std::string> kafka = std::nullopt) {
    NodeSettings s;
    s.hook_folder = std::move(hook_folder);
    s.kafka = std::move(kafka);
    return s;
}

class NodeRig {
public:
    explicit NodeRig(NodeSettings settings = {}, std::vector<std::string> args = {"--log-level", "INFO"});

    // The node's data folder (configured directorypath of both files).
    std::string data() const { return (home / "data").string(); }
    // Replaces the settings file (before start()).
    void use_settings(const std::string& text);
    // Starts the node and waits until it answers; false when it does not.
    bool start();
    // What the node wrote on standard error / output so far.
    std::string err() const { return node ? node->err() : ""; }
    std::string out() const { return node ? node->out() : ""; }

    // Sends one record from the rig's DEALER.
    void send(const kel::Value& record);
    // The next reply frame, decoded or as text; nothing after `timeout`.
    std::optional<kel::Value> reply(std::chrono::milliseconds timeout = 15s);
    std::optional<std::string> reply_text(std::chrono::milliseconds timeout = 15s);
    // Sends the GUI command for scan `scan_id` (files a.h5 and b.h5 in `folder`),
    // checks its reply, then the scan's start and `frames` collects (0, 1, ...).
    // False when the command is not answered.
    bool open_scan(int scan_id, const std::string& folder, int frames);

    kel_test::TempDir home;
    int port;
    int hold_port;
    NodeSettings settings;
    std::vector<std::string> args;
    std::string hook_trace;  // the KEL_HOOK_TRACE file of the node's hooks
    std::map<std::string, std::string> env;  // further environment of the node (before start())
    std::unique_ptr<kel_test::ChildProcess> node;
    std::unique_ptr<kel::Worker> dealer;
};

// The acknowledging stop merger (kel_run AlignWorkerStopRunAck, named
// "acker") in front of a node under test, which it never gives up
// (KEL_PEER_WAIT_MS 600000), and a detector's DEALER connected to its input.
struct AckMerger {
    explicit AckMerger(const NodeRig& node);
    // The start of the merger's lines about its output, the node: "acker: output 127.0.0.1:P ".
    std::string output;
    int in;
    kel_test::ChildProcess proc;
    kel::Worker detector;
};

// The head of a settings file for the rig's node: its storage section up to
// the entries of `storage.files`.
std::string storage_head(const NodeRig& rig);

// The settings of the storage road: one file road.h5 under the rig's data
// folder, a sweep's collects holding `eiger`, `batch_id` and `position`.
std::string road_settings(const NodeRig& rig);

// The settings file text for a node at `port`, holding `hold_port`, writing under `data`.
std::string settings_text(int port, int hold_port, const std::string& data, const NodeSettings& s);

// Scan messages of the tests' "step" layout.
kel::Value gui_start(int scan_id, const std::string& folder, const std::string& name1, const std::string& name2);
kel::Value message(const char* type, int scan_id);
// Collect i: "img" a 4x5 uint16 frame filled with i, "x" the real i / 2, "pos" i.
kel::Value collect(int scan_id, int i);

// `text` with its one occurrence of `from` replaced by `to`; throws when `from`
// does not occur exactly once (a settings file changed under the test).
std::string replaced_once(const std::string& text, const std::string& from, const std::string& to);

// Reads a dataset of an HDF5 file (numbers and arrays as values, texts as texts).
kel::Value read_dataset(const std::string& file, const std::string& path);
std::vector<std::size_t> dataset_shape(const std::string& file, const std::string& path);
// Lines of the hook trace file, each parsed as JSON.
std::vector<kel::Value> trace_lines(const std::string& path);

}  // namespace archive_test
