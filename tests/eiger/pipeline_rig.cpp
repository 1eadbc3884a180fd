/*
 * Builds the whole Eiger pipeline on loopback for the tests. The constructor takes free ports,
 * writes the storage settings into the temporary HOME, and starts archiveNode, then the stop
 * merger, then the Eiger node. Each start is retried on fresh ports while a bind fails, and each
 * later program is given the final ports of the one before it. series() drives one scan: the GUI
 * command goes to the storage node, then the simulator is set up, armed and triggered over HTTP.
 * stopped(), mirrored() and logs() then read what the processes produced.
 */
#include "pipeline_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "kel/eiger/frame_ctl.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel/json.hpp"
#include "kel_test/ports.hpp"

namespace eiger_test {

namespace fs = std::filesystem;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// The storage and hold ports are read from the rig at each call, so the text matches ports that
// start_bound has replaced. The files entry writes eiger.h5 under home/data; eiger_step routes the
// start's scan_id, the collect key `frame_key` and the stop's scan_id to their datasets;
// computerCenter points at the Kafka mock.
std::string settings_text(const PipelineRig& r) {
    return "storage:\n"
           "  ip: 127.0.0.1\n"
           "  port: " + std::to_string(r.storage_port) + "\n"
           "  holdIp: 127.0.0.1\n"
           "  holdPort: " + std::to_string(r.hold_port) + "\n"
           "  files:\n"
           "    file1:\n"
           "      filename: eiger.h5\n"
           "      directorypath: " + (r.home / "data").string() + "\n"
           "      time_suffix: false\n"
           "      eiger_step:\n"
           "        start:\n"
           "          scan_id: {datasetname: /entry/scan_id}\n"
           "        collect:\n"
           "          " + r.options.frame_key + ": {datasetname: /entry/data/frames}\n"
           "        stop:\n"
           "          scan_id: {datasetname: /entry/stop_scan_id}\n"
           "computerCenter:\n"
           "  enable: true\n"
           "  ip: " + r.kafka.host() + "\n"
           "  port: " + std::to_string(r.kafka.port()) + "\n"
           "  topic: kel-scans\n"
           "  mod: 0o664\n";
}

// True once 127.0.0.1:port accepts connections while `process` runs; false
// when the process has ended (its bind failed: another socket took the port
// after it was found free).
bool listening(int port, kel_test::ChildProcess& process) {
    // Sixty seconds in all; a process that stays alive but never listens ends in the throw below,
    // not in a retry.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero wait only checks whether the process has ended; if it has, false lets start_bound
        // retry on new ports.
        if (process.wait(std::chrono::milliseconds(0))) return false;
        // A new socket is made for every try, and a socket whose connect failed is never reused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // A successful connect means something accepts on the port; the probe connection is closed
        // at once.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        // This wait is the 10 ms pause between probes, and it returns sooner if the process exits.
        process.wait(std::chrono::milliseconds(10));  // returns early when it ends
    }
    // Unlike the false above, this aborts the rig: a live process that never binds is not
    // restarted.
    throw std::runtime_error("nothing listens at port " + std::to_string(port));
}

// Starts a program that binds the ports `ports` gives it, on fresh ports again
// while a bind fails.
std::unique_ptr<kel_test::ChildProcess> start_bound(
    const std::vector<int*>& ports, const std::function<std::unique_ptr<kel_test::ChildProcess>()>& start) {
    // Each attempt calls `start` again, and that lambda reads the ports through references, so it
    // sees the new values from the last attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto process = start();
        bool up = true;
        // `&&` short-circuits: once one port fails, the later ports are not probed. False comes
        // only from an ended process.
        for (int* p : ports) up = up && listening(*p, *process);
        if (up) return process;
        // Every port of the program is replaced, not only the one that failed. The ended process
        // is freed when `process` goes out of scope.
        for (int* p : ports) *p = kel_test::free_port();
    }
    throw std::runtime_error("a program could not bind its ports in five attempts");
}

