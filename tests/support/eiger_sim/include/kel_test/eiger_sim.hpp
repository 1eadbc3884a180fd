#pragma once
// A stand-in for an Eiger detector on 127.0.0.1: its REST interface
// (configuration PUT/GET of the file writer and the stream, arm/trigger/disarm
// commands, the file writer's /data/<file>) over HTTP, and its data stream
// (start, image and end messages as CBOR, each wrapped in the self-describe
// tag) on a bound PUSH socket. Every request is recorded; faults are set per path.
// In the legacy format the stream carries the older framing instead: per
// frame a big-endian 32-bit header length, a JSON header (`htype` kinds,
// `header_detail`, `series`) and the raw little-endian elements; the series
// end comes as a plain JSON text.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "kel/value.hpp"

namespace kel_test {

class EigerSim {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string body;
        bool has_content_type = false;
    };
    // How images travel: "bslz4", "lz4" or "none"; a fault, when set, is put into every image.
    enum class ImageFault { None, Malformed, BombHeader, DamagedLz4 };

    // Serves files from `data_dir` (where write_series puts them).
    explicit EigerSim(std::string data_dir);
    ~EigerSim();
    EigerSim(const EigerSim&) = delete;
    EigerSim& operator=(const EigerSim&) = delete;

    // "127.0.0.1:PORT" of the REST interface, and the stream port.
    std::string address() const;
    int stream_port() const;

    // A configuration value ("filewriter", "name_pattern"); null when never set.
    kel::Value config(const std::string& group, const std::string& parameter) const;
    void set_config(const std::string& group, const std::string& parameter, kel::Value value);
    std::vector<Request> requests() const;

    // Faults for one path ("/data/x_data_000003.h5", "/stream/api/1.8.0/config/mode").
    void fail_path(const std::string& path, int status);
    // Replies with exactly this body (non-JSON text, an object without "value", ...).
    void reply_body(const std::string& path, std::string body);
    // Announces the whole file, sends `bytes` of it and closes the connection.
    void cut_body(const std::string& path, std::size_t bytes);
    // Sends `bytes` of the file and then nothing until the simulator goes.
    void stall_body(const std::string& path, std::size_t bytes);
    // Sends `bytes` of the file and then one more byte every half second
    // (fast enough for any low-speed limit of a second) until the simulator goes.
    void trickle_body(const std::string& path, std::size_t bytes);
    // True once a reply of `path` held back by stall_body or trickle_body has
    // sent its first `bytes`; false after `timeout`.
    bool wait_held(const std::string& path, std::chrono::milliseconds timeout) const;

    // Writes the series' master and data files (HDF5) into the data folder under
    // the file writer's name_pattern and nimages_per_file.
    void write_series(std::int64_t series_id, std::int64_t nimages);

    // The image every frame carries: a small detector-like frame of the given dtype.
    static kel::NdArray image(std::int64_t index, const std::string& dtype, std::size_t rows, std::size_t cols);
    // Encoding of the stream's images ("bslz4", "lz4", "none"), element type ("<u2", "<u4", "|u1") and faults.
    void set_stream(std::string compression, std::string dtype, ImageFault fault = ImageFault::None);
    // Pushes one raw frame on the stream.
    void push_raw(const std::string& frame);

    // Which framing a triggered series uses.
    enum class Format { Cbor, Legacy };
    void set_format(Format format);
    // One legacy frame: the header length (big-endian), the header's JSON text, the payload.
    static std::string legacy_frame(const kel::Value& header, std::string_view payload = {});
    // The legacy element type name of a dtype text ("<u2" -> "uint16").
    static std::string legacy_type(const std::string& dtype);
    // One image of the old stream as the real detector sent it: one multipart
    // message of plain JSON parts (dimage-1.0, dimage_d-1.0) and the raw
    // elements, then the dconfig-1.0 part.
    void push_legacy_multipart(std::int64_t series_id, std::int64_t frame, const kel::NdArray& pixels);
    // One CBOR image message of the stream (compression "bslz4", "lz4" or "none").
    static std::string cbor_image(std::int64_t series_id, std::int64_t image_id, const kel::NdArray& pixels,
                                  const std::string& compression);

private:
    void serve();
    void trigger();
    void push(const kel::Value& message);
    void trigger_legacy(std::int64_t series, std::int64_t nimages, const std::string& dtype, const kel::Value& user_data,
                        bool files);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kel_test
