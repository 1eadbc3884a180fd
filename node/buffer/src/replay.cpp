// The replay of a stored scan to the node's outputs.
#include <cerrno>
#include <functional>

#include "kel/buffer/spool_node.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/raw_map.hpp"
#include "kel/logging.hpp"
#include "kel/spool.hpp"

namespace kel::buffer {

namespace {

logging::Logger& node_log() { return logging::getLogger(); }

constexpr const char* kReplayKeys[] = {"scan_id", "filepath_store_dir", "filepath_store_filename"};

std::string id_text(const Value& scan_id) { return scan_id.is_text() ? scan_id.as_text() : repr(scan_id); }

// A paced call made again when a signal (SIGTERM) interrupted its wait: the
// call then tests the stop flag.
Paced uninterrupted(const std::function<Paced()>& call) {
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

}  // namespace

void SpoolNode::replay(const Value& command, const Buffer& command_frame) {
    logging::Logger& log = node_log();
    for (const char* key : kReplayKeys) {
        if (!command.contains(key)) {
            log.error(name + ": kel_spool_to_file ignored, nothing sent: no '" + key + "'");
            return;
        }
    }
    const Value& scan_id = command.at("scan_id");
    try {
        spool_key(scan_id);
    } catch (const SpoolError& e) {
        log.error(name + ": kel_spool_to_file ignored, nothing sent: " + e.what());
        return;
    }

    // Every stored record is checked to decode, but only the first is decoded
    // whole: the others are sent as the bytes read, chosen by their scan_type.
    ForwardScan scan;
    try {
        scan = kel_spool_read_scan_to_forward(scan_id);
        failures_.succeeded();
    } catch (const SpoolError& e) {
        failures_.failed("kel_spool_to_file", scan_id, e, false);
        return;
    }
    write_unstored();
    warn_of_gap(scan_id, scan.frames.size());
    if (scan.frames.empty()) {
        log.warning(name + ": kel_spool_to_file: no stored scan " + id_text(scan_id) + ", nothing sent");
        return;
    }
    if (!scan.first.is_map()) {
        log.error(name + ": kel_spool_to_file: the first stored record of scan " + id_text(scan_id) +
                  " is no record, nothing sent");
        return;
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
        scan.frames.front() = Buffer::adopt(with_entries(read_raw_map(scan.frames.front().view()), set));
    } catch (const DecodeError& e) {
        log.error(name + ": kel_spool_to_file: the targets cannot be written into the first stored record of scan " +
                  id_text(scan_id) + ", nothing sent: " + e.what());
        return;
    }

    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (stop_ && stop_->load()) {  // the node ends: the replay ends with it
            log.error(name + ": replay of scan " + id_text(scan_id) + " to " +
                      Worker::address(outputs[k]->ip, outputs[k]->port) + " not made: the node was stopped");
            continue;
        }
        replay_to(k, scan, scan_id);
    }
    log.info(name + ": replayed scan " + id_text(scan_id) + " (" + std::to_string(scan.frames.size()) +
             " records) to " + std::to_string(outputs.size()) + " outputs");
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

bool SpoolNode::replay_to(std::size_t k, const ForwardScan& scan, const Value& scan_id) {
    Worker& output = *outputs[k];
    PacedOutput& paced = paced_[k];
    std::size_t untyped = 0;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        if (output.filter) {
            if (!scan.scan_types[i]) {
                ++untyped;
                continue;
            }
            if (!output.passes_scan_type(*scan.scan_types[i])) continue;
        }
        chosen.push_back(i);
    }
    const std::string what = "replay of scan " + id_text(scan_id);
    const std::size_t due = chosen.size();
    // The replay is done once the consumer has taken it all: a slow or stuck
    // consumer with a live connection holds it, however long.
    auto give_up = [&](Paced how, std::size_t not_sent) {
        const std::string cause = how == Paced::stopped ? std::string("abandoned by the node's end") : paced.gone_cause();
        paced.report_given_up(cause, what, not_sent + paced.abandon());
        return false;
    };
    for (std::size_t n = 0; n < due; ++n) {
        replaying_ = what + ": " + std::to_string(due - n) + " of its " + std::to_string(due) + " records not yet sent";
        // shares the bytes read from Redis
        const Paced result = uninterrupted([&] { return paced.send(scan.frames[chosen[n]]); });
        if (result != Paced::done) return give_up(result, due - n);
    }
    replaying_ = what + ": every record handed over, waiting while they leave";
    if (const Paced drained = uninterrupted([&] { return paced.drain(); }); drained != Paced::done) {
        return give_up(drained, 0);
    }
    if (untyped > 0) {
        node_log().warning(name + ": " + what + ": " + std::to_string(untyped) +
                           " records without 'scan_type' not sent to the filtered output " + paced.address());
    }
    return true;
}

}  // namespace kel::buffer
