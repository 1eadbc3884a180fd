/*
 * Simulates a detector for tests. A loopback HTTP server takes config reads and writes and
 * arm/trigger commands, and serves files from the data directory. A PUSH socket sends each
 * triggered series either as CBOR start, image and end messages or as legacy JSON-framed messages,
 * and can also write matching HDF5 files. Tests steer it through setters: config values, per-path
 * failure statuses and reply bodies, and byte limits that cut, stall or trickle /data downloads.
 * All of that state and the request log sit in Impl under one mutex shared by HTTP handlers and
 * test calls, while sends take a separate stream_mutex. An arm bumps series_id and the next
 * trigger uses it, so a trigger with no arm before it reuses the last id (0 at first).
 */
#include "kel_test/eiger_sim.hpp"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"

namespace kel_test {

namespace fs = std::filesystem;
using kel::List;
using kel::Map;
using kel::Tagged;
using kel::Value;

namespace {

constexpr std::uint64_t self_describe = 55799;
constexpr std::uint64_t compressed_block = 56500;
constexpr std::size_t image_rows = 48, image_cols = 40;

// Replaces every occurrence of from. Each search resumes after the inserted text, so a to that
// contains from is not rescanned and cannot loop. Example: "series_$id" with "$id" → "7" finds
// "$id" at 7, gives "series_7", then searches from 8 and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// Holds all state behind the public class. mutex guards config, requests, the fault maps, held,
// the stream settings and series_id. stream_mutex only serialises sends, so a long trigger does
// not block REST config calls.
struct EigerSim::Impl {
    std::string data_dir;
    httplib::Server server;
    int http_port = 0;
    std::thread thread;

