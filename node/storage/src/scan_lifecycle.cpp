// The scan handlers of the storage node: start, collect, stop and the stop hook.
//
// A scan is open from a start whose files all opened to its stop. What the
// node does outside an open scan:
// - a start while a scan is open closes the open scan's files first (without
//   stop values, without a scan metadata record);
// - a start that fails (a hook, the file set, a writer call) closes what it
//   opened and leaves no scan open; its stop is answered with the failure;
// - collects with no scan open are not written (the first is logged, the
//   others counted);
// - a stop with no scan open writes nothing, runs no hook and sends no scan
//   metadata record. It is answered with the start's failure when the scan's
//   start failed; as the first stop was when it repeats the last stop the
//   node handled (UnstoredStops); otherwise with a failure: the node did not
//   store that scan (it was started anew in the middle of it, say).
// A stop that names another scan than the open one (by the id its start
// named, or the one it is stored under) is answered with a failure naming
// both; the open scan stays open, its later records are stored and its own
// stop closes it.
// A stop closes every file even when one of them fails; any failure of the
// stop (writer, hook, computing centre) is answered with
// "detector_scan_stop_error: <reason>", and after a writer or hook failure
// no scan metadata record is sent.
#include <algorithm>

#include "hook_lookup.hpp"
#include "kel/archive/archive_node.hpp"
#include "kel/depotline/hdf5.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/dropped_messages.hpp"
#include "kel/scan_record.hpp"
#include "kel/settings/instances.hpp"
#include "node_log.hpp"