// An empty-body PUT. Any status of 400 or more throws with the URL. The body is returned because
// arm answers with JSON that holds the sequence id.
std::string put(const std::string& url) {
    kel::eiger::HttpClient http;
    const auto reply = http.put(url, "");
    if (reply.status >= 400) throw std::runtime_error(url + " answered " + std::to_string(reply.status));
    return reply.body;
}

}  // namespace

// Members are built in their declaration order, so `home` exists before `sim` builds its folder
// under home/detector, and each port is drawn before any program starts.
PipelineRig::PipelineRig(RigOptions o)
    : options(std::move(o)), sim((home / "detector").string()), storage_port(kel_test::free_port()),
      hold_port(kel_test::free_port()), merger_port(kel_test::free_port()), mirror_port(kel_test::free_port()) {
    // The settings file is written into .kel, so the folder must exist first.
    fs::create_directories(home / ".kel");
    // The legacy node program reads only the simulator's legacy format.
    if (options.program == "frame_feed_legacy") sim.set_format(kel_test::EigerSim::Format::Legacy);
    const std::map<std::string, std::string> env{{"HOME", home.str()}};
    // The settings file is rewritten inside the lambda so that each retry carries the storage and
    // hold ports currently chosen.
    archive = start_bound({&storage_port, &hold_port}, [&] {
        kel_test::write_file(home / ".kel" / "kel_settings.yaml", settings_text(*this));
        return std::make_unique<kel_test::ChildProcess>(kel_test::bin("archiveNode"),
                                                        std::vector<std::string>{"--log-level", "INFO"}, env);
    });
    // The merger sends to storage_port, so it starts only after archiveNode holds its final ports;
    // the node below likewise needs the final merger_port.
    merger = start_bound({&merger_port}, [&] {
        return std::make_unique<kel_test::ChildProcess>(
            kel_test::bin("kel_run"),
            std::vector<std::string>{"AlignWorkerStopRun", "-n", "m1", "-i", "127.0.0.1:" + std::to_string(merger_port),
                                     "-o", "127.0.0.1:" + std::to_string(storage_port)},
            env);
    });
    const std::string detector = sim.address();
    // This is a copy, so `options.node_env` stays as given. HOME is overwritten here even if the
    // options set it.
    std::map<std::string, std::string> node_env = options.node_env;
    node_env["HOME"] = home.str();
    node_env["KEL_EIGER_HTTP_PORT"] = detector.substr(detector.rfind(':') + 1);
    // The node reads the simulator's stream port, sends to the merger and binds the mirror port.
    // Only the mirror port is probed for it.
    node = start_bound({&mirror_port}, [&] {
        return std::make_unique<kel_test::ChildProcess>(
            kel_test::bin(options.program),
            std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(sim.stream_port()), "-n", name, "-o",
                                     "127.0.0.1:" + std::to_string(merger_port), "-c",
                                     "127.0.0.1:" + std::to_string(mirror_port), "--log-level", "INFO"},
            node_env);
    });
    // With linger 0, closing the PULL does not wait on pending messages.
    mirror.set(zmq::sockopt::linger, 0);
    // Without a consumer nothing reads the mirror; the NoMirrorConsumer fault uses this to make
    // the node log a send exception.
    if (options.mirror_consumer) mirror.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
    // A DEALER straight to the storage node's port stands in for the GUI.
    gui = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", storage_port);
    gui->setsockopt(ZMQ_LINGER, 0);
}

// Members are destroyed in reverse order, so `mirror` closes before `context`, and the child
// processes go before the simulator, Kafka and the temporary HOME.
PipelineRig::~PipelineRig() = default;

// filepath_store_dir and filepath_store_filename together give the folder that series_folder()
// returns.
Value PipelineRig::user_header(int scan_id) const {
    return Map{{"scan_id", scan_id},
               {"scan_type", "eiger_step"},
               {"filepath_store_dir", (home / "series").string()},
               {"filepath_store_filename", "scan" + std::to_string(scan_id)},
               {"beamtimeId", "bt-15"},
               {"sampleName", "lysozyme"}};
}

