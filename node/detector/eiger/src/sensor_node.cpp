/*
 * Turns each decoded message from the detector stream into a scan message holding it under the
 * node's name, and routes it by its type. start records the series' user header and mirrors a copy
 * whose arrays are reset to zero. image merges that header into a collect message. end hands the
 * download plan to end_series. Messages of any other type pass on unchanged.
 */
#include "kel/eiger/sensor_node.hpp"

#include <iostream>

#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/stream_decode.hpp"

namespace kel::eiger {

SensorNode::SensorNode(std::string ip_, std::int64_t port_, std::string name_, std::int64_t batch_,
                       const std::vector<Address>& outputs_, const std::vector<Address>& outputs_ioc)
    : SeriesNode(std::move(ip_), port_, std::move(name_), batch_, outputs_, outputs_ioc) {}

Value SensorNode::read_frame(const Buffer& frame) const { return decode_frame(frame); }

Value SensorNode::handle_message(Value message, std::string& kind) {
    if (!message.is_map()) throw TypeError(std::string("detector message is a ") + message.kind_name() + ", not a map");
    // Set before the type is read, so an error in reading it is logged as untyped rather than
    // undecoded.
    kind = "untyped";
    const Value type = message.at("type");
    kind = type.is_text() ? type.as_text() : repr(type);
    Value scan = Map{};
    scan[name] = message;
    if (type == Value("start")) return start(std::move(scan), message);
    if (type == Value("image")) {
        scan = merged(std::move(scan), "detector_scan_collect");
        say("image user_header " + repr(user_header_));
        return scan;
    }
    if (type == Value("end")) {
        // The plan needs the start's user header. The series id comes from the detector message
        // under the node's name, and the image count from the header merged into the stop message.
        return end_series(std::move(scan), message, [this](const Value& stop) {
            if (user_header_.is_null()) throw KeyError("the series has no user header");
            SeriesPlan plan;
            plan.folder = series_folder(stop, name);
            plan.series_id = stop.at(name).at("series_id").as_int();
            plan.number_of_images = stop.at("number_of_images").as_int();
            return plan;
        });
    }
    return scan;
}

Value SensorNode::start(Value scan, const Value& message) {
    const Value ioc_copy = reset_arrays_to_zero(message);
    say("before send ioc " + repr(ioc_copy));
    mirror("start", ioc_copy, true);

    const Value& user_data = message.get("user_data");
    // Cleared first, so a start without a usable user_data keeps no header from the previous
    // series.
    user_header_ = Value();
    if (user_data.is_map()) {
        user_header_ = user_data;
    } else if (!user_data.is_null()) {
        log_error("start", std::string("user_data is a ") + user_data.kind_name() +
                               ", not a map: the series has no user header");
    }
    if (!user_header_.is_null()) {
        merge_header(scan, user_header_);
        // add_count stores the count in the header as well, so later images and the end carry it
        // too.
        if (const Value* count = message.as_map().find("number_of_images")) {
            add_count(scan, "user_data", *count);
        } else {
            log_warning("start", "no number_of_images: the series has no image count");
        }
    }
    return started(std::move(scan));
}

}  // namespace kel::eiger