    zmq::context_t context{1};
    zmq::socket_t stream{context, zmq::socket_type::push};
    int stream_port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    // Keys join group and parameter with a slash, e.g. "detector/nimages". The REST handlers and
    // the config() accessors use this same form.
    std::map<std::string, Value> config;  // "group/parameter"
    std::vector<Request> requests;
    // Maps a request path to the status code forced on it. Entries are never removed, so a failure
    // stays set for the rest of the simulator's life.
    std::map<std::string, int> failing;
    std::map<std::string, std::string> bodies;
    // Byte limits per /data request path. A download sends that many bytes and then closes, blocks
    // until shutdown, or continues one byte every half second.
    std::map<std::string, std::size_t> cut, stalled, trickled;
    std::set<std::string> held;  // paths whose reply reached its stall or trickle
    mutable std::condition_variable held_cv;
    std::string compression = "bslz4";
    std::string dtype = "<u2";
    ImageFault fault = ImageFault::None;
    Format format = Format::Cbor;
    std::int64_t series_id = 0;
    std::mutex stream_mutex;
};

// Seeds config with defaults before the server starts, so a GET finds these keys from the first
// request. Example: detector/nimages starts at 3.
EigerSim::EigerSim(std::string data_dir) : impl_(std::make_unique<Impl>()) {
    impl_->data_dir = std::move(data_dir);
    fs::create_directories(impl_->data_dir);
    impl_->config["filewriter/name_pattern"] = "series_$id";
    impl_->config["filewriter/nimages_per_file"] = 100;
    impl_->config["filewriter/mode"] = "enabled";
    impl_->config["stream/mode"] = "enabled";
    impl_->config["stream/header_appendix"] = "";
    impl_->config["detector/nimages"] = 3;

    // Linger 0 lets destruction drop unsent frames instead of waiting. The 30000 ms send timeout
    // makes a send with no puller fail, and push_raw then throws.
    impl_->stream.set(zmq::sockopt::linger, 0);
    impl_->stream.set(zmq::sockopt::sndtimeo, 30000);
    impl_->stream.bind("tcp://127.0.0.1:*");
    const std::string endpoint = impl_->stream.get(zmq::sockopt::last_endpoint);
    impl_->stream_port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    serve();
}

// Sets stopping and wakes stopping_cv before stopping the server. This lets stalled or trickling
// content providers return false, so the server thread can finish and be joined.
EigerSim::~EigerSim() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string EigerSim::address() const { return "127.0.0.1:" + std::to_string(impl_->http_port); }
int EigerSim::stream_port() const { return impl_->stream_port; }

Value EigerSim::config(const std::string& group, const std::string& parameter) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->config.find(group + "/" + parameter);
    return it == impl_->config.end() ? Value() : it->second;
}

void EigerSim::set_config(const std::string& group, const std::string& parameter, Value value) {
    std::lock_guard lock(impl_->mutex);
    impl_->config[group + "/" + parameter] = std::move(value);
}

std::vector<EigerSim::Request> EigerSim::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void EigerSim::fail_path(const std::string& path, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->failing[path] = status;
}
void EigerSim::reply_body(const std::string& path, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->bodies[path] = std::move(body);
}
void EigerSim::cut_body(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->cut[path] = bytes;
}
void EigerSim::stall_body(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->stalled[path] = bytes;
}

void EigerSim::trickle_body(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->trickled[path] = bytes;
}

// Returns true once a /data reply for path has sent all bytes up to its stall or trickle limit.
// Returns false if timeout passes first.
bool EigerSim::wait_held(const std::string& path, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->held_cv.wait_for(lock, timeout, [&] { return impl_->held.count(path) > 0; });
}

void EigerSim::set_stream(std::string compression, std::string dtype, ImageFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->compression = std::move(compression);
    impl_->dtype = std::move(dtype);
    impl_->fault = fault;
}

void EigerSim::set_format(Format format) {
    std::lock_guard lock(impl_->mutex);
    impl_->format = format;
}

// Prefixes the JSON text with its length as four big-endian bytes, then appends payload. Example:
// a 300-byte header gives 00 00 01 2C.
std::string EigerSim::legacy_frame(const Value& header, std::string_view payload) {
    const std::string text = kel::dumps_json(header);
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return frame + text + std::string(payload);
}

// Maps a NumPy-style dtype string to its legacy type name. at() throws std::out_of_range for any
// dtype not in the table.
std::string EigerSim::legacy_type(const std::string& dtype) {
    static const std::map<std::string, std::string> names = {
        {"|u1", "uint8"}, {"<u2", "uint16"}, {"<u4", "uint32"}, {"<u8", "uint64"}, {"|i1", "int8"},
        {"<i2", "int16"}, {"<i4", "int32"}, {"<i8", "int64"}, {"<f4", "float32"}, {"<f8", "float64"}};
    return names.at(dtype);
}

void EigerSim::push_legacy_multipart(std::int64_t series_id, std::int64_t frame, const kel::NdArray& pixels) {
    List shape;
    for (std::size_t d : pixels.shape()) shape.push_back(d);
    // Builds the four frames of one legacy image: the image header, the shape/type/size
    // descriptor, the raw pixel bytes and a timing frame.
    const std::vector<std::string> parts = {
        kel::dumps_json(Map{{"htype", "dimage-1.0"}, {"series", series_id}, {"frame", frame}, {"hash", "0"}}),
        kel::dumps_json(Map{{"htype", "dimage_d-1.0"}, {"shape", shape}, {"type", legacy_type(pixels.dtype())},
                            {"encoding", "<"}, {"size", pixels.nbytes()}}),
        pixels.buffer().str(),
        kel::dumps_json(Map{{"htype", "dconfig-1.0"}, {"start_time", 0}, {"stop_time", 1}, {"real_time", 1}}),
    };
    // Holding stream_mutex for all parts keeps concurrent pushes from interleaving frames inside
    // one multipart message. A failed part throws and leaves the rest unsent.
    std::lock_guard lock(impl_->stream_mutex);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto more = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!impl_->stream.send(zmq::buffer(parts[i]), more)) throw std::runtime_error("eiger_sim: nobody took the stream frame");
    }
}