namespace kel::archive {

namespace {

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

// Every key of `over` written over `base` (a record).
void write_over(Value& base, const Value& over) {
    if (!over.is_map()) return;
    for (const auto& [key, value] : over.as_map()) base.as_map().set(key, value);
}

}  // namespace

std::vector<std::string> ArchiveNode::close_files(bool stopped, const Value& stop_message) {
    std::vector<std::string> failures;
    for (File& f : filelist) {
        if (!f.fs || !f.fs->is_open()) continue;
        if (stopped && !f.fs->stopped()) {
            try {
                f.fs->create_dataset_map(f.filters.filter_stop.filter(stop_message));
            } catch (const depotline::Stopped&) {
                // told by the close below
            } catch (const std::exception& e) {
                failures.push_back("stop values of '" + f.filepath + "': " + e.what());
            }
        }
        try {
            if (stopped) {
                f.fs->close(true, computerCenter.CTType, computerCenter.identify, read_back_by_);
            } else {  // nobody is told the file is whole: it is not read back
                f.fs->close_unread();
            }
        } catch (const depotline::Stopped& e) {
            failures.push_back(e.what());
        } catch (const std::exception& e) {
            failures.push_back("closing '" + f.filepath + "': " + e.what());
        }
    }
    return failures;
}

void ArchiveNode::abandon_open_scan(const std::string& why) {
    scan_open_ = false;
    node_log().warning(std::string(kNodeName) + ": scan " + repr(scan_id) + " was not stopped (" + why +
                       "): its files are closed without stop values and without a read back, it gets no answer, and no scan "
                       "metadata record is sent");
    for (const std::string& failure : close_files(false, Value())) node_log().error(std::string(kNodeName) + ": " + failure);
}

void ArchiveNode::detector_scan_start(const Bytes&, Value& record) {
    const std::string now = local_time_text();
    record["time"] = now;
    computerCenter.startTime = now;
    if (scan_open_) abandon_open_scan("a new scan started");
    start_failure_.clear();
    unstored_.scan_opened();
    frame_ = 0;
    unwritten_.clear();
    try {
        Value start = record;
        check_kept_command(record);
        write_over(start, panel_ctl_start);
        if (auto hook = find_collect_start(functionParser().dirpath)) {
            Value result = (*hook)(Value(start));
            if (!result.is_map()) throw HookError(std::string("collect_start returned a ") + result.kind_name() + ", not a record");
            start = std::move(result);
        }
        panel_ctl_start_process(start);
        scan_id = start.contains("scan_id") ? start.at("scan_id") : Value(-1);
        computerCenter.set_scan_id(scan_id);
        // a stop names the scan as its start did, or as it is stored
        unstored_.open_as(record.get("scan_id"), start.contains("scan_id") ? scan_id : Value());
        const Value& metadata = start.get("metadata_generator");
        for (File& f : filelist) {
            f.setFS(depotline::open(f.filepath));
            try {
                f.fs->create_dataset_map(f.get_initmetadata_to_dict());
                if (!metadata.is_null()) f.fs->create_dataset_map(metadata);
                f.fs->create_dataset_map(f.filters.filter_start.filter(start));
                f.fs->create_dataset_append(Value(f.filters.filter_collect.getAllDatasetInfos()));
                f.fs->create_dataset_append_split(Value(f.filters.filter_collect_split.getAllSplitDatasetInfos()));
                f.fs->flush();  // the start on the disk before the first row: a later refused write keeps it
            } catch (const depotline::Stopped& e) {  // a write the system refused: the start fails naming the file
                throw depotline::Stopped("'" + f.fs->filepath() + "': " + e.what());
            }
        }
        report_written_names(filelist, filelist_dir_name, computerCenter);
    } catch (...) {
        start_failure_ = failure_text(std::current_exception());
        node_log().error(std::string(kNodeName) + ": detector_scan_start failed, no scan is open: " + start_failure_);
        // A failed start leaves no file behind.
        for (File& f : filelist)
            if (f.fs) f.fs->discard();
        return;
    }
    scan_open_ = true;
    std::string paths;
    for (const File& f : filelist) paths += (paths.empty() ? "" : ", ") + f.filepath;
    node_log().info(std::string(kNodeName) + ": scan " + repr(scan_id) + " started: " + paths);
}

void ArchiveNode::log_refusals(const std::vector<depotline::Refusal>& refused, const Filter& filter) {
    for (const depotline::Refusal& r : refused) {
        node_log().error(std::string(kNodeName) + ": scan " + repr(scan_id) + ", key '" + filter.key_of(r.name) +
                         "', frame " + std::to_string(frame_) + ": " + r.message);
    }
}

void ArchiveNode::log_unwritten(const File& f, const std::string& why) {
    const std::uint64_t n = ++unwritten_[f.filepath];
    if (!drop_reported(n)) return;
    node_log().error(std::string(kNodeName) + ": scan " + repr(scan_id) + ", frame " + std::to_string(frame_) + ": '" +
                     f.filepath + "' not written: " + why + "; " + std::to_string(n) +
                     (n == 1 ? " collect" : " collects") + " of this scan not written to it so far");
}

void ArchiveNode::detector_scan_collect(const Bytes&, Value& record) {
    if (!scan_open_) {
        const bool first = unstored_.dropped() == 0;
        unstored_.collect_dropped();
        if (first) {
            node_log().error(std::string(kNodeName) + ": detector_scan_collect with no scan open: not written" +
                             (start_failure_.empty() ? "" : " (the scan start failed)") +
                             "; further ones until the next start are only counted");
        }
        return;
    }
    for (File& f : filelist) {
        try {
            if (f.fs->stopped()) f.fs->flush();  // throws why
            std::vector<std::string> held;
            const Filter& collect = f.filters.filter_collect;
            log_refusals(f.fs->dataset_append_map(collect.filter(record, &held), held), collect);
            held.clear();
            const Filter& split = f.filters.filter_collect_split;
            log_refusals(f.fs->dataset_append_split_map(split.filter(record, &held), computerCenter.CTType,
                                                        computerCenter.identify, held),
                         split);
            f.fs->flush();
        } catch (const depotline::Stopped& e) {
            log_unwritten(f, e.what());
        } catch (const std::exception& e) {
            node_log().error(std::string(kNodeName) + ": detector_scan_collect: '" + f.filepath + "': " + e.what());
        }
    }
    ++frame_;
}

void ArchiveNode::process_collect_stop(ComputerCenter& center, const Value& stop_message, std::vector<File>& files) {
    auto hook = find_collect_stop(functionParser().dirpath);
    if (!hook) return;
    std::vector<std::string> failures;
    for (File& f : files) {
        Value stop_record = f.fields();
        write_over(stop_record, stop_message);
        try {
            (*hook)(center, stop_record);
        } catch (...) {
            failures.push_back("'" + f.filepath + "': " + failure_text(std::current_exception()));
        }
    }
    if (!failures.empty()) throw HookError("collect_stop failed: " + joined(failures));
}

void ArchiveNode::detector_scan_stop(const Bytes& identity, Value& record) {
    const std::string now = local_time_text();
    record["time"] = now;
    computerCenter.endTime = now;
    const std::string name = kNodeName;
    if (!scan_open_) {
        stop_with_no_scan_open(identity, record.get("scan_id"));
        return;
    }
    if (const std::optional<std::string> another = unstored_.stop_of_another(record.get("scan_id"))) {
        node_log().error(name + ": detector_scan_stop of another scan than the open one: " + *another);
        reply_to_stop(identity, kStopErrorPrefix + *another);
        return;
    }

    // Its repeats name the scan as this stop does, whatever the kept GUI
    // command wrote over the start; a stop that names none stands for the
    // scan as stored.
    const Value& named = record.get("scan_id");
    const std::uint64_t ticket = unstored_.stopped(named.is_null() ? scan_id : named);
    scan_open_ = false;
    std::vector<std::string> failures = close_files(true, record);
    if (std::optional<std::string> cut = replaced_.cut()) failures.push_back(std::move(*cut));
    try {
        process_collect_stop(computerCenter, record, filelist);
    } catch (...) {
        failures.push_back(failure_text(std::current_exception()));
    }
    if (failures.empty()) {
        try {
            // The stop is answered once the record's delivery is known; the
            // loop serves the next messages meanwhile.
            if (auto delivery = computerCenter.begin_send2tarel()) {
                node_log().info(name + ": scan " + repr(scan_id) +
                                ": files closed; its stop is answered once its scan metadata record's delivery is known");
                pending_stops_.push_back({identity, scan_id, ticket, std::move(delivery), std::string()});
                return;
            }
        } catch (const std::exception& e) {
            failures.push_back(std::string("scan metadata record not sent: ") + e.what());
        }
    } else {
        failures.push_back("no scan metadata record sent");
    }
    answer_stop(identity, scan_id, ticket, failures);
}

void ArchiveNode::log_dropped_collects(const std::string& when) {
    if (unstored_.dropped() == 0) return;
    node_log().error(std::string(kNodeName) + ": " + std::to_string(unstored_.dropped()) +
                     " detector_scan_collect with no scan open were not written" + when);
}

void ArchiveNode::stop_with_no_scan_open(const Bytes& identity, const Value& stop_id) {
    const std::string name = kNodeName;
    log_dropped_collects("");
    if (!start_failure_.empty()) {
        const std::string failure = "the scan start failed: " + start_failure_;
        node_log().error(name + ": detector_scan_stop of a scan whose start failed: nothing written");
        unstored_.answered(unstored_.stopped(stop_id), failure);
        reply_to_stop(identity, kStopErrorPrefix + failure);
    } else if (unstored_.repeats_last(stop_id)) {
        node_log().warning(name + ": detector_scan_stop of scan " + repr(stop_id) +
                           " again: nothing written, no scan metadata record sent; answered as its first stop");
        if (const std::optional<std::string> known = unstored_.last_answer()) {
            reply_to_stop(identity, known->empty() ? std::string(kStopOk) : kStopErrorPrefix + *known);
        } else {  // the first stop's answer waits for its record's delivery
            pending_stops_.push_back({identity, stop_id, unstored_.last_ticket(), nullptr, std::string(), true});
        }
    } else {
        const std::string failure = unstored_.refuse(stop_id);
        node_log().error(name + ": detector_scan_stop with no scan open: " + failure);
        reply_to_stop(identity, kStopErrorPrefix + failure);
    }
}

std::string ArchiveNode::stop_reply(const Value& stopped_scan, std::uint64_t ticket, const std::vector<std::string>& failures) {
    const std::string name = kNodeName;
    unstored_.answered(ticket, joined(failures));
    if (failures.empty()) {
        node_log().info(name + ": scan " + repr(stopped_scan) + " stopped");
        return kStopOk;
    }
    const std::string why = joined(failures);
    node_log().error(name + ": detector_scan_stop of scan " + repr(stopped_scan) + " failed: " + why);
    return std::string(kStopErrorPrefix) + why;
}

void ArchiveNode::answer_stop(const Bytes& identity, const Value& stopped_scan, std::uint64_t ticket,
                              const std::vector<std::string>& failures) {
    reply_to_stop(identity, stop_reply(stopped_scan, ticket, failures));
}

void ArchiveNode::reply_to_stop(const Bytes& identity, std::string reply) {
    const bool behind = std::any_of(pending_stops_.begin(), pending_stops_.end(),
                                    [&](const PendingStop& p) { return p.identity == identity; });
    if (behind) {
        pending_stops_.push_back({identity, Value(), 0, nullptr, std::move(reply)});
    } else {
        worker->send_string_back(identity, reply);
    }
}

void ArchiveNode::answer_delivered_stops() {
    std::vector<Bytes> waiting;  // senders with an earlier stop not answered yet
    for (auto it = pending_stops_.begin(); it != pending_stops_.end();) {
        const bool behind = std::find(waiting.begin(), waiting.end(), it->identity) != waiting.end();
        const bool unknown = it->delivery ? !it->delivery->done() : it->repeat;
        if (behind || unknown) {
            if (!behind) waiting.push_back(it->identity);
            ++it;
            continue;
        }
        if (it->delivery) {
            std::vector<std::string> failures;
            if (!it->delivery->failure().empty())
                failures.push_back("scan metadata record not sent: " + it->delivery->failure());
            it->reply = stop_reply(it->scan_id, it->ticket, failures);
            for (auto later = std::next(it); later != pending_stops_.end(); ++later) {
                if (later->repeat && later->ticket == it->ticket) {
                    later->reply = it->reply;  // a repeat of this stop: the same answer
                    later->repeat = false;
                }
            }
        }
        worker->send_string_back(it->identity, it->reply);
        it = pending_stops_.erase(it);
    }
}

std::chrono::milliseconds ArchiveNode::answer_reserve() {
    return std::min(std::chrono::milliseconds(exit_flush_ms() / 4), std::chrono::milliseconds(250));
}

void ArchiveNode::settle_pending_stops(std::chrono::steady_clock::time_point deadline) {
    std::vector<kafka::Delivery*> deliveries;
    for (PendingStop& stop : pending_stops_)
        if (stop.delivery) deliveries.push_back(stop.delivery.get());
    if (deliveries.empty()) {
        answer_delivered_stops();
        return;
    }
    // The answers to the stops leave within the same bound: the wait for the
    // records ends a little before it.
    kafka::settle_by(deliveries, deadline - answer_reserve(), [this] {
        answer_delivered_stops();
        count_arrived();  // at the node's end, what still comes is counted
    });
    answer_delivered_stops();
}

}  // namespace kel::archive
