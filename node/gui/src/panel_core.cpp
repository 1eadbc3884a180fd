/*
 * Receives GUI and detector messages on a ROUTER endpoint and hands each to CommandNode as a
 * record. CommandNode keeps the scan's type, extra value and collect count between calls.
 * receive_message accepts only two-frame messages whose payload decodes to a map with a 'type'. A
 * GUI start stores scan_type and extra and is answered at once. Detector starts, collects and
 * stops come back stamped with those values, and starts and collects also carry the index.
 */
#include "kel/gui/panel_core.hpp"

#include <iostream>

#include "kel/codec.hpp"
#include "kel/errors.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/settings/instances.hpp"
#include "kel/fabric/port.hpp"

namespace kel::gui {

Received receive_message(Worker& worker) {
    wait_readable(worker.sock, kStopSlice);  // polled for: no receive waits blind
    Routed routed = worker.recv_routed();
    const std::vector<Bytes>& frames = routed.frames;
    // Frame 0 carries the sender's identity and frame 1 the payload, so a message of three frames
    // throws DecodeError before anything is decoded.
    if (frames.size() != 2)
        throw DecodeError("expected the sender's identity and one payload frame, got a message of " +
                          std::to_string(frames.size()) + " frames");
    Received in{routed.from, routed.from.reply_to(), decode(frames[1].buf)};
    if (!in.record.is_map()) throw TypeError(std::string("the message is no record but a ") + in.record.kind_name());
    if (!in.record.as_map().contains("type")) throw KeyError("the message has no 'type': " + repr(in.record));
    return in;
}

std::string kind_of(const Value& record) {
    const Value& type = record.get("type");
    // A missing or non-text type gives an empty string, which matches no kind in recv and ends in
    // print_unexpected with a null result.
    return type.is_text() ? type.as_text() : std::string();
}

void print_progress(std::int64_t index, const Value& record) {
    const Value& type = record.get("type");
    std::cout << "vup: kel recv " << index << "th " << (type.is_text() ? type.as_text() : repr(type)) << std::endl;
}

void print_unexpected(const Value& record) {
    std::cout << "!!! detector send unexpected messages:  " << repr(record) << std::endl;
}

CommandNode::CommandNode(Variant variant)
    : variant_(variant), worker_(ROUTER, guiParser().ip.is_text() ? guiParser().ip.as_text() : std::string(),
                                 setting_port(guiParser().port, "gui.port"), false) {}

void CommandNode::stamp(Value& record, bool with_index) const {
    record["scan_type"] = scan_type;
    if (with_index) record["index"] = index;
    record["extra"] = gui_extra;
}

Value CommandNode::recv(std::int64_t) {
    Received in = receive_message(worker_);
    Value& record = in.record;
    print_progress(index, record);
    const std::string type = kind_of(record);
    if (type == "gui_scan_start") {
        gui_extra = record.get("extra");
        scan_type = record.get("scan_type");
        // The Plain variant answers with an encoded map, the others with the bare text.
        if (variant_ == Variant::Plain) worker_.send_dumps_id(in.identity, Map{{"ret", "gui_scan_start_ok"}});
        else worker_.send_string_back(in.identity, "gui_scan_start_ok");
        return record;
    }
    if (type == "detector_scan_start") {
        // The first collect after a start is stamped index 1, because collect increments before it
        // stamps.
        index = 0;
        if (variant_ == Variant::Plain) {
            if (const Value& t = record.get("scan_type"); !t.is_null()) scan_type = t;
            if (const Value& e = record.get("extra"); !e.is_null()) gui_extra = e;
        }
        stamp(record, true);
        return record;
    }
    if (type == "detector_scan_collect") {
        ++index;
        stamp(record, true);
        return record;
    }
    if (type == "detector_scan_stop" || type == "gui_scan_stop") {
        // Only variant B answers stops, e.g. 'gui_scan_stop_ok_gui'. Stops are stamped without the
        // index.
        if (variant_ == Variant::B) worker_.send_string_back(in.identity, type + "_ok_gui");
        stamp(record, false);
        return record;
    }
    print_unexpected(record);
    return Value();
}

void CommandNode::close() { worker_.close(); }

}  // namespace kel::gui