namespace {

// One image message; a compressed block damaged as `fault` says.
Value image_message(std::int64_t series_id, std::int64_t image_id, const kel::NdArray& pixels,
                    const std::string& compression, EigerSim::ImageFault fault) {
    const std::size_t item = pixels.itemsize();
    Value payload;
    // With "none" the raw pixel bytes go out untagged. Otherwise the block is compressed with the
    // item size and wrapped as [compression, itemsize, bytes] under the compressed_block tag.
    if (compression == "none") {
        payload = Value(kel::Bytes(pixels.buffer()));
    } else {
        std::string packed = kel::compress(pixels.buffer().view(), compression, item);
        if (fault == EigerSim::ImageFault::BombHeader) {
            for (int b = 0; b < 8; ++b) packed[static_cast<std::size_t>(b)] = b == 2 ? '\x01' : '\0';  // 1 TiB
        } else if (fault == EigerSim::ImageFault::DamagedLz4) {
            // Overwrites bytes 16 to 47 of the compressed block with 0xFF. A shorter block is
            // damaged only up to its own end.
            for (std::size_t b = 16; b < packed.size() && b < 48; ++b) packed[b] = static_cast<char>(0xFF);
        }
        payload = Tagged(compressed_block, List{compression, static_cast<std::int64_t>(item),
                                                Value(kel::Bytes(kel::Buffer::adopt(std::move(packed))))});
    }
    // Images sit under a single channel, threshold_1, matching the channels list in the start
    // message. The shape is taken from the first two dimensions of pixels.
    return Map{{"type", "image"},
               {"series_id", series_id},
               {"series_unique_id", "sim-" + std::to_string(series_id)},
               {"image_id", image_id},
               {"real_time", List{100000, 100000000}},
               {"data", Map{{"threshold_1", Tagged(40, List{List{static_cast<std::int64_t>(pixels.shape().at(0)),
                                                                 static_cast<std::int64_t>(pixels.shape().at(1))},
                                                            Tagged(kel::typed_array_tag(pixels.dtype()), payload)})}}}};
}

}  // namespace

// Encodes one image exactly as trigger sends it, but never with a fault, so tests can build
// expected frames.
std::string EigerSim::cbor_image(std::int64_t series_id, std::int64_t image_id, const kel::NdArray& pixels,
                                 const std::string& compression) {
    return kel::encode(Tagged(self_describe, image_message(series_id, image_id, pixels, compression, ImageFault::None))).str();
}

void EigerSim::trigger_legacy(std::int64_t series, std::int64_t nimages, const std::string& dtype,
                              const Value& user_data, bool files) {
    // header_detail is added only when user_data is neither null nor an empty text. This keeps the
    // default empty header_appendix out of the header.
    Map start{{"htype", "dheader-1.0"}, {"series", series}, {"nimages", nimages}};
    if (!user_data.is_null() && !(user_data.is_text() && user_data.as_text().empty())) {
        start.set("header_detail", user_data);
    }
    // Each legacy frame is sent as a single-part message holding the length-prefixed header
    // followed by the pixel bytes.
    push_raw(legacy_frame(Value(std::move(start))));
    for (std::int64_t i = 0; i < nimages; ++i) {
        const kel::NdArray pixels = image(i, dtype, image_rows, image_cols);
        push_raw(legacy_frame(Map{{"htype", "dimage-1.0"},
                                  {"series", series},
                                  {"frame", i},
                                  {"shape", List{static_cast<std::int64_t>(image_rows), static_cast<std::int64_t>(image_cols)}},
                                  {"type", legacy_type(dtype)}},
                              pixels.buffer().view()));
    }
    // Files are written before the end message, so they already exist when a reader receives
    // dseries_end. The end message is plain JSON without the length prefix.
    if (files) write_series(series, nimages);
    push_raw(kel::dumps_json(Map{{"htype", "dseries_end-1.0"}, {"series", series}}));
}

