// The node object: its endpoints, the receive loop, the dispatch by message
// kind and the two command handlers. The scan handlers are in scan_lifecycle.cpp.
#include "kel/archive/archive_node.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "kel/codec.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/node_message.hpp"
#include "kel/fabric/port.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/settings/conf_file.hpp"
#include "kel/settings/instances.hpp"
#include "node_log.hpp"

namespace kel::archive {

namespace {

// A setting of the storage section read from the configuration file, or `fallback` when absent.
Value storage_setting(const char* key, Value fallback) {
    Value v = conf_get({Value("storage"), Value(key)});
    return v.is_null() ? fallback : v;
}

std::string ip_text(const Value& ip, const char* key) {
    if (!ip.is_text()) {
        throw TypeError(std::string("storage.") + key + " must be an address text, not " + repr(ip) + " (settings file " +
                        conf_path_default() + ")");
    }
    return ip.as_text();
}

// `key` names the port's setting of the storage section.
std::unique_ptr<Worker> bind_endpoint(int type, const std::string& ip, const Value& port, const char* key,
                                      const char* what, const Worker::Options& options = {}) {
    setting_port(port, std::string("storage.") + key + " (settings file " + conf_path_default() + ")");
    std::string where;
    try {
        where = Worker::address(ip, port);
        return std::make_unique<Worker>(type, ip, port, false, nullptr, std::nullopt, options);
    } catch (const zmq::error_t& e) {
        throw BindError(std::string("cannot bind the ") + what + " at " + where + ": " + e.what());
    }
}

// How often the loop looks for a delivery report while a stop waits for one.
constexpr long kDeliveryLookMs = 20;
// At an exit, the input is read until nothing has come for a tenth of the
// exit's bound, within these limits.
constexpr long kExitQuietLeastMs = 50;
constexpr long kExitQuietMostMs = 1000;

using Handler = void (ArchiveNode::*)(const Bytes&, Value&);

const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"gui_scan_start", &ArchiveNode::gui_scan_start},
        {"detector_scan_start", &ArchiveNode::detector_scan_start},
        {"detector_scan_collect", &ArchiveNode::detector_scan_collect},
        {"detector_scan_stop", &ArchiveNode::detector_scan_stop},
        {"get_current_filelist", &ArchiveNode::get_current_filelist},
    };
    return table;
}

}  // namespace

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

ArchiveNode::ArchiveNode()
    : ip(storageParser().ip),
      port(storageParser().port),
      computerCenter(computerCenterParser()),
      replaced_(kNodeName, node_log()) {
    const Value queue = storage_setting("receiveQueue", Value(kDefaultReceiveQueue));
    if (!queue.is_int() || queue.as_int() < 1 || queue.as_int() > 1000000) {
        throw TypeError("storage.receiveQueue must be a whole number from 1 to 1000000, not " + repr(queue));
    }
    worker = bind_endpoint(ROUTER, ip_text(ip, "ip"), port, "port", "storage endpoint", {{ZMQ_RCVHWM, static_cast<int>(queue.as_int())}});
    worker_test = bind_endpoint(PUSH, ip_text(storage_setting("holdIp", kDefaultHoldIp), "holdIp"),
                                storage_setting("holdPort", kDefaultHoldPort), "holdPort", "hold endpoint");
    node_log().info(std::string(kNodeName) + ": storage endpoint " + Worker::address(worker->ip, worker->port) +
                    ", holding " + Worker::address(worker_test->ip, worker_test->port));
}

ArchiveNode::~ArchiveNode() {
    if (scan_open_) abandon_open_scan("the node is ending");
}

void ArchiveNode::panel_ctl_start_process(const Value& task) {
    archive::panel_ctl_start_process(task, storageParser().files, filelist, filelist_dir_name, computerCenter);
}

bool ArchiveNode::receive_one(long wait_ms) {
    if (!worker->poll_in(wait_ms)) return false;
    const Routed message = worker->recv_routed();
    const auto began = std::chrono::steady_clock::now();
    try {
        handle(message);
    } catch (...) {  // handle logs its handlers' failures; this is the last net
        node_log().error(std::string(kNodeName) + ": a message failed: " + failure_text(std::current_exception()));
    }
    last_handling_ = std::chrono::steady_clock::now() - began;
    return true;
}

void ArchiveNode::start(const std::atomic<bool>& stop, long tick_ms) {
    while (!stop) {
        answer_delivered_stops();
        receive_one(pending_stops_.empty() ? tick_ms : std::min(tick_ms, kDeliveryLookMs));  // a signal ends the wait
    }
    const auto deadline = end_deadline();
    const bool drained = store_what_arrived(deadline);
    const std::optional<Value> open_scan = scan_open_ ? std::optional<Value>(scan_id) : std::nullopt;
    // Nobody is told the files of a scan given up are whole: they are closed
    // unread, in about the time reckoned for them.
    if (scan_open_) abandon_open_scan("the node is ending");
    // What reached the node meanwhile (while a close stalled, say) is not
    // stored: it is counted, and so is what keeps coming while there is time.
    count_what_is_left(deadline - answer_reserve(), drained);
    log_dropped_collects(" (the node is ending)");
    settle_pending_stops(deadline);
    count_arrived();  // what came while the stops were settled
    log_left(drained, open_scan);
}

