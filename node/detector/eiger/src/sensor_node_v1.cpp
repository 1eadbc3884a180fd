/*
 * Plays the same role for the legacy stream, which names a message's kind by htype (for example
 * dheader-1.0) or by type. It carries the user header under user_data or header_detail. start
 * picks and checks the header. image also copies the frame number and flags whether data came. end
 * plans the download from the end message's series, or from series_id under the node's name.
 */
#include "kel/eiger_legacy/sensor_node_v1.hpp"

#include <iostream>

#include "kel/eiger/ioc_copy.hpp"

namespace kel::eiger_legacy {

namespace {
// Only a map with at least one key counts, so the empty map set when neither header source exists
// merges nothing and asks for no count.
bool non_empty(const Value& header) { return header.is_map() && !header.as_map().empty(); }
}  // namespace

SensorNodeV1::SensorNodeV1(std::string ip_, std::int64_t port_, std::string name_, std::int64_t batch_,
                           const std::vector<Address>& outputs_, const std::vector<Address>& outputs_ioc)
    : SeriesNode(std::move(ip_), port_, std::move(name_), batch_, outputs_, outputs_ioc) {}

// htype wins over type, and a non-text kind is shown by repr. With neither, the result is empty,
// which becomes "untyped" only for messages that match no branch.
std::string SensorNodeV1::kind_text(const Value& message) {
    const Value* kind = message.as_map().find("htype");
    if (!kind) kind = message.as_map().find("type");
    if (!kind) return "";
    return kind->is_text() ? kind->as_text() : repr(*kind);
}

Value SensorNodeV1::read_frame(const Buffer& frame) const { return parse_legacy_message(frame); }

Value SensorNodeV1::handle_message(Value message, std::string& kind) {
    if (!message.is_map()) throw TypeError(std::string("detector message is a ") + message.kind_name() + ", not a map");
    kind = kind_text(message);
    Value scan = Map{};
    scan[name] = message;
    if (kind == "dheader-1.0" || kind == "start") return start(std::move(scan), message);
    if (kind == "dimage-1.0" || kind == "image") {
        scan = merged(std::move(scan), "detector_scan_collect");
        // Only the frame number is copied to the top level; the image data itself is flagged, not
        // copied.
        if (const Value* frame = message.as_map().find("frame")) scan["frame_number"] = *frame;
        if (message.contains("data")) scan["has_image_data"] = true;
        eiger::say("image user_header " + repr(user_header_));
        return scan;
    }
    if (kind == "dseries_end-1.0" || kind == "end") {
        // message is captured by reference, which holds because end_series calls the plan before
        // it returns.
        return end_series(std::move(scan), message, [this, &message](const Value& stop) {
            eiger::SeriesPlan plan;
            plan.folder = eiger::series_folder(stop, name);
            const Value& under_name = stop.at(name);
            // The end message's own series wins over series_id in the merged stop. With neither,
            // plan.series_id stays as SeriesPlan initialises it.
            if (message.contains("series")) {
                plan.series_id = message.at("series").as_int();
            } else if (under_name.is_map() && under_name.contains("series_id")) {
                plan.series_id = under_name.at("series_id").as_int();
            }
            // The count comes from the header, where start's add_count stored it.
            if (non_empty(user_header_) && user_header_.contains("number_of_images")) {
                plan.number_of_images = user_header_.at("number_of_images").as_int();
            }
            return plan;
        });
    }
    if (kind.empty()) kind = "untyped";
    return scan;
}

Value SensorNodeV1::start(Value scan, const Value& message) {
    const Value ioc_copy = eiger::reset_arrays_to_zero(message);
    mirror("start", ioc_copy, true);

    // user_data wins over header_detail. With neither, the header is an empty map, which is not
    // logged as an error.
    const char* source = message.contains("user_data") ? "user_data"
                         : message.contains("header_detail") ? "header_detail"
                                                             : nullptr;
    user_header_ = source ? message.get(source) : Value(Map{});
    // A null header passes unlogged; any other non-map is logged and dropped. source is non-null
    // here, because the empty-map fallback is a map.
    if (!user_header_.is_null() && !user_header_.is_map()) {
        log_error("start", std::string(source) + " is a " + user_header_.kind_name() +
                               ", not a map: the series has no user header");
        user_header_ = Value();
    }
    if (non_empty(user_header_)) {
        eiger::merge_header(scan, user_header_);
        // nimages wins over number_of_images, which is read from ioc_copy rather than from the
        // message.
        if (message.contains("nimages")) {
            add_count(scan, source, message.get("nimages"));
        } else if (message.contains("number_of_images")) {
            add_count(scan, source, ioc_copy.get("number_of_images"));
        } else {
            log_warning("start", "no nimages or number_of_images: the series has no image count");
        }
    }
    return started(std::move(scan));
}

}  // namespace kel::eiger_legacy