// Builds deterministic pixels: the seed index*7919+17 gives the same image for the same index.
// Values are Poisson counts with mean 2, stored little-endian in itemsize bytes.
kel::NdArray EigerSim::image(std::int64_t index, const std::string& dtype, std::size_t rows, std::size_t cols) {
    const kel::DType t = kel::DType::parse(dtype);
    std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 17u);
    std::poisson_distribution<unsigned> counts(2.0);
    std::string bytes(rows * cols * t.itemsize, '\0');
    // gap is the largest value that fits the item size, e.g. 65535 for two bytes. Eight-byte items
    // take all ones directly, because shifting by 64 is undefined.
    const std::uint64_t gap = t.itemsize >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * t.itemsize)) - 1;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            // Module gaps: every 10th row and column holds the maximum value.
            const std::uint64_t v = (r % 10 == 9 || c % 10 == 9) ? gap : counts(rng);
            for (std::size_t b = 0; b < t.itemsize; ++b) {
                bytes[(r * cols + c) * t.itemsize + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
            }
        }
    }
    return kel::NdArray(dtype, {rows, cols}, kel::Buffer::adopt(std::move(bytes)));
}

void EigerSim::push(const Value& message) {
    const kel::Encoded frame = kel::encode(Tagged(self_describe, message));
    push_raw(frame.str());
}

void EigerSim::push_raw(const std::string& frame) {
    std::lock_guard lock(impl_->stream_mutex);
    if (!impl_->stream.send(zmq::buffer(frame), zmq::send_flags::none)) {
        throw std::runtime_error("eiger_sim: nobody took the stream frame");
    }
}

// Writes a master file plus data files of at most nimages_per_file frames each, named from
// name_pattern with $id replaced by the series id.
void EigerSim::write_series(std::int64_t series_id, std::int64_t nimages) {
    std::string stem;
    std::int64_t per_file;
    std::string dtype;
    {
        std::lock_guard lock(impl_->mutex);
        stem = replace_all(impl_->config["filewriter/name_pattern"].as_text(), "$id", std::to_string(series_id));
        // Clamped to at least 1 so the chunking loop always advances. Example: 250 images with 100
        // per file give _data_000001 to _data_000003 holding 100, 100 and 50 frames.
        per_file = std::max<std::int64_t>(impl_->config["filewriter/nimages_per_file"].as_int(), 1);
        dtype = impl_->dtype;
    }
    const fs::path dir(impl_->data_dir);
    {
        kel::h5::File master((dir / (stem + "_master.h5")).string(), kel::h5::Mode::Truncate);
        kel::h5::write_scalar(master.id(), "entry/instrument/detector/detectorSpecific/nimages", Value(nimages));
        kel::h5::write_scalar(master.id(), "entry/data/series_id", Value(series_id));
        master.close();
    }
    for (std::int64_t first = 0, k = 1; first < nimages; first += per_file, ++k) {
        const std::int64_t n = std::min(per_file, nimages - first);
        std::string frames;
        for (std::int64_t i = 0; i < n; ++i) frames += std::string(image(first + i, dtype, image_rows, image_cols).buffer().view());
        char name[64];
        std::snprintf(name, sizeof name, "_data_%06lld.h5", static_cast<long long>(k));
        kel::h5::File data((dir / (stem + name)).string(), kel::h5::Mode::Truncate);
        kel::h5::write_array(data.id(), "entry/data/data",
                             kel::NdArray(dtype, {static_cast<std::size_t>(n), image_rows, image_cols},
                                          kel::Buffer::adopt(std::move(frames))));
        data.close();
    }
}

