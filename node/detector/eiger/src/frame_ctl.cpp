/*
 * Talks to the detector's HTTP interface through HttpClient. eiger_init PUTs six configuration
 * values and gathers every refusal into one error, and download1 prints two file-writer settings.
 * kel_eiger_daq reads name_pattern and nimages_per_file, derives from them the master file and
 * data file names of one series, downloads each in turn into a folder and prints a size and timing
 * line. Each file is written under a partial-download name and gets its final name only when
 * complete. folder_size, used for the report, leaves such partial files out.
 */
#include "kel/eiger/frame_ctl.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "kel/eiger/partial_download.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"
#include "kel/secrets.hpp"

namespace kel::eiger {

namespace fs = std::filesystem;

namespace {

std::string config_url(const std::string& address, const std::string& group, const std::string& version,
                       const std::string& parameter) {
    return "http://" + address + group + version + "/config/" + parameter;
}

// The member "value" of a configuration reply, whatever its status.
Value config_value(HttpClient& http, const std::string& url) {
    // The status is not checked. An error reply whose body is JSON with "value" still yields that
    // value, and any other reply becomes a DetectorError that cites the status.
    const HttpClient::Reply reply = http.get(url);
    Value body;
    try {
        body = loads_json(reply.body);
    } catch (const DecodeError& e) {
        throw DetectorError("GET " + url + " (status " + std::to_string(reply.status) + ") gave no JSON: " + e.what());
    }
    if (!body.is_map() || !body.contains("value")) {
        throw DetectorError("GET " + url + " (status " + std::to_string(reply.status) + ") gave no \"value\": " +
                            repr(body));
    }
    return body.at("value");
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again; "$id_$id" with "$id" -> "2" gives "2_2".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The file-name stem must stay a plain name inside the destination folder.
void check_stem(const std::string& stem) {
    if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string::npos ||
        stem.find('\0') != std::string::npos) {
        throw DetectorError("name_pattern gives the file-name stem " + json_quote(stem) +
                            ", which is not a plain file name");
    }
}

// Rounds toward negative infinity, where C++ division truncates toward zero. For -7 and 2, q
// starts at -3; the remainder is non-zero and the signs differ, so the result is -4. For 7 and 2
// it stays 3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string joined(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "<path>.part" while a file arrives: removed when the download fails, in
// whatever way, so that a failed download leaves nothing behind.
class PartialFile {
public:
    // part_ is the final path with kPartialSuffix appended; path_ is the name it takes on
    // completion.
    explicit PartialFile(const std::string& path) : part_(path + std::string(kPartialSuffix)), path_(path) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // The destructor runs on every exit that did not reach complete(), including exceptions. A
    // failed removal is only logged, so the original error keeps propagating.
    ~PartialFile() {
        if (done_) return;
        std::error_code ec;
        fs::remove(part_, ec);
        if (ec) logging::getLogger("kel.eiger").warning("cannot remove the partial file " + part_ + ": " + ec.message());
    }
    const std::string& part() const { return part_; }
    // The complete file takes its final name.
    void complete() {
        fs::rename(part_, path_);
        done_ = true;
    }

private:
    std::string part_;
    std::string path_;
    bool done_ = false;
};

// One file: status first (an error status creates nothing), then the body
// into "<path>.part", renamed to `path` once complete.
void download_file(HttpClient& http, const std::string& url, const std::string& path) {
    PartialFile file(path);
    const std::string& part = file.part();
    std::ofstream out;  // closed before `file` removes what it wrote
    long refused_status = 0;
    auto on_status = [&](long status) {
        if (status >= 400) {
            refused_status = status;
            return false;
        }
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) throw DetectorError("cannot write " + part);
        return true;
    };
    auto piece = [&](const char* data, std::size_t n) {
        if (!out.write(data, static_cast<std::streamsize>(n))) throw DetectorError("writing " + part + " failed");
    };
    try {
        http.get_streamed(url, on_status, piece);
    } catch (const TransferStopped& e) {
        out.close();
        throw TransferStopped(fs::path(path).filename().string() + " not fetched (" + e.what() +
                              "; partial file removed)");
    }
    // A refused status is raised before anything is closed or renamed, so no file appears at all.
    if (refused_status) throw DetectorError("GET " + url + " answered with status " + std::to_string(refused_status));
    out.close();
    // Closing flushes the last buffered bytes, and a failed flush shows up as a failed stream
    // here.
    if (!out) throw DetectorError("writing " + part + " failed");
    file.complete();
}

}  // namespace

// All six writes are attempted even after a refusal, and their refusals are joined with "; " into
// one DetectorError. A transport failure thrown by put stops the loop at once. Each body is the
// JSON object {"value": <value>}.
void eiger_init(const std::string& ipAddress, const std::string& version, const Value& filewriter_mode,
                const Value& stream_mode, const Value& stream_format, const Value& compression_enabled,
                const Value& header_appendix, const Value& image_appendix, const HttpSettings& settings) {
    // Each entry holds a reference to the caller's Value, so the table is valid only for this
    // call.
    struct Write {
        const char* group;
        const char* parameter;
        const Value& value;
    };
    const Write writes[] = {
        {"/filewriter/api/", "mode", filewriter_mode},       {"/filewriter/api/", "compression_enabled", compression_enabled},
        {"/stream/api/", "mode", stream_mode},               {"/stream/api/", "format", stream_format},
        {"/stream/api/", "header_appendix", header_appendix}, {"/stream/api/", "image_appendix", image_appendix},
    };
    HttpClient http(settings);
    std::string refused;
    for (const Write& w : writes) {
        const std::string url = config_url(ipAddress, w.group, version, w.parameter);
        const HttpClient::Reply reply = http.put(url, dumps_json(Value(Map{{"value", w.value}})));
        if (reply.status >= 400) {
            refused += (refused.empty() ? "" : "; ") + std::string("PUT ") + url + " answered with status " +
                       std::to_string(reply.status);
        }
    }
    if (!refused.empty()) throw DetectorError("the detector refused writes: " + refused);
}