// The path joins the settings' directorypath (home/data), the scan folder named in the GUI
// command's filelist_dir_name, and the settings' filename; scan 7 gives home/data/scan7/eiger.h5.
std::string PipelineRig::scan_file(int scan_id) const {
    return (home / "data" / ("scan" + std::to_string(scan_id)) / "eiger.h5").string();
}

// The path is home/series/scanN/scanN_det1/, ending in a slash, so it equals the DIR that the
// node's Kafka record carries.
std::string PipelineRig::series_folder(int scan_id) const {
    const std::string file = "scan" + std::to_string(scan_id);
    return (home / "series" / file / (file + "_" + name)).string() + "/";
}

// The GUI command is sent and answered before the detector is armed, so the storage node knows the
// scan before any frame arrives.
std::int64_t PipelineRig::series(int scan_id, int nimages, const Value& header_appendix) {
    const Value command = Map{
        {"type", "gui_scan_start"},
        {"scan_id", scan_id},
        {"scan_type", "eiger_step"},
        {"filelist_dir_name", List{List{(home / "data" / ("scan" + std::to_string(scan_id))).string(), "eiger.h5"}}},
        {"metadata_generator", Map{{"proposal_information", Map{{"beamtimeId", "bt-15"}}},
                                   {"sample_information", Map{{"samplename", "lysozyme"}}}}}};
    gui->send_dumps(command);
    // The wait is 60 s, and the logs are put into the message because a silent storage node gives
    // no other clue.
    if (!gui->poll_in(60000)) throw std::runtime_error("the storage node did not answer the GUI command:\n" + logs());
    // The answer is read only to empty the socket; its content is not checked.
    gui->recv_loads();
    sim.set_config("detector", "nimages", nimages);
    // A null `header_appendix` gives the scan's full user_header. Any other value is sent as it
    // is, for example the text "basic".
    kel::eiger::eiger_init(sim.address(), "1.8.0", "enabled", "enabled", "cbor", true,
                           header_appendix.is_null() ? user_header(scan_id) : header_appendix, "");
    // The arm reply's "sequence id" becomes the series number; on a fresh simulator the first
    // series is 1.
    const std::int64_t id = kel::loads_json(put("http://" + sim.address() + "/detector/api/1.8.0/command/arm"))
                                .at("sequence id")
                                .as_int();
    put("http://" + sim.address() + "/detector/api/1.8.0/command/trigger");
    return id;
}

// The test looks for the stop line in archiveNode's stderr; scan 3 waits for "scan 3 stopped".
bool PipelineRig::stopped(int scan_id, std::chrono::milliseconds timeout) const {
    return archive->wait_for_error("scan " + std::to_string(scan_id) + " stopped", timeout);
}

// Returns null on a poll timeout or a failed receive. The message is decoded with the same decoder
// the node uses.
Value PipelineRig::mirrored(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{mirror.handle(), 0, ZMQ_POLLIN, 0};
    // zmq::poll returns the number of ready items, so 0 means the timeout passed.
    if (zmq::poll(&item, 1, timeout) == 0) return Value();
    zmq::message_t m;
    if (!mirror.recv(m)) return Value();
    return kel::eiger::decode_frame(kel::Buffer::copy_of(m.data(), m.size()));
}

// Only the node writes to stdout as well; the merger and archiveNode give only their stderr.
std::string PipelineRig::logs() const {
    return "--- node out:\n" + node->out() + "\n--- node err:\n" + node->err() + "\n--- merger err:\n" + merger->err() +
           "\n--- archiveNode err:\n" + archive->err();
}

// A missing folder gives an empty list. Sorting by relative path makes two listings comparable
// whatever order the walk takes.
std::vector<std::pair<std::string, std::string>> folder_contents(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), dir).string(), kel_test::read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace eiger_test