// Snapshots every setting under the lock, then sends without it. Sends can wait up to the send
// timeout, and trigger may run on an HTTP handler thread.
void EigerSim::trigger() {
    std::int64_t series, nimages;
    std::string compression, dtype;
    ImageFault fault;
    Value user_data;
    bool files;
    Format format;
    {
        std::lock_guard lock(impl_->mutex);
        series = impl_->series_id;
        nimages = impl_->config["detector/nimages"].as_int();
        compression = impl_->compression;
        dtype = impl_->dtype;
        fault = impl_->fault;
        user_data = impl_->config["stream/header_appendix"];
        files = impl_->config["filewriter/mode"] == Value("enabled");
        format = impl_->format;
    }
    if (format == Format::Legacy) {
        trigger_legacy(series, nimages, dtype, user_data, files);
        return;
    }
    const std::string unique = "sim-" + std::to_string(series);
    Map start{{"type", "start"},
              {"series_id", series},
              {"series_unique_id", unique},
              {"arm_date", Tagged(0, "2026-12-14T12:00:00.000Z")},
              {"number_of_images", nimages},
              {"image_size_x", static_cast<std::int64_t>(image_cols)},
              {"image_size_y", static_cast<std::int64_t>(image_rows)},
              {"channels", List{"threshold_1"}},
              {"countrate_correction_lookup_table", kel::NdArray::from(std::vector<std::uint32_t>{0, 1, 2, 3}, {4})},
              {"user_data", user_data}};
    push(Value(std::move(start)));

    for (std::int64_t i = 0; i < nimages; ++i) {
        Value message = image_message(series, i, image(i, dtype, image_rows, image_cols), compression, fault);
        // Malformed drops the last five bytes of each encoded image frame, so the message is cut
        // short while start and end stay intact.
        if (fault == ImageFault::Malformed) {
            std::string frame = kel::encode(Tagged(self_describe, message)).str();
            push_raw(frame.substr(0, frame.size() - 5));
        } else {
            push(message);
        }
    }
    if (files) write_series(series, nimages);
    push(Map{{"type", "end"}, {"series_id", series}, {"series_unique_id", unique}});
}

