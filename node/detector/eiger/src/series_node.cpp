/*
 * Serves as the shared base of the Eiger nodes. It pulls frames from the detector stream, passes
 * each through the subclass's read_frame and handle_message, and queues the result on a
 * ScanForwarder thread. Start and end copies go to a mirror PUSH socket with a bounded wait. The
 * copies a series missed are gathered into one ERROR line. At a series' end, end_series downloads
 * the series over HTTP and, only after a complete download, sends its metadata record. stop_
 * points at run's stop flag, so the mirror wait and the download end on it too.
 */
#include "kel/eiger/series_node.hpp"

#include <algorithm>

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "kel/eiger/frame_ctl.hpp"
#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/metadata_record.hpp"
#include "kel/env_setting.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "kel/secrets.hpp"
#include "scan_forwarder.hpp"

namespace kel::eiger {

namespace {

// How often the loop looks at the stop flag while no frame comes (a signal
// also ends the wait at once).
constexpr std::chrono::milliseconds kStopCheck{200};

logging::Logger& node_log() { return logging::getLogger("kel.eiger"); }

// Indents two spaces per depth level. Non-empty maps and lists span several lines, while scalars
// and empty containers print through repr. At depth 0 the entries get two spaces and the closing
// brace none.
void pretty_into(std::string& out, const Value& v, int depth) {
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (v.is_map() && !v.as_map().empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : v.as_map()) {
            out += (first ? "" : ",\n") + pad + repr(Value(key)) + ": ";
            pretty_into(out, value, depth + 1);
            first = false;
        }
        out += "\n" + close_pad + "}";
    } else if (v.is_list() && !v.as_list().empty()) {
        out += "[\n";
        bool first = true;
        for (const Value& e : v.as_list()) {
            out += (first ? "" : ",\n") + pad;
            pretty_into(out, e, depth + 1);
            first = false;
        }
        out += "\n" + close_pad + "]";
    } else {
        out += repr(v);
    }
}

// "series <n>" of a detector message (its `series_id`, or the legacy
// stream's `series`), for the lines that name a series.
std::string series_named(const Value& message) {
    // series_id is tried before series, and only integer ids count, so a text id gives the
    // fallback phrase.
    if (message.is_map()) {
        for (const char* key : {"series_id", "series"}) {
            const Value& id = message.get(key);
            if (id.is_int()) return "series " + std::to_string(id.as_int());
        }
    }
    return "a series without number";
}

}  // namespace

namespace {
const EnvSetting kMirrorTimeout{"KEL_EIGER_MIRROR_TIMEOUT_MS", 1000, 1, kMostIntSetting};
const EnvSetting kMirrorQueue{"KEL_EIGER_MIRROR_QUEUE", 1000, 1, kMostIntSetting};
const EnvSetting kFrameQueue{"KEL_EIGER_QUEUE", 1000, 1, kMostIntSetting};
// Unset (0): the detector's plain HTTP port.
const EnvSetting kHttpPort{"KEL_EIGER_HTTP_PORT", 0, 1, 65535};
}  // namespace

int mirror_timeout_ms() { return static_cast<int>(kMirrorTimeout.read()); }

int mirror_queue() { return static_cast<int>(kMirrorQueue.read()); }

int frame_queue() { return static_cast<int>(kFrameQueue.read()); }

// With KEL_EIGER_HTTP_PORT unset the address is the bare ip; set to 8080 it becomes ip + ":8080".
std::string detector_http_address(const std::string& ip) {
    const std::size_t port = kHttpPort.read();
    return port == 0 ? ip : ip + ":" + std::to_string(port);
}

// Example: store dir "d", filename "f" and name "eig" give "d/f/f_eig/".
std::string series_folder(const Value& scan, const std::string& name) {
    const std::string& dir = scan.at("filepath_store_dir").as_text();
    const std::string& file = scan.at("filepath_store_filename").as_text();
    return dir + "/" + file + "/" + file + "_" + name + "/";
}

// Header keys overwrite same-named keys of the scan message, including the detector message under
// the node's name.
void merge_header(Value& scan, const Value& user_header) {
    if (user_header.is_null()) return;
    Map& out = scan.as_map();
    for (const auto& [key, value] : user_header.as_map()) out.set(key, value);
}

std::string pretty(const Value& v) {
    std::string out;
    // Values are passed through masked from the secrets header before anything is printed.
    pretty_into(out, masked(v), 0);
    return out;
}

void say(const std::string& text) {
    // One write of the whole text: lines of the two node threads never mix.
    std::cout << text + "\n" << std::flush;
}