std::chrono::milliseconds ArchiveNode::exit_quiet() {
    return std::chrono::milliseconds(std::clamp(exit_flush_ms() / 10, kExitQuietLeastMs, kExitQuietMostMs));
}

std::chrono::steady_clock::duration ArchiveNode::close_cost() const {
    std::chrono::steady_clock::duration cost{};
    if (!scan_open_) return cost;
    for (const File& f : filelist)
        if (f.fs && f.fs->is_open()) cost += f.fs->close_cost();
    return cost;
}

bool ArchiveNode::store_what_arrived(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    // Storing ends where the counting of what is left and the stops' answers
    // begin, less what the open scan's files are reckoned to take to close,
    // which grows with them; a stop's files are read back until then.
    read_back_by_ = deadline - 2 * answer_reserve();
    const Clock::duration quiet = exit_quiet();
    Clock::time_point last = Clock::now();  // of the last message handled
    while (true) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point store_until = read_back_by_ - close_cost();
        // The next message is reckoned to take what the last one took: a
        // disk turned slow is told by the first message it held.
        if (now + last_handling_ >= store_until) return false;
        if (now - last >= quiet) return true;  // nothing more came
        answer_delivered_stops();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(quiet - (now - last), store_until - now));
        if (receive_one(wait.count())) last = Clock::now();  // another signal ends the wait: the exit goes on
    }
}

void ArchiveNode::count_arrived() {
    while (worker->poll_in(0)) {
        worker->recv_multipart();
        ++left_;
    }
}

void ArchiveNode::count_what_is_left(std::chrono::steady_clock::time_point until, bool drained) {
    using Clock = std::chrono::steady_clock;
    // What keeps coming is read and counted while there is time: a sender
    // that never pauses is still sending when the node closes. A write the
    // kernel held (a stalling filesystem) may have taken the node past
    // `until`, which no bound can cut short: what has reached the node is
    // then still read and counted, for the reserve kept for counting. After
    // an input gone quiet, the counting ends as soon as it is quiet again.
    until = std::max(until, Clock::now() + answer_reserve());
    const Clock::duration quiet = exit_quiet();
    Clock::time_point last = Clock::now();
    std::uint64_t before = left_;
    count_arrived();
    if (drained && left_ == before) return;
    while (Clock::now() < until && !(drained && Clock::now() - last >= quiet)) {
        answer_delivered_stops();
        before = left_;
        if (worker->poll_in(std::min(kDeliveryLookMs, static_cast<long>(left_until(until).count())))) count_arrived();
        if (left_ > before) last = Clock::now();
    }
}

void ArchiveNode::log_left(bool drained, const std::optional<Value>& open_scan) {
    if (left_ == 0) return;
    const std::string why = drained ? "storing ended when the node's input went quiet"
                                    : "the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(exit_flush_ms()) + ") ran out";
    node_log().error(std::string(kNodeName) + ": " + why + ": " + std::to_string(left_) +
                     " messages that had reached the node were not stored" +
                     (!open_scan ? "" : " (scan " + repr(*open_scan) + " was open: its files hold what came before them)") +
                     "; what their senders still hold stays with them, and what was still on its way to the node when "
                     "it closed is lost and cannot be counted");
}

void ArchiveNode::handle(const Routed& received) {
    logging::Logger& log = node_log();
    const std::string name = kNodeName;
    std::optional<NodeMessage> message = read_node_message(received, name, log);
    if (!message) return;
    const Bytes identity = message->from.reply_to();  // every reply goes to the sender's live connection
    Value& record = message->record;
    const std::string& kind = message->kind;
    auto handler = handlers().find(kind);
    if (handler == handlers().end()) {
        log.error(name + ": " + kind + ": unexpected message kind, ignored");
        return;
    }
    if (!replaced_.admit(record, message->from)) {
        if (kind == "detector_scan_stop") {
            reply_to_stop(identity, std::string(kStopErrorPrefix) + "scan " + repr(record.get("scan_id")) +
                                        " was replaced by a newer start: nothing written");
        }
        return;
    }
    try {
        (this->*(handler->second))(identity, record);
    } catch (...) {  // a hook may throw anything
        log.error(name + ": " + kind + " failed: " + failure_text(std::current_exception()));
    }
}

void ArchiveNode::gui_scan_start(const Bytes& identity, Value& record) {
    panel_ctl_start = record;
    kept_command_started_ = false;
    filelist_dir_name = Value();
    worker->send_dumps_id(identity, record);
}

void ArchiveNode::check_kept_command(const Value& message) {
    if (!panel_ctl_start.is_map() || !message.is_map()) return;
    const Value* kept = panel_ctl_start.as_map().find("scan_id");
    const Value* own = message.as_map().find("scan_id");
    if (!kept || !own) return;
    if (same_scan_id(*kept, *own)) {
        kept_command_started_ = true;
    } else if (!kept_command_started_) {
        node_log().warning(std::string(kNodeName) + ": the start of scan " + repr(*own) +
                           " takes the kept gui_scan_start of scan " + repr(*kept) +
                           ", whose own start has not come yet: the command overtook this scan, whose files carry "
                           "scan_id " + repr(*kept));
    }
}

void ArchiveNode::get_current_filelist(const Bytes& identity, Value&) {
    worker->send_dumps_id(identity, Map{{"filelist_dir_name", filelist_dir_name}});
}

}  // namespace kel::archive
