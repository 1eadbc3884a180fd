// Replays asked for: the command checked, the scan read from Redis and
// handed to the replayer when it is due.

#include "kel/buffer/spool_node.hpp"
#include "kel/raw_map.hpp"
#include "kel/logging.hpp"
#include "kel/spool.hpp"

namespace kel::buffer {

namespace {

logging::Logger& node_log() { return logging::getLogger(); }

constexpr const char* kReplayKeys[] = {"scan_id", "filepath_store_dir", "filepath_store_filename"};

std::string id_text(const Value& scan_id) { return scan_id.is_text() ? scan_id.as_text() : repr(scan_id); }

}  // namespace

void SpoolNode::replay(const Value& command, const Buffer& command_frame) {
    for (const char* key : kReplayKeys) {
        if (!command.contains(key)) {
            node_log().error(name + ": kel_spool_to_file ignored, nothing sent: no '" + key + "'");
            return;
        }
    }
    try {
        spool_key(command.at("scan_id"));
    } catch (const SpoolError& e) {
        node_log().error(name + ": kel_spool_to_file ignored, nothing sent: " + e.what());
        return;
    }
    asked_.push_back({command, command_frame});
    start_due_replay();
}

void SpoolNode::start_due_replay() {
    while (!stopping_ && !asked_.empty() && replayer_ && replayer_->idle()) {
        Asked next = std::move(asked_.front());
        asked_.pop_front();
        try {
            if (std::optional<PreparedReplay> prepared = prepare(next.command, next.frame))
                replayer_->hand(std::move(*prepared));
        } catch (const std::exception& e) {
            node_log().error(name + ": kel_spool_to_file failed: " + e.what());
        }
    }
}

std::optional<PreparedReplay> SpoolNode::prepare(const Value& command, const Buffer& command_frame) {
    logging::Logger& log = node_log();
    const Value& scan_id = command.at("scan_id");
    // The scan is read in windows; the first is read here, so that a scan that
    // cannot be sent is refused before anything goes out. Every record read
    // is checked to decode, but only the first is decoded whole: the others
    // are sent as the bytes read, chosen by their scan_type.
    std::optional<PreparedReplay> prepared;
    try {
        prepared.emplace(PreparedReplay{kel_spool_scan_windows(scan_id), {}, {}, id_text(scan_id)});
        if (const std::optional<std::string>& cut = prepared->windows.cut()) {
            // What crossed the cut may be lost or out of order: never passed on as a whole scan.
            failures_.succeeded();
            log.error(name + ": kel_spool_to_file: scan " + id_text(scan_id) +
                      " is not whole, nothing sent: its records came over more than one connection (" + *cut + ")");
            return std::nullopt;
        }
        tell_reading(prepared->windows, scan_id);
        prepared->windows.next(prepared->window);
        failures_.succeeded();
    } catch (const SpoolError& e) {
        failures_.failed("kel_spool_to_file", scan_id, e, false);
        return std::nullopt;
    }
    write_unstored();
    ScanWindow& window = prepared->window;
    warn_of_gap(scan_id, static_cast<std::size_t>(prepared->windows.length()));
    if (window.frames.empty()) {
        log.warning(name + ": kel_spool_to_file: no stored scan " + id_text(scan_id) + ", nothing sent");
        return std::nullopt;
    }
    if (!window.first.is_map()) {
        log.error(name + ": kel_spool_to_file: the first stored record of scan " + id_text(scan_id) +
                  " is no record, nothing sent");
        return std::nullopt;
    }
    // The targets go into the first record as it was read, every other byte of
    // it as stored; the target values are the bytes the command carried.
    // Redis keeps the scan as received.
    try {
        const RawMap targets = read_raw_map(command_frame.view());
        std::vector<RawSet> set;
        for (const char* key : {"filepath_store_dir", "filepath_store_filename"}) {
            const RawEntry* target = targets.find(key);
            if (!target) throw DecodeError(std::string("the command's frame has no '") + key + "'");
            set.emplace_back(key, target->value);
        }
        prepared->first = Buffer::adopt(with_entries(read_raw_map(window.frames.front().view()), set));
        window.frames.front() = prepared->first;
    } catch (const DecodeError& e) {
        log.error(name + ": kel_spool_to_file: the targets cannot be written into the first stored record of scan " +
                  id_text(scan_id) + ", nothing sent: " + e.what());
        return std::nullopt;
    }
    return prepared;
}

void SpoolNode::tell_reading(const ScanWindows& windows, const Value& scan_id) {
    if (windows.by_sizes() || windows.length() == 0) return;
    const std::string head = name + ": kel_spool_to_file: scan " + id_text(scan_id);
    const std::string how = ": it is read a record at a time, which costs more the longer the scan";
    if (windows.sizes_kept() == 0) {
        node_log().info(head + " has no record sizes beside it (stored before they were kept)" + how);
        return;
    }
    node_log().warning(head + " holds " + std::to_string(windows.length()) + " records but " +
                       std::to_string(windows.sizes_kept()) +
                       " record sizes (records pushed or sizes changed by other means than the store)" + how);
}

void SpoolNode::warn_of_gap(const Value& scan_id, std::size_t stored) {
    std::int64_t missing = 0;
    try {
        missing = unstored_.of(scan_id);
    } catch (const SpoolError& e) {
        node_log().warning(name + ": kel_spool_to_file: whether scan " + id_text(scan_id) +
                           " lacks records that were not stored is unknown: " + e.what());
        return;
    }
    if (missing <= 0) return;
    node_log().warning(name + ": kel_spool_to_file: scan " + id_text(scan_id) + " is incomplete: " +
                       std::to_string(missing) + (missing == 1 ? " record was" : " records were") +
                       " not stored while Redis failed; the replay sends the " + std::to_string(stored) +
                       " records stored");
}

}  // namespace kel::buffer
