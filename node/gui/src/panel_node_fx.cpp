/*
 * Stores one scan at a time through the Scan states None, Prepared, Opened, OpenFailed and Closed,
 * moved by gui_scan_start, detector_scan_start, collects and stops. gui_scan_start builds a fresh
 * StorageData and answers at once. The detector start opens it, collects store rows into it, and
 * the stop closes it and answers '<type>_ok' or '<type>_error: <reason>'. unstored_ remembers the
 * stops' answers so that a repeated stop gets the same reply. replaced_ drops records of scans a
 * newer start replaced. When computerCenter is enabled, a clean stop posts the scan's metadata;
 * those deliveries are checked before each receive and settled in close().
 */
#include "kel/gui/panel_node_fx.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "kel/centerfeed.hpp"
#include "kel/errors.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"
#include "kel/file_chmod.hpp"
#include "kel/pathtools.hpp"
#include "kel/scan_record.hpp"
#include "kel/settings/switches.hpp"
#include "kel/fabric/port.hpp"

namespace kel::panel_fx {

namespace {

// Throws KeyError when the value under `key` is null, naming the key in the message.
const Value& required(const Value& command, const char* key) {
    const Value& v = command.get(key);
    if (v.is_null()) throw KeyError(std::string("gui_scan_start needs a non-null '") + key + "'");
    return v;
}

}  // namespace

PanelNode::PanelNode()
    : worker(ROUTER, gui.ip.is_text() ? gui.ip.as_text() : std::string(), setting_port(gui.port, "gui.port"), false),
      replaced_("PanelNode_fx", logging::getLogger()) {}

void PanelNode::close() {
    // A record on its way gets until the close's one deadline to be
    // delivered; the rest is given up, counted in one ERROR.
    std::vector<kafka::Delivery*> open;
    for (auto& delivery : deliveries_) open.push_back(delivery.get());
    // Every pending delivery shares the single end deadline; the list is cleared afterwards
    // whatever the outcome.
    kafka::settle_by(open, end_deadline());
    deliveries_.clear();
    worker.close();
}

void PanelNode::wait_for_message() {
    // How often a delivery report is looked for while a message is awaited.
    constexpr long kDeliveryLookMs = 20;
    while (true) {
        // A finished delivery is erased before check() runs, so a failed delivery throws from recv
        // once and is not checked again. Unfinished ones stay in the list.
        auto known = std::find_if(deliveries_.begin(), deliveries_.end(), [](auto& d) { return d->done(); });
        if (known != deliveries_.end()) {
            const std::unique_ptr<kafka::Delivery> delivery = std::move(*known);
            deliveries_.erase(known);
            delivery->check();  // a record not delivered is this call's failure
            continue;
        }
        // With nothing pending this returns at once. Otherwise it looks at the reports every 20 ms
        // until poll_in finds input.
        if (deliveries_.empty() || worker.poll_in(kDeliveryLookMs)) return;
    }
}

void PanelNode::stamp(Value& message) const {
    message["scan_type"] = scan_type;
    message["extra"] = gui_extra;
}

Value PanelNode::recv(std::int64_t) {
    wait_for_message();
    gui::Received in = gui::receive_message(worker);
    gui::print_progress(index, in.record);
    const std::string type = gui::kind_of(in.record);
    // A record of a replaced scan is dropped with a null result. Only a detector stop gets an
    // error reply naming its scan_id; a gui stop gets none.
    if (!replaced_.admit(in.record, in.from)) {
        if (type == "detector_scan_stop") {
            worker.send_string_back(in.identity, type + "_error: scan " + repr(in.record.get("scan_id")) +
                                                     " was replaced by a newer start: nothing stored");
        }
        return Value();
    }
    if (type == "gui_scan_start") return on_gui_scan_start(in);
    if (type == "detector_scan_start") return on_scan_start(in.record);
    if (type == "detector_scan_collect") return on_collect(in.record);
    if (type == "detector_scan_stop" || type == "gui_scan_stop") return on_stop(in, type);
    gui::print_unexpected(in.record);
    return Value();
}

Value PanelNode::on_gui_scan_start(gui::Received& in) {
    const Value& command = in.record;
    // Both required keys are read before any member changes, so a start missing either one leaves
    // the previous scan untouched.
    const Value frame_count = required(command, "frame_count");
    const Value new_scan_type = required(command, "scan_type");
    scan_type = new_scan_type;
    gui_scan_id_ = command.get("scan_id");
    // The previous StorageData is replaced whatever state it was in, and the previous scan's
    // failure texts are cleared with it.
    auto fresh = std::make_unique<StorageData>();
    storage = std::move(fresh);
    scan_ = Scan::Prepared;
    unstored_.scan_prepared();
    open_failure_.clear();
    stop_failure_.clear();
    storage->set_scan_type(scan_type);
    storage->set_count(frame_count);
    storage->set_filepath_store_dir(command.get("filepath_store_dir"));
    storage->set_filepath_store_filename(command.get("filepath_store_filename"));
    storage->metadata_gui = command.get("metadata_generator");
    worker.send_string_back(in.identity, "gui_scan_start_ok");
    gui_extra = command.get("extra");
    return command;
}

Value PanelNode::on_scan_start(Value& message) {
    index = 0;
    if (!storage) throw std::runtime_error("detector_scan_start before any gui_scan_start: there is no storage object");
    // Each gui_scan_start allows a single open. A second detector start, or one after a failed
    // open, is refused until the next gui_scan_start.
    if (scan_ != Scan::Prepared)
        throw std::runtime_error("detector_scan_start: the storage object of this scan was opened already; "
                                 "the next scan needs its own gui_scan_start");
    unstored_.scan_opened();
    message["time"] = local_time_text();
    try {
        storage->open(message.as_map());
    } catch (const std::exception& e) {
        // The kept reason lets later collects and the stop report why nothing is stored. The
        // exception still leaves recv.
        scan_ = Scan::OpenFailed;
        open_failure_ = e.what();
        storage->discard();  // a start that failed leaves no file behind
        throw;
    }
    scan_ = Scan::Opened;
    message["scan_type"] = scan_type;
    scan_id = message.get("scan_id");
    unstored_.open_as(scan_id, gui_scan_id_);  // a GUI's stop may name the scan as its command did
    message["extra"] = gui_extra;
    return message;
}

Value PanelNode::on_collect(Value& message) {
    // Each collect that finds no open scan is counted as dropped before it throws. A later stop in
    // Prepared then refuses because of that count.
    if (scan_ != Scan::Opened) unstored_.collect_dropped();
    switch (scan_) {
        case Scan::None:
            throw std::runtime_error("detector_scan_collect before any gui_scan_start: there is no storage object");
        case Scan::Prepared:
            throw std::runtime_error("detector_scan_collect before the scan's detector_scan_start: not stored");
        case Scan::OpenFailed:
            throw std::runtime_error("detector_scan_collect of a scan whose start failed: not stored (" + open_failure_ + ")");
        case Scan::Closed:
            throw std::runtime_error("detector_scan_collect after the scan's stop: not stored; the next scan needs its "
                                     "gui_scan_start and detector_scan_start");
        case Scan::Opened: break;
    }
    storage->store(message.as_map());
    // The index rises only after store returns, so a collect whose store throws does not advance
    // it.
    ++index;
    stamp(message);
    return message;
}

std::pair<Value, Value> PanelNode::written_name() const {
    // With no storage at all, both names are null.
    if (!storage) return {};
    // After a file is written, the names come from the last file's path. If that path lies in the
    // kept folder, it is expressed relative to that folder; otherwise it is split into its own
    // parent and filename, e.g. "/tmp/x.h5" gives ("/tmp", "x.h5"). Before any file exists, the
    // configured dir and filename are reported as they were given.
    if (!storage->fs.empty()) {
        const std::string path = storage->fs.back()->path();
        if (storage->filepath_dir) {
            try {
                return {Value(*storage->filepath_dir), Value(name_in_folder(path, *storage->filepath_dir))};
            } catch (const std::invalid_argument&) {  // not written in the kept folder: its own folder
            }
        }
        const std::filesystem::path written(path);
        return {Value(written.parent_path().string()), Value(written.filename().string())};
    }
    return {storage->filepath_dir ? Value(*storage->filepath_dir) : Value(),
            storage->filepath_filename ? Value(*storage->filepath_filename) : Value()};
}

Value PanelNode::on_stop(gui::Received& in, const std::string& type) {
    Value& message = in.record;
    std::string refusal;
    bool closing = false;
    try {
        message["time"] = local_time_text();
        switch (scan_) {
            case Scan::None: refusal = "no gui_scan_start came before this stop: there is no scan to close"; break;
            case Scan::Prepared:
                // A detector stop repeating the last scan's id gets that scan's earlier answer,
                // even though the next scan's command has already arrived.
                if (type == "detector_scan_stop" && unstored_.repeats_last(message.get("scan_id"))) {
                    // the last scan's stop again, after the next scan's command
                    refusal = unstored_.last_answer().value_or(std::string());
                    break;
                }
                // a prepared scan given up before its start: nothing to close
                if (unstored_.dropped() > 0) stop_failure_ = unstored_.refuse(message.get("scan_id"));
                refusal = stop_failure_;
                break;
            case Scan::OpenFailed:  // answered so again after the next scan's command too
                refusal = "the scan was never stored: its start failed: " + open_failure_;
                // The refusal is recorded under a stop ticket, so a repeat of this stop is
                // answered the same way later.
                unstored_.answered(unstored_.stopped(message.get("scan_id")), refusal);
                break;
            case Scan::Closed:  // a repeated stop: the scan's files are closed already
                // A repeat of the last stop gets that stop's answer; a stop naming any other scan
                // gets a refusal from UnstoredStops.
                refusal = unstored_.repeats_last(message.get("scan_id"))
                              ? unstored_.last_answer().value_or(std::string())
                              : unstored_.refuse(message.get("scan_id"));
                break;
            case Scan::Opened: {
                // A stop naming another scan is refused and the open scan stays Opened, so its own
                // stop can still close it.
                if (const std::optional<std::string> another = unstored_.stop_of_another(message.get("scan_id"))) {
                    refusal = *another;  // not this scan's stop: it stays open
                    logging::getLogger().error("PanelNode_fx: " + type + " of another scan than the open one: " + refusal);
                    break;
                }
                // The state is Closed before close() runs, so a second stop lands in the Closed
                // case even if close() throws.
                scan_ = Scan::Closed;
                // Its repeats name the scan as this stop does, whatever the
                // start named; a stop that names none stands for the scan as stored.
                const Value& named = message.get("scan_id");
                // A stop without a scan_id is recorded under the scan_id taken from the detector
                // start.
                const std::uint64_t ticket = unstored_.stopped(named.is_null() ? scan_id : named);
                storage->close(message.as_map());
                // A scan whose files were not written whole is not reported as stored.
                for (const std::string& failure : storage->close_failures)
                    stop_failure_ += (stop_failure_.empty() ? "" : "; ") + failure;
                if (const std::optional<std::string> cut = replaced_.cut())
                    stop_failure_ += (stop_failure_.empty() ? "" : "; ") + *cut;
                refusal = stop_failure_;
                unstored_.answered(ticket, refusal);
                // Only a close with no failure at all counts as closing. That alone triggers the
                // metadata post and the file modes below.
                closing = refusal.empty();
                if (!refusal.empty()) {
                    logging::getLogger().error("PanelNode_fx: " + type + " of scan " + repr(scan_id) + " failed: " + refusal);
                }
                break;
            }
        }
    } catch (const std::exception& e) {
        // An exception inside the switch is printed. The stop is still answered with whatever
        // refusal had been set by then.
        std::cout << e.what() << std::endl;
    }
    if (refusal.empty()) {
        worker.send_string_back(in.identity, type + "_ok");
    } else {
        std::cout << type << ": " << refusal << std::endl;
        worker.send_string_back(in.identity, type + "_error: " + refusal);
    }
    stamp(message);
    if (equals_true(computerCenter.enable)) {
        auto [dir, name] = written_name();
        // The reported scan_id is the one from the detector start, not the one the stop named.
        message["scan_id"] = scan_id;
        message["filepath_store_dir"] = dir;
        message["filepath_store_filename"] = name;
        message["metadata_generator"] = storage ? storage->metadata_gui : Value();
        // Reported once per scan, with the names of the files really written.
        if (closing) {
            // Followed by the next calls: the stop does not wait for the broker.
            deliveries_.push_back(post_metadata_to_computer(computerCenter, message));
            // Every file gets its mode; the first failure is reported after.
            std::exception_ptr failure;
            for (const auto& f : storage->fs) {
                try {
                    file_chmod(f->path(), computerCenter.mod);
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            }
            // This throws after the stop was answered and the metadata queued, so recv fails
            // although the client saw the reply.
            if (failure) std::rethrow_exception(failure);
        }
    }
    return message;
}

}  // namespace kel::panel_fx