SeriesNode::SeriesNode(std::string ip_, std::int64_t port_, std::string name_, std::int64_t batch_,
                       const std::vector<Address>& outputs_, const std::vector<Address>& outputs_ioc)
    : ip(std::move(ip_)), port(port_), name(std::move(name_)), batch(batch_), context(1),
      worker(context, zmq::socket_type::pull) {
    // Both lists must be non-empty, and only the first address of each is used.
    if (outputs_.empty()) throw std::invalid_argument("no output address");
    if (outputs_ioc.empty()) throw std::invalid_argument("no mirror address");
    // With linger 0, closing the socket drops unread frames. rcvhwm bounds how many frames queue
    // up from the detector.
    set_option(worker, zmq::sockopt::linger, 0);
    set_option(worker, zmq::sockopt::rcvhwm, frame_queue());
    connect_to(worker, Worker::address(ip, port));
    setproctitle(name);
    outputs.push_back(std::make_unique<Worker>(DEALER, outputs_.front().ip, outputs_.front().port, true, nullptr,
                                               std::nullopt, paced_output_options()));
    worker_ioc = std::make_unique<Worker>(PUSH, outputs_ioc.front().ip, outputs_ioc.front().port, false, nullptr,
                                          std::nullopt, Worker::Options{{ZMQ_SNDHWM, mirror_queue()}});
}

SeriesNode::~SeriesNode() = default;

void SeriesNode::run() {
    // This flag is never set, so the loop ends only with the process.
    const std::atomic<bool> never{false};
    run(never);
}

bool SeriesNode::receive(Buffer& frame, const std::atomic<bool>& stop) {
    zmq::pollitem_t item{worker.handle(), 0, ZMQ_POLLIN, 0};
    while (!stop) {
        // kStopCheck bounds how long a set stop flag goes unseen while no frame comes.
        if (poll_sockets(&item, 1, kStopCheck) <= 0) continue;  // a signal ends the wait
        // Every frame on its own: the parts of a multipart message too.
        zmq::message_t msg;
        // Polled readable yet nothing received: the loop goes back to the poll.
        if (!recv_part(worker, msg, zmq::recv_flags::dontwait)) continue;
        frame = adopt_message(std::move(msg));
        return true;
    }
    return false;
}

void SeriesNode::run(const std::atomic<bool>& stop) {
    // Shared with end_series and send_to_mirror so that they abort on the same flag. It is reset
    // before return so it never outlives the caller's flag.
    stop_ = &stop;
    ScanForwarder forwarder(*outputs.front(), stop, name);
    Buffer frame;
    while (receive(frame, stop)) {
        std::string kind = "undecoded";
        try {
            Value scan = handle_message(read_frame(frame), kind);
            // The frame is released before push, which may block until the stop, so the buffer is
            // not held during that wait.
            frame = Buffer();
            // The result is not checked here, because a refused message is counted by the
            // forwarder itself.
            forwarder.push(std::move(scan), std::move(kind));
        } catch (const std::exception& e) {
            log_error(kind, e.what());
        }
        frame = Buffer();
    }
    // An unfinished series' mirror losses are reported first, then finish drains the forwarder.
    report_mirror_losses();
    forwarder.finish();
    stop_ = nullptr;
}

void SeriesNode::log_error(const std::string& kind, const std::string& what) const {
    node_log().error(name + ": " + kind + " message: " + what);
}

void SeriesNode::log_warning(const std::string& kind, const std::string& what) const {
    node_log().warning(name + ": " + kind + " message: " + what);
}

