#pragma once
// frame_feed_legacy's node: the Eiger detector's legacy stream (per frame a
// big-endian 32-bit header length, a JSON header, and the raw little-endian
// elements of one array), or plain JSON frames, turned into scan messages as
// frame_feed does.
#include <string>

#include "kel/eiger/series_node.hpp"

namespace kel::eiger_legacy {

using eiger::Address;

// Legacy Stream V1 implementation for EIGER detector
class SensorNodeV1 : public eiger::SeriesNode {
public:
    SensorNodeV1(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
                 const std::vector<Address>& outputs, const std::vector<Address>& outputs_ioc);

    // One frame as a record: the JSON header with, when the frame carries a
    // payload and the header names `shape` and `type`, the payload as an array
    // under `data` (a view of the frame's bytes). When that reading fails,
    // prints "Error parsing legacy message: <reason>" and reads the whole
    // frame as one JSON text; when that fails too, throws the first failure.
    // A header that is not a JSON object is a failure.
    static Value parse_legacy_message(const Buffer& message);
    // The element type of a header's `type` name ("uint16" -> "<u2", ...);
    // "<u4" for any other text, number, null or boolean. TypeError for a list or map.
    static std::string _get_array_dtype(const Value& type_str);

    // The kind text of a detector message: its `htype` when present, else its
    // `type` when present, else "".
    static std::string kind_text(const Value& message);

    Value handle_message(Value message, std::string& kind) override;

protected:
    // parse_legacy_message.
    Value read_frame(const Buffer& frame) const override;

private:
    Value start(Value scan, const Value& message);
};

}  // namespace kel::eiger_legacy
