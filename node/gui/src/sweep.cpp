/*
 * Registers a 'sweep' scan handler that reads one scan from two files. The constructor reads
 * detector.ip, detector.port and detector.scan (count and dsets) from the config. It turns each
 * dsets element into a file entry whose shape gains the scan count as a leading dimension, and
 * opens a PULL endpoint at the detector address. init receives a JSON message naming filepath1 and
 * filepath2, writes them into the first two entries and builds the SWMRCountMulti reader c. recv
 * then reads through c, passing the stop flag when one is set.
 */
#include "kel/gui/sweep.hpp"

#include <algorithm>
#include <stdexcept>

#include "kel/dict_kel_core.hpp"
#include "kel/errors.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/port.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/nested/key_path.hpp"
#include "kel/shape_text.hpp"

namespace kel::sweep {

namespace {

const bool registered = register_scan_handler(
    "sweep", [](const Value& conf) { return std::unique_ptr<gui::ScanHandler>(new Sweep(conf)); });

Value detector_address(const Value& conf) {
    Map d;
    d.set("ip", getFromDict(conf, {"detector", "ip"}));
    d.set("port", setting_port(getFromDict(conf, {"detector", "port"}), "detector.port"));
    if (!d.get("ip").is_text()) throw TypeError("detector.ip must be a text, not " + repr(d.get("ip")));
    return Value(std::move(d));
}

std::int64_t integer_of(const Value& v, const std::string& what) {
    if (v.is_int()) return v.as_int();
    // A count given as text is parsed as a decimal, e.g. "100" gives 100.
    if (v.is_text()) return parse_decimal_integer(v.as_text());
    throw TypeError(what + " must be an integer, not " + repr(v));
}

// [null, datasetname, pieces, counted shape, dtype] of one dsets element.
Value file_entry(const Value& dset, std::int64_t count) {
    const Value& datasetname = dset.at("datasetname");
    const Value& shape = dset.at("shape");
    const Value& dtype = dset.at("dtype");
    if (!shape.is_text()) throw TypeError("detector.scan.dsets shape must be a shape text such as \"(1, 4096)\", not " + repr(shape));
    const std::string& text = shape.as_text();
    // The count goes in after the opening bracket: a bare "4096" would become "4100,096".
    if (!text.empty() && text.front() != '(' && text.front() != '[')
        throw std::invalid_argument("detector.scan.dsets shape '" + text + "' must open with '(' or '['");
    // For shape "(1, 4096)" and count 100 this gives "(100,1, 4096)". It holds 2 commas, so pieces
    // is 3.
    const std::string counted = str_insert(text, 1, std::to_string(count) + ",");
    const auto pieces = static_cast<std::int64_t>(std::count(counted.begin(), counted.end(), ',')) + 1;
    List dims;
    for (std::int64_t n : parse_shape_text(counted)) dims.push_back(n);
    // The first slot is null until init fills it with a file path.
    return List{Value(), datasetname, pieces, std::move(dims), dtype};
}

}  // namespace

std::string str_insert(const std::string& str_origin, std::int64_t pos, const std::string& str_add) {
    const auto size = static_cast<std::int64_t>(str_origin.size());
    // A negative pos counts from the end and larger ones clamp to the end. E.g. pos -1 on "abc"
    // becomes 2, and pos 9 becomes 3.
    if (pos < 0) pos = std::max<std::int64_t>(pos + size, 0);
    pos = std::min(pos, size);
    std::string out = str_origin;
    out.insert(static_cast<std::size_t>(pos), str_add);
    return out;
}

Sweep::Sweep(const Value& conf)
    : detector(detector_address(conf)),
      worker(PULL, detector.get("ip").as_text(), detector.get("port"), true),
      count(0),
      files(List{}) {
    (void)registered;
    const Value scan = getFromDict(conf, {"detector", "scan"});
    if (!scan.is_map()) throw TypeError("detector.scan must be a record, not " + repr(scan));
    count = integer_of(scan.at("count"), "detector.scan.count");
    const Value& dsets = scan.at("dsets");
    if (!dsets.is_list()) throw TypeError("detector.scan.dsets must be a list, not " + repr(dsets));
    for (const Value& dset : dsets.as_list()) files.push_back(file_entry(dset, count));
}

Value Sweep::init() {
    wait_readable(worker.sock, kStopSlice);  // polled for: no receive waits blind
    const Value message = worker.recv_json();
    if (!message.is_map()) throw TypeError("the file-path message is no JSON object: " + repr(message));
    // The message is consumed before this check, so a config with fewer than two dsets still uses
    // up one file-path message.
    if (files.size() < 2)
        throw std::runtime_error("detector.scan.dsets has " + std::to_string(files.size()) +
                                 " entries: a fly scan follows two files");
    // The previous reader is destroyed before the new one is built.
    c.reset();
    files.at(0).at(0) = message.get("filepath1");
    files.at(1).at(0) = message.get("filepath2");
    c = std::make_unique<swmr::SWMRCountMulti>(files, count);
    return Value();
}

Value Sweep::recv(std::int64_t n) {
    if (!c) throw std::logic_error("Sweep.recv before init: there is no reader yet");
    // Without a stop flag the read goes through c with no flag at all.
    if (!stop_) return c->recv(n);
    const swmr::AtomicStopFlag stop(*stop_);
    return c->recv(n, stop);
}

Value Sweep::getFileNames() const {
    if (files.size() < 2)
        throw std::runtime_error("detector.scan.dsets has " + std::to_string(files.size()) + " entries, not two");
    return List{files.at(0).at(0), files.at(1).at(0)};
}

}  // namespace kel::sweep
