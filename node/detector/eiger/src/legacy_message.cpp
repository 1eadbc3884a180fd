// Reading one frame of the detector's legacy stream.
#include <cstdint>
#include <iostream>
#include <map>

#include "kel/eiger_legacy/sensor_node_v1.hpp"
#include "kel/json.hpp"

namespace kel::eiger_legacy {

namespace {

// The array of the payload under the header's shape (one length may be -1).
NdArray payload_array(const Buffer& payload, const std::string& dtype, const Value& shape_value) {
    // Element width comes from the dtype, and the payload must be a whole number of elements: 10
    // bytes of "<u2" give 5 elements, while 11 bytes fail.
    const std::size_t width = DType::parse(dtype).itemsize;
    if (payload.size() % width != 0) {
        throw DecodeError("payload of " + std::to_string(payload.size()) + " bytes is no whole number of " +
                          std::to_string(width) + "-byte elements");
    }
    const std::size_t count = payload.size() / width;
    List lengths;
    // A single integer is taken as a one-dimensional shape.
    if (shape_value.is_int()) {
        lengths.push_back(shape_value);
    } else if (shape_value.is_list()) {
        lengths = shape_value.as_list();
    } else {
        throw DecodeError(std::string("shape is a ") + shape_value.kind_name() + ", not a list of integers");
    }
    std::vector<std::size_t> shape;
    std::size_t known = 1;
    std::optional<std::size_t> open;
    for (const Value& l : lengths) {
        if (!l.is_int()) throw DecodeError("shape " + repr(shape_value) + " holds a " + l.kind_name());
        const std::int64_t n = l.as_int();
        // Only the first -1 is left open; a second -1 fails as a negative length.
        if (n == -1 && !open) {
            open = shape.size();
            shape.push_back(0);
        } else if (n < 0) {
            throw DecodeError("shape " + repr(shape_value) + " holds a negative length");
        } else {
            shape.push_back(static_cast<std::size_t>(n));
            known *= static_cast<std::size_t>(n);
        }
    }
    // The open length is count / known: shape [-1, 4] with 12 elements gives [3, 4]. A zero length
    // elsewhere makes known 0, which leaves the open length undetermined, so that fails.
    if (open) {
        if (known == 0 || count % known != 0) {
            throw DecodeError("shape " + repr(shape_value) + " does not fit " + std::to_string(count) + " elements");
        }
        shape[*open] = count / known;
        known = count;
    }
    // Without -1 the product of the lengths must equal the element count; shape [2, 3] with 5
    // elements fails.
    if (known != count) {
        throw DecodeError("shape " + repr(shape_value) + " does not fit " + std::to_string(count) + " elements");
    }
    return NdArray(dtype, std::move(shape), payload);
}

Value read_framed(const Buffer& message) {
    // The header length is the first four bytes read big-endian: 00 00 00 0A gives 10, so the
    // header is bytes 4 to 13 and the payload starts at byte 14. A length beyond the frame is
    // capped, and the rest of the frame is then read as header.
    if (message.size() < 4) throw DecodeError("Message too short");
    const auto* b = reinterpret_cast<const unsigned char*>(message.data());
    const std::uint64_t n = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    const std::size_t header_end = static_cast<std::size_t>(std::min<std::uint64_t>(4 + n, message.size()));
    Value header = loads_json(message.view().substr(4, header_end - 4));
    if (!header.is_map()) throw DecodeError(std::string("header is a JSON ") + header.kind_name() + ", not an object");
    // The payload is decoded only when bytes remain and the header has both "shape" and "type";
    // otherwise the header is returned as it is. The array replaces any "data" already in the
    // header.
    if (message.size() > header_end && header.contains("shape") && header.contains("type")) {
        const std::string dtype = SensorNodeV1::_get_array_dtype(header.at("type"));
        header["data"] = payload_array(message.slice(header_end, message.size() - header_end), dtype, header.at("shape"));
    }
    return header;
}

}  // namespace

// The lookup is exact, so "UINT16" falls back to "<u4". One-byte types use "|" because byte order
// does not apply to them.
std::string SensorNodeV1::_get_array_dtype(const Value& type_str) {
    static const std::map<std::string, std::string> names = {
        {"uint8", "|u1"},  {"uint16", "<u2"}, {"uint32", "<u4"}, {"uint64", "<u8"},   {"int8", "|i1"},
        {"int16", "<i2"},  {"int32", "<i4"},  {"int64", "<i8"},  {"float32", "<f4"}, {"float64", "<f8"},
    };
    if (type_str.is_list() || type_str.is_map()) {
        throw TypeError(std::string("element type name is a ") + type_str.kind_name());
    }
    if (type_str.is_text()) {
        if (auto it = names.find(type_str.as_text()); it != names.end()) return it->second;
    }
    return "<u4";
}

// Framed reading comes first. A plain JSON frame such as {"a":1} therefore first fails as a framed
// message, prints the error line and is then read whole as JSON. The bare throw rethrows the
// framed-reading failure, because the inner handler has already finished.
Value SensorNodeV1::parse_legacy_message(const Buffer& message) {
    try {
        return read_framed(message);
    } catch (const std::exception& first) {
        eiger::say(std::string("Error parsing legacy message: ") + first.what());
        try {
            return loads_json(message.view());
        } catch (const std::exception&) {
        }
        throw;
    }
}

}  // namespace kel::eiger_legacy