// Registers the REST routes, binds to a free loopback port and runs the server on its own thread.
// address() is valid once the constructor returns.
void EigerSim::serve() {
    Impl& d = *impl_;
    // Logs every request and returns its forced status (0 for none) and its forced body, if any.
    auto record = [&d](const httplib::Request& req) {
        std::lock_guard lock(d.mutex);
        d.requests.push_back({req.method, req.path, req.body, req.has_header("Content-Type")});
        auto f = d.failing.find(req.path);
        auto b = d.bodies.find(req.path);
        return std::make_pair(f == d.failing.end() ? 0 : f->second,
                              b == d.bodies.end() ? std::optional<std::string>() : std::optional(b->second));
    };
    const std::string config_path = R"(/(filewriter|stream|detector)/api/([^/]+)/config/([^/]+))";

    d.server.Put(config_path, [&d, record](const httplib::Request& req, httplib::Response& res) {
        auto [status, body] = record(req);
        Value parsed;
        try {
            parsed = kel::loads_json(req.body);
        } catch (const std::exception&) {
        }
        // A body that fails to parse, or has no "value" key, is refused with 400. The request is
        // still logged.
        if (!parsed.is_map() || !parsed.contains("value")) {
            res.status = 400;
            res.set_content("body must be {\"value\": ...}", "text/plain");
            return;
        }
        {
            std::lock_guard lock(d.mutex);
            d.config[std::string(req.matches[1]) + "/" + std::string(req.matches[3])] = parsed.at("value");
        }
        // The value is stored before any forced status is applied, so a forced error reply still
        // changes the config.
        res.status = status ? status : 200;
        res.set_content(body ? *body : "[]", "application/json");
    });
    d.server.Get(config_path, [&d, record](const httplib::Request& req, httplib::Response& res) {
        auto [status, body] = record(req);
        Value value;
        {
            std::lock_guard lock(d.mutex);
            auto it = d.config.find(std::string(req.matches[1]) + "/" + std::string(req.matches[3]));
            // A missing key gives 404 only when no body is forced for this path. With a forced
            // body the reply is 200 even for an unknown key.
            if (it == d.config.end() && !body) {
                res.status = 404;
                return;
            }
            if (it != d.config.end()) value = it->second;
        }
        res.status = status ? status : 200;
        res.set_content(body ? *body : kel::dumps_json(Map{{"value", value}, {"access_mode", "rw"}}), "application/json");
    });
    d.server.Put(R"(/detector/api/([^/]+)/command/(arm|trigger|disarm|cancel|abort))",
                 [this, &d, record](const httplib::Request& req, httplib::Response& res) {
                     auto [status, body] = record(req);
                     // A forced status refuses the command with no effect: an arm does not advance
                     // series_id and a trigger sends nothing.
                     if (status) {
                         res.status = status;
                         return;
                     }
                     const std::string command = req.matches[2];
                     if (command == "arm") {
                         std::int64_t id;
                         {
                             std::lock_guard lock(d.mutex);
                             // The first arm returns 1. Each arm takes the next id under the lock,
                             // so concurrent arms never share one.
                             id = ++d.series_id;
                         }
                         res.set_content(kel::dumps_json(Map{{"sequence id", id}}), "application/json");
                     } else if (command == "trigger") {
                         // Runs the whole series on the handler thread, so the HTTP reply comes
                         // only after every frame is sent or a send throws. disarm, cancel and
                         // abort just answer 200.
                         trigger();
                     }
                 });
    d.server.Get(R"(/data/(.+))", [&d, record](const httplib::Request& req, httplib::Response& res) {
        auto [status, body] = record(req);
        if (status) {
            res.status = status;
            res.set_content("refused", "text/plain");
            return;
        }
        const std::string name = req.matches[1];
        const fs::path file = fs::path(d.data_dir) / name;
        // The pattern (.+) also matches nested paths, so names with a slash and ".." are refused.
        // Only plain files directly in data_dir are served.
        if (name.find('/') != std::string::npos || name == ".." || !fs::is_regular_file(file)) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
            return;
        }
        std::ifstream in(file, std::ios::binary);
        // The file is loaded into a shared_ptr because the content provider below runs after this
        // handler returns.
        auto content = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t limit = content->size();
        bool cut = false, stall = false, trickle = false;
        {
            std::lock_guard lock(d.mutex);
            // When several limits are set the smallest wins, and every matching mode applies.
            if (auto it = d.cut.find(req.path); it != d.cut.end()) limit = std::min(limit, it->second), cut = true;
            if (auto it = d.stalled.find(req.path); it != d.stalled.end()) limit = std::min(limit, it->second), stall = true;
            if (auto it = d.trickled.find(req.path); it != d.trickled.end()) {
                limit = std::min(limit, it->second), trickle = true;
            }
        }
        if (!cut && !stall && !trickle) {
            res.set_content(*content, "application/octet-stream");
            return;
        }
        const std::string path = req.path;
        // Announces the full file size but sends only limit bytes, so a client sees a short or
        // late body instead of a clean end.
        res.set_content_provider(
            content->size(), "application/octet-stream",
            [&d, content, limit, stall, trickle, path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < limit) {
                    sink.write(content->data() + offset, limit - offset);
                    return true;
                }
                if (!stall && !trickle) return false;  // the connection closes before the announced end
                std::unique_lock lock(d.mutex);
                // Notifies only the first time the path reaches its limit, which wakes wait_held.
                if (d.held.insert(path).second) d.held_cv.notify_all();
                if (stall) {
                    d.stopping_cv.wait(lock, [&d] { return d.stopping; });
                    return false;
                }
                // Trickle mode sends one more byte every 500 ms, and stops as soon as the
                // destructor sets stopping.
                if (d.stopping_cv.wait_for(lock, std::chrono::milliseconds(500), [&d] { return d.stopping; })) return false;
                lock.unlock();
                return sink.write(content->data() + offset, 1);
            });
    });

    // Fails loudly if no port could be bound. listen_after_bind then runs on the thread until the
    // destructor calls stop.
    d.http_port = d.server.bind_to_any_port("127.0.0.1");
    if (d.http_port <= 0) throw std::runtime_error("eiger_sim: cannot bind the REST interface");
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
}

}  // namespace kel_test