bool SeriesNode::mirror(const char* label, const Value& ioc_copy, bool report_success) {
    // A start first reports the previous series' losses and renames the series. Other labels
    // report after sending, so an end's own miss joins its series' line.
    const bool start = std::string_view(label) == "start";
    if (start) report_mirror_losses();  // a series that had no end
    if (start || mirror_series_.empty()) mirror_series_ = series_named(ioc_copy);
    std::string why;
    try {
        const Encoded bytes = encode_mirror(ioc_copy);
        why = send_to_mirror({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    } catch (const std::exception& e) {
        why = e.what();  // a copy that cannot be encoded is missed as well
    }
    // One label is kept per missed copy; a series that missed both gives "start, end".
    if (!why.empty()) mirror_missed_.emplace_back(label);
    if (why.empty() && report_success) say("after send ioc");
    if (!why.empty()) say(std::string(label) + " ioc send exception " + why);
    if (!start) report_mirror_losses();
    return why.empty();
}

std::string SeriesNode::send_to_mirror(const std::string_view bytes) {
    auto handed = [&] {
        return send_part(worker_ioc->sock, zmq::const_buffer(bytes.data(), bytes.size()), zmq::send_flags::dontwait);
    };
    const std::string timeout = std::to_string(mirror_timeout_ms()) + " ms";
    // Once given up, each copy gets a single try without waiting. Example: a timed-out start
    // followed by one missed copy makes 2 when the next copy is taken.
    if (mirror_given_up_) {
        // No second wait: the room it makes is all it gets.
        if (!handed()) {
            ++mirror_missed_since_;
            return "the mirror consumer took nothing within " + timeout + " and is given up until it takes again";
        }
        node_log().info(name + ": mirror " + address_of(*worker_ioc) + " takes again after missing " +
                        std::to_string(mirror_missed_since_) + " messages");
        mirror_given_up_ = false;
        mirror_missed_since_ = 0;
        return {};
    }
    // Waits in slices, so that a stop ends the wait at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mirror_timeout_ms());
    zmq::pollitem_t item{worker_ioc->sock.handle(), 0, ZMQ_POLLOUT, 0};
    while (!handed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The stop is checked after each failed try. A copy lost to the stop does not put the
        // mirror into the given-up state.
        if (stop_ && *stop_) return "stopped before a mirror consumer took the message";
        // On timeout the mirror is given up, and its missed count starts at 1 for this copy.
        if (left.count() <= 0) {
            mirror_given_up_ = true;
            mirror_missed_since_ = 1;
            return "no mirror consumer took the message within " + timeout + "; given up until it takes again";
        }
        // Each poll waits at most kPacedSlice or the time left, whichever is shorter.
        poll_sockets(&item, 1, std::min(left, kPacedSlice));  // a signal ends the wait
    }
    return {};
}

void SeriesNode::report_mirror_losses() {
    // Example: series 5 missing its start and end gives "did not get 2 messages of series 5
    // (start, end)". Both lists are cleared even when nothing was missed.
    if (!mirror_missed_.empty()) {
        std::string which;
        for (const std::string& m : mirror_missed_) which += (which.empty() ? "" : ", ") + m;
        node_log().error(name + ": mirror " + address_of(*worker_ioc) + " did not get " +
                         std::to_string(mirror_missed_.size()) + " messages of " + mirror_series_ + " (" + which + ")");
    }
    mirror_missed_.clear();
    mirror_series_.clear();
}

Value SeriesNode::merged(Value scan, const Value& kind) const {
    // The type is set again after the merge, so a header key named type cannot replace it.
    scan["type"] = kind;
    merge_header(scan, user_header_);
    scan["type"] = kind;
    return scan;
}

void SeriesNode::add_count(Value& scan, const std::string& source, const Value& count) {
    // The count is also written into the detector message's source map, unless the header holds a
    // key named like the node, which would replace that message when merged.
    user_header_["number_of_images"] = count;
    if (!user_header_.contains(name)) scan.at(name).at(source)["number_of_images"] = count;
}

Value SeriesNode::started(Value scan) const {
    scan["type"] = "detector_scan_start";
    say("vup start:  " + repr(scan));
    say("vup user_header:  " + repr(user_header_));
    return scan;
}

// Steps run in this order: merge into the stop, plan, download, mirror the end copy, and only
// after a successful download the metadata record. The end copy is mirrored in every case.
Value SeriesNode::end_series(Value scan, const Value& message, const std::function<SeriesPlan(const Value&)>& plan) {
    const Value ioc_copy = reset_arrays_to_zero(message);
    say("end user_header: " + repr(user_header_));
    scan = merged(std::move(scan), "detector_scan_stop");
    say("vup end " + repr(scan));
    bool downloaded = false;
    std::string folder;
    try {
        // The plan runs inside the outer try, so a missing field skips the download but still
        // mirrors the end.
        const SeriesPlan p = plan(scan);
        folder = p.folder;
        try {
            // The download gets stop_, so a node stop ends it with TransferStopped, which is
            // logged apart from other failures.
            kel_eiger_daq(detector_http_address(ip), "1.8.0", p.number_of_images, p.series_id, p.folder,
                          HttpSettings::from_environment(), stop_);
            downloaded = true;
        } catch (const TransferStopped& e) {
            log_error("end", "series " + std::to_string(p.series_id) + " download into " + p.folder +
                                 " ended by the node's stop, no scan metadata record sent: " + e.what());
        } catch (const std::exception& e) {
            log_error("end", "series " + std::to_string(p.series_id) + " download into " + p.folder +
                                 " failed, no scan metadata record sent: " + e.what());
        }
    } catch (const std::exception& e) {
        log_error("end", std::string("no series download and no scan metadata record: ") + e.what());
    }
    mirror("end", ioc_copy, false);
    // The record uses the folder from the plan; it is sent only when downloaded was set.
    if (downloaded) send_eiger_metadata_to_center(scan, folder, stop_);
    return scan;
}

}  // namespace kel::eiger
