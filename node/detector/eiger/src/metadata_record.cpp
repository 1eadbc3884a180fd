/*
 * Builds the "daq" metadata record for a downloaded series and sends it as JSON to a Kafka topic.
 * file_list walks the destination folder for the record's file list, and eiger_record fills the
 * remaining fields from the scan data, with defaults for missing keys.
 * send_eiger_metadata_to_center checks the computer-center settings before sending. Its shorter
 * overload first reads those settings and the delivery timeout. Both overloads print any exception
 * and return false instead of throwing.
 */
#include "kel/eiger/metadata_record.hpp"

#include <filesystem>
#include <iostream>

#include "kel/eiger/partial_download.hpp"
#include "kel/json.hpp"
#include "kel/scan_record.hpp"
#include "kel/secrets.hpp"
#include "kel/settings/instances.hpp"

namespace kel::eiger {

namespace fs = std::filesystem;

// Null, false, numeric zero and an empty text, byte string, container or array count as false,
// while tagged values and wide integers are always true. The text "0" is therefore true, but the
// integer 0 is false.
bool truth(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::Real: return v.as_real() != 0.0;
    case Value::Kind::Text:
    case Value::Kind::Bytes:
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Array:
    case Value::Kind::GenericArray: return v.size() != 0;
    case Value::Kind::Tagged:
    case Value::Kind::WideInt: return true;
    }
    return false;
}

namespace {

std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A folder's files are listed before the contents of its subfolders, in the iterator's order.
// Links to folders are skipped, while links to files are listed. An iteration error stops this
// folder but keeps what was already found.
void walk(const std::string& folder, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;  // a folder that cannot be read is skipped
    std::vector<std::string> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string path = joined(folder, it->path().filename().string());
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec) && fs::is_directory(it->path(), kind_ec)) continue;  // neither listed nor entered
        if (it->is_directory(kind_ec)) {
            subfolders.push_back(path);
        } else if (!is_partial_download(path)) {
            out.push_back(path);
        }
    }
    for (const std::string& sub : subfolders) walk(sub, out);
}

}  // namespace

// A missing destination, or one that is not a folder, gives an empty list.
std::vector<std::string> file_list(const std::string& dst) {
    std::vector<std::string> out;
    std::error_code ec;
    if (fs::is_directory(dst, ec)) walk(dst, out);
    return out;
}

// Missing keys take defaults: sampleName "", scanId -1, beamtimeId "". endTime is the time the
// record is built, and startTime stays null.
Value eiger_record(const Value& data_new, const std::string& dst) {
    auto or_default = [&](const char* key, Value fallback) {
        return data_new.contains(key) ? data_new.at(key) : fallback;
    };
    List files;
    for (std::string& f : file_list(dst)) files.emplace_back(std::move(f));
    Map record;
    record.set("tag", "daq");
    record.set("sampleName", or_default("sampleName", ""));
    record.set("sampleDesc", nullptr);
    // The scan data's key is "scan_id", while the record's key is "scanId".
    record.set("scanId", or_default("scan_id", -1));
    record.set("beamtimeId", or_default("beamtimeId", ""));
    record.set("DIR", dst);
    record.set("fileList", std::move(files));
    record.set("dataFormat", "h5");
    record.set("startTime", nullptr);
    record.set("endTime", local_time_text());
    record.set("scientificMetadata", nullptr);
    return Value(std::move(record));
}

bool send_eiger_metadata_to_center(const Value& data_new, const std::string& dst, const Value& computer_center,
                                   std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    try {
        // A false "enable" counts as success: the function prints a notice and returns true
        // without building a record.
        if (!truth(computer_center.get("enable"))) {
            std::cout << "Computer center kafka sending is disabled" << std::endl;
            return true;
        }
        const Value record = eiger_record(data_new, dst);
        const Value& ip = computer_center.get("ip");
        const Value& topic = computer_center.get("topic");
        if (!ip.is_text()) throw TypeError("computerCenter.ip must be a text, not " + repr(ip));
        if (!topic.is_text()) throw TypeError("computerCenter.topic must be a text, not " + repr(topic));
        // The bootstrap address is the ip text, a colon and the text form of the port setting.
        const std::string bootstrap = ip.as_text() + ":" + scan_record::text_form(computer_center.get("port"));
        std::cout << "send eiger metadata to computer center:  " << json_shown(record) << std::endl;
        // The send receives the timeout and the stop flag, and any failure it throws ends in the
        // false return below.
        kafka::send_record(bootstrap, topic.as_text(), dumps_json(record), timeout, stop);
        return true;
    } catch (const std::exception& e) {
        std::cout << "eiger kafka send exception: " << e.what() << std::endl;
        return false;
    }
}

// Reading the settings snapshot or the delivery timeout can throw, so this overload catches as
// well and returns false.
bool send_eiger_metadata_to_center(const Value& data_new, const std::string& dst, const std::atomic<bool>* stop) {
    try {
        return send_eiger_metadata_to_center(data_new, dst, scan_record::settings_of(computerCenterParser()),
                                             kafka::delivery_timeout(), stop);
    } catch (const std::exception& e) {  // the snapshot could not be read
        std::cout << "eiger kafka send exception: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace kel::eiger