// Prints the raw JSON body of each of the two settings, whatever the status. A body that is not
// JSON raises a DetectorError.
void download1(const std::string& ipAddress, const std::string& version, std::int64_t, std::int64_t,
               const HttpSettings& settings) {
    HttpClient http(settings);
    for (const char* parameter : {"name_pattern", "nimages_per_file"}) {
        const std::string url = config_url(ipAddress, "/filewriter/api/", version, parameter);
        const HttpClient::Reply reply = http.get(url);
        Value body;
        try {
            body = loads_json(reply.body);
        } catch (const DecodeError& e) {
            throw DetectorError("GET " + url + " gave no JSON: " + e.what());
        }
        std::cout << parameter << " " << json_shown(body) << std::endl;
    }
}

// Sums the sizes of non-folder entries below `dir`, skipping partial downloads. An iteration error
// ends the walk with the sum so far, so a folder that cannot be opened gives 0. A file whose size
// cannot be read is logged and not counted.
std::uintmax_t folder_size(const std::string& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_directory(e)) continue;  // links to folders are neither counted nor entered
        if (is_partial_download(it->path())) continue;
        const std::uintmax_t size = fs::file_size(it->path(), e);
        if (e) {
            logging::getLogger("kel.eiger").warning("size of " + it->path().string() + " not counted: " + e.message());
            continue;
        }
        total += size;
    }
    return total;
}

// One client serves every request, so the stop flag can interrupt any download. The files are
// fetched one after another, and the first failure stops the rest while files already completed
// stay in place.
void kel_eiger_daq(const std::string& ipAddress, const std::string& version, std::int64_t number_of_images,
                   std::int64_t series_id, const std::string& dstdir, const HttpSettings& settings,
                   const std::atomic<bool>* stop) {
    HttpClient http(settings, stop);
    const std::string base_url = config_url(ipAddress, "/filewriter/api/", version, "");
    const Value pattern = config_value(http, base_url + "name_pattern");
    if (!pattern.is_text()) throw DetectorError("name_pattern must be a text, not " + repr(pattern));
    // Each "$id" becomes the series number, so a pattern "series_$id" with series 2 gives the stem
    // "series_2".
    const std::string stem = replace_all(pattern.as_text(), "$id", std::to_string(series_id));
    check_stem(stem);
    const Value per_file = config_value(http, base_url + "nimages_per_file");
    if (!per_file.is_int()) throw DetectorError("nimages_per_file must be a whole number, not " + repr(per_file));
    // A count below 1 is refused before it can be used as a divisor.
    if (per_file.as_int() < 1) throw DetectorError("nimages_per_file must be at least 1, not " + repr(per_file));
    // Ceiling division: 10000 images at 1000 per file gives (10000 + 999) / 1000 = 10 files, and
    // 10001 images give 11. Zero or negative image counts give 0, so only the master file is
    // fetched.
    const std::int64_t ndata_files = floor_div(number_of_images + per_file.as_int() - 1, per_file.as_int());

    fs::create_directories(dstdir);
    const auto start = std::chrono::system_clock::now();
    const std::string data_url = "http://" + ipAddress + "/data/";
    // The master file comes first. Names are URL-escaped in the request but kept as they are on
    // disk.
    download_file(http, data_url + http.escape(stem + "_master.h5"), joined(dstdir, stem + "_master.h5"));
    for (std::int64_t k = 1; k <= ndata_files; ++k) {
        char number[32];
        // Data files are numbered from 1 with six zero-padded digits, for example
        // "series_2_data_000001.h5".
        std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(k));
        const std::string name = stem + "_data_" + number + ".h5";
        download_file(http, data_url + http.escape(name), joined(dstdir, name));
    }
    // The timing covers only the downloads, not the configuration reads before them.
    const double total_time = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    std::cout << report_line(number_of_images, dstdir, folder_size(dstdir), total_time) << std::endl;
}

// The folder size is in GiB (bytes / 1024^3). 2147483648 bytes in 4 s gives "kel data
// acquisition:10000 images into directory: data 2.00G 4.00 0.50", where the last figure is GiB per
// second.
std::string report_line(std::int64_t number_of_images, const std::string& dstdir, std::uintmax_t folder_bytes,
                        double seconds) {
    const double gib = static_cast<double>(folder_bytes) / 1024.0 / 1024.0 / 1024.0;
    char figures[128];
    std::snprintf(figures, sizeof figures, " %.2fG %.2f %.2f", gib, seconds, gib / seconds);
    return "kel data acquisition:" + std::to_string(number_of_images) + " images into directory: " + dstdir + figures;
}

}  // namespace kel::eiger
