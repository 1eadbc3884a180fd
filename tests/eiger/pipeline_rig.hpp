#pragma once
// A whole Eiger road on loopback: the detector simulator (in-process), an
// Eiger node program, a stop merger (kel_run AlignWorkerStopRun) and
// archiveNode as child processes sharing one HOME with their settings, the
// Kafka mock, the GUI command sent straight to the storage node, and a
// consumer on the node's mirror socket.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/tempdir.hpp"

namespace eiger_test {

using namespace std::chrono_literals;

struct RigOptions {
    std::string program = "frame_feed";       // or frame_feed_legacy
    std::string frame_key = "threshold_1";    // the collect key routed to the frames dataset
    bool mirror_consumer = true;              // a PULL connected to the mirror socket
    std::map<std::string, std::string> node_env;  // more environment of the Eiger node
};

class PipelineRig {
public:
    explicit PipelineRig(RigOptions options = {});
    ~PipelineRig();

    // The user header of scan `scan_id`, as eiger_init sets it.
    kel::Value user_header(int scan_id) const;
    // Sends the GUI command of scan `scan_id` to the storage node (and checks
    // its answer), sets the user header (`header_appendix`; null: the
    // scan's user_header) through eiger_init, then arms and triggers one
    // series of `nimages`. Returns the series number.
    std::int64_t series(int scan_id, int nimages, const kel::Value& header_appendix = kel::Value());
    // The storage node's line for the scan's stop; false after `timeout`.
    bool stopped(int scan_id, std::chrono::milliseconds timeout = 60s) const;
    // The next mirrored message, decoded; null after `timeout`.
    kel::Value mirrored(std::chrono::milliseconds timeout = 30s);

    // Where the storage node writes scan `scan_id`, and the series folder of the node.
    std::string scan_file(int scan_id) const;
    std::string series_folder(int scan_id) const;
    std::string detector_files() const { return (home / "detector").string(); }

    std::string logs() const;

    RigOptions options;
    kel_test::TempDir home;
    kel_test::KafkaMock kafka{{"--topic", "kel-scans"}};
    kel_test::EigerSim sim;
    int storage_port, hold_port, merger_port, mirror_port;
    std::unique_ptr<kel_test::ChildProcess> archive, merger, node;
    std::unique_ptr<kel::Worker> gui;
    zmq::context_t context{1};
    zmq::socket_t mirror{context, zmq::socket_type::pull};
    const std::string name = "det1";
};

// Every regular file under `dir` by its path relative to `dir`, with its bytes.
std::vector<std::pair<std::string, std::string>> folder_contents(const std::string& dir);

}  // namespace eiger_test
