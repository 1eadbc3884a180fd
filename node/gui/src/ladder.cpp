/*
 * Handles one scan message per recv call. Each message read at the ROUTER is first checked against
 * ReplacedScans. A start then opens a fresh StorageData, each collect is stored up to `count`, and
 * a stop closes the storage and answers the sender with a JSON stop record. start_failure_ carries
 * a failed start on to its stop's answer, and UnstoredStops decides how a stop that comes outside
 * a scan is answered.
 */
#include "kel/gui/ladder.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "kel/dict_kel_core.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/gui/panel_core.hpp"
#include "kel/logging.hpp"
#include "kel/fabric/port.hpp"

namespace kel::ladder {

namespace {

// The handler is registered during static initialization of this translation unit; the
// constructor's (void) use only references the variable.
const bool registered = register_scan_handler(
    "ladder", [](const Value& conf) { return std::unique_ptr<gui::ScanHandler>(new Ladder(conf)); });

}  // namespace

// `detector` is declared before `worker` and `count`, so it is constructed first and their
// initializers can read it; a non-text detector.ip gives the ROUTER an empty host.
Ladder::Ladder(const Value&)
    : worker(ROUTER, detector.ip.is_text() ? detector.ip.as_text() : std::string(),
             setting_port(detector.port, "detector.port"), false),
      count(detector.count.as_int()),
      replaced_("Ladder", logging::getLogger()) {
    (void)registered;
}

Value Ladder::recv(std::int64_t) {
    gui::Received in = gui::receive_message(worker);
    Value& message = in.record;
    std::cout << "vup: kel recv " << index << " data" << std::endl;
    logging::getLogger().info("kel recv: " + repr(message));
    const std::string type = gui::kind_of(message);
    // A record of a replaced scan is neither stored nor counted in `index`; only its stop gets an
    // answer, so a sender waiting on a stop reply still receives one.
    if (!replaced_.admit(message, in.from)) {
        if (type == "detector_scan_stop") {
            worker.send(in.identity, ZMQ_SNDMORE);
            worker.send_json(Map{{"stop", "error"},
                                 {"error", "scan " + repr(message.get("scan_id")) +
                                               " was replaced by a newer start: nothing stored"}});
        }
        return Value();
    }
    if (type == "detector_scan_start") {
        // Clearing the scan state before `open` means a failing open leaves no scan in progress,
        // and its stop is answered from start_failure_.
        index = 0;
        storage.reset();
        start_failure_.clear();
        unstored_.scan_opened();
        auto scan = std::make_unique<StorageData>();
        scan->set_scan_type("ladder");
        scan->set_count(count);
        try {
            scan->open(message.as_map());
        } catch (const std::exception& e) {
            start_failure_ = e.what();
            scan->discard();  // a start that failed leaves no file behind
            throw;
        }
        storage = std::move(scan);
        return message;
    }
    if (type == "detector_scan_collect") {
        if (!storage) {
            unstored_.collect_dropped();
            throw std::runtime_error("detector_scan_collect outside a scan: no detector_scan_start came before it");
        }
        // With count 100, the collects seen at index 0 to 99 are stored; the 101st finds index 100
        // and throws before anything is stored.
        if (index >= count) throw std::runtime_error("detector send frame more than count");
        storage->store(message.as_map());
        ++index;
        return message;
    }
    if (type == "detector_scan_stop") {
        const Value stop_id = message.get("scan_id");
        std::string failure;  // what was wrong with the scan's files
        // Close failures and the replaced_.cut text are joined with "; ". An empty `failure`
        // yields {"stop": "ok"}.
        if (storage || !start_failure_.empty()) {
            if (storage) {
                storage->close(message.as_map());
                for (const std::string& f : storage->close_failures) failure += (failure.empty() ? "" : "; ") + f;
                if (const std::optional<std::string> cut = replaced_.cut())
                    failure += (failure.empty() ? "" : "; ") + *cut;
                storage.reset();
            } else {
                failure = "the scan was never stored: its start failed: " + std::exchange(start_failure_, std::string());
            }
            unstored_.answered(unstored_.stopped(stop_id), failure);
        } else if (unstored_.repeats_last(stop_id)) {
            std::cout << "detector_scan_stop outside a scan: nothing to close; answered as the scan's first stop" << std::endl;
            failure = unstored_.last_answer().value_or(std::string());
        } else {
            failure = unstored_.refuse(stop_id);
        }
        // The identity frame goes first with SNDMORE so the ROUTER routes the JSON answer back to
        // the sender's connection.
        worker.send(in.identity, ZMQ_SNDMORE);
        if (failure.empty()) {
            worker.send_json(Map{{"stop", "ok"}});
        } else {
            logging::getLogger().error("ladder: detector_scan_stop failed: " + failure);
            worker.send_json(Map{{"stop", "error"}, {"error", failure}});
        }
        return message;
    }
    gui::print_unexpected(message);
    return Value();
}

}  // namespace kel::ladder
