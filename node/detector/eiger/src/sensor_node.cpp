#include "kel/eiger/sensor_node.hpp"

#include <iostream>

#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel/logging.hpp"

namespace kel::eiger {

namespace {
const Value kStart("detector_scan_start");
const Value kCollect("detector_scan_collect");
const Value kStop("detector_scan_stop");
}  // namespace

SensorNode::SensorNode(std::string ip_, std::int64_t port_, std::string name_, std::int64_t batch_,
                       const std::vector<Address>& outputs_, const std::vector<Address>& outputs_ioc)
    : SeriesNode(std::move(ip_), port_, std::move(name_), batch_, outputs_, outputs_ioc) {}

void SensorNode::handle_frame(const Buffer& frame, std::string& kind) {
    Value scan = handle_message(decode_frame(frame), kind);
    forward(scan);
}

Value SensorNode::handle_message(Value message, std::string& kind) {
    if (!message.is_map()) throw TypeError(std::string("detector message is a ") + message.kind_name() + ", not a map");
    kind = "untyped";
    const Value type = message.at("type");
    kind = type.is_text() ? type.as_text() : repr(type);
    Value scan = Map{};
    scan[name] = message;
    if (type == Value("start")) return start(std::move(scan), message);
    if (type == Value("image")) return image(std::move(scan));
    if (type == Value("end")) return end(std::move(scan), message);
    return scan;
}

Value SensorNode::start(Value scan, const Value& message) {
    const Value ioc_copy = reset_arrays_to_zero(message);
    std::cout << "before send ioc " << repr(ioc_copy) << std::endl;
    mirror("start", ioc_copy, true);

    const Value& user_data = message.get("user_data");
    user_header_ = Value();
    if (user_data.is_map()) {
        user_header_ = user_data;
    } else if (!user_data.is_null()) {
        log_error("start", std::string("user_data is a ") + user_data.kind_name() +
                               ", not a map: the series has no user header");
    }
    if (!user_header_.is_null()) {
        merge_header(scan, user_header_);
        if (const Value* count = message.as_map().find("number_of_images")) {
            user_header_["number_of_images"] = *count;
            // The start message's user_data is the user header itself: the
            // message forwarded shows the count there too (unless the header
            // replaced the message under the node's name).
            if (!user_header_.contains(name)) scan.at(name).at("user_data")["number_of_images"] = *count;
        } else {
            log_warning("start", "no number_of_images: the series has no image count");
        }
    }
    scan["type"] = kStart;
    std::cout << "vup start:  " << repr(scan) << std::endl;
    std::cout << "vup user_header:  " << repr(user_header_) << std::endl;
    return scan;
}

Value SensorNode::image(Value scan) {
    scan["type"] = kCollect;
    merge_header(scan, user_header_);
    scan["type"] = kCollect;  // a header's own type never replaces the kind
    std::cout << "image user_header " << repr(user_header_) << std::endl;
    return scan;
}

Value SensorNode::end(Value scan, const Value& message) {
    const Value ioc_copy = reset_arrays_to_zero(message);
    std::cout << "end user_header: " << repr(user_header_) << std::endl;
    scan["type"] = kStop;
    merge_header(scan, user_header_);
    scan["type"] = kStop;
    std::cout << "vup end " << repr(scan) << std::endl;
    close_series(scan, ioc_copy, [&] {
        if (user_header_.is_null()) throw KeyError("the series has no user header");
        SeriesPlan plan;
        plan.folder = series_folder(scan, name);
        plan.series_id = scan.at(name).at("series_id").as_int();
        plan.number_of_images = scan.at("number_of_images").as_int();
        return plan;
    });
    return scan;
}

}  // namespace kel::eiger
