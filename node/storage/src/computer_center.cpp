/*
 * Describes one scan to a computing centre and posts that description to a Kafka topic. new_scan
 * clears the per-scan state, and the setters and set_metadata fill it during the scan. record()
 * then turns that state into one summary record, which begin_send2tarel posts only when `enable`
 * is true. send2posk separately posts a small scan_stop message to its own brokers and topic.
 */
#include "kel/archive/computer_center.hpp"

#include "kel/json.hpp"
#include "kel/scan_record.hpp"
#include "kel/settings/switches.hpp"

namespace kel::archive {

// The port is turned into text here so that begin_send2tarel can join it to the ip as "ip:port".
ComputerCenter::ComputerCenter(const Value& conf, std::chrono::milliseconds send_timeout)
    : enable(conf.get("enable")),
      ip(conf.get("ip")),
      port(scan_record::text_form(conf.get("port"))),
      topic(conf.get("topic")),
      mod(conf.get("mod")),
      timeout(send_timeout) {}

ComputerCenter::ComputerCenter(const ComputerCenterParser& conf, std::chrono::milliseconds send_timeout)
    : ComputerCenter(scan_record::settings_of(conf), send_timeout) {}

// A null metadata keeps every earlier value. Otherwise beamtimeId and sampleName are first reset
// to "", so a record without those keys replaces the "None" set by new_scan with "".
void ComputerCenter::set_metadata(const Value& metadata) {
    if (metadata.is_null()) return;
    metadata_generator = metadata;
    proposal_information = metadata.get("proposal_information");
    sample_information = metadata.get("sample_information");
    beamtimeId = "";
    sampleName = "";
    if (!proposal_information.is_null()) {
        const Value& id = proposal_information.get("beamtimeId");
        // contains, not the looked-up value, decides here: an absent key always gives "".
        beamtimeId = proposal_information.contains("beamtimeId") ? id : Value("");
    }
    if (!sample_information.is_null()) {
        const Value& name = sample_information.get("samplename");
        sampleName = sample_information.contains("samplename") ? name : Value("");
    }
}

// After this call beamtimeId and sampleName stay "None" unless set_metadata runs. startTime is not
// cleared here, so it keeps the last value assigned to it.
void ComputerCenter::new_scan() {
    metadata_generator = Value();
    proposal_information = Value();
    sample_information = Value();
    beamtimeId = "None";
    sampleName = "None";
    filepath_dir = Value();
    filename_list = List{};
    filedir_list = List{};
    scan_id = Value();
    identify = Value();
    CTType = Value();
    endTime = Value();
}

// Builds "fileList" by joining each name to its folder. The folder is the entry at the same index
// of filedir_list when that entry is text, else filepath_dir. With filename_list ["a.h5","b.h5"],
// filedir_list ["/d1"] and filepath_dir "/r", the list is ["/d1/a.h5","/r/b.h5"].
Value ComputerCenter::record() const {
    List files;
    if (!filename_list.is_list()) throw TypeError("filename_list must be a list, not " + repr(filename_list));
    const List none;
    const List& folders = filedir_list.is_list() ? filedir_list.as_list() : none;
    for (std::size_t i = 0; i < filename_list.size(); ++i) {
        const Value& name = filename_list.at(i);
        const Value& folder = i < folders.size() && folders[i].is_text() ? folders[i] : filepath_dir;
        // A non-text folder or name throws TypeError, so no partial record is returned.
        if (!folder.is_text() || !name.is_text()) {
            throw TypeError("the file list needs a folder text and file name texts, not " + repr(folder) +
                            " and " + repr(name));
        }
        files.emplace_back(folder.as_text() + "/" + name.as_text());
    }
    Map r;
    r.set("tag", "daq");
    r.set("sampleName", sampleName);
    r.set("sampleDesc", sample_information);
    r.set("scanId", scan_id);
    r.set("beamtimeId", beamtimeId);
    r.set("DIR", filepath_dir);
    r.set("fileList", std::move(files));
    r.set("dataFormat", "");
    r.set("startTime", startTime);
    r.set("endTime", endTime);
    r.set("scientificMetadata", Value());
    r.set("status", "stop");
    return Value(std::move(r));
}

void ComputerCenter::send2tarel() {
    if (auto delivery = begin_send2tarel()) delivery->wait();
}

// Returns nullptr before any check unless enable equals true, so a disabled centre never throws
// for a bad ip or topic. send2tarel waits on the delivery returned here.
std::unique_ptr<kafka::Delivery> ComputerCenter::begin_send2tarel() {
    if (!equals_true(enable)) return nullptr;
    if (!ip.is_text()) throw TypeError("computerCenter.ip must be a text, not " + repr(ip));
    if (!topic.is_text()) throw TypeError("computerCenter.topic must be a text, not " + repr(topic));
    return scan_record::post(ip.as_text() + ":" + port, topic.as_text(), record(), timeout);
}

// The message is serialised as JSON and sent with the target's timeout; beamtimeID is always ""
// and index always null.
void send2posk(const Value& identify, const Value& CTType, const Value& filepath, const Value& datasetpath,
               const PoskTarget& target) {
    Map message;
    message.set("tag", "scan_stop");
    message.set("identify", identify);
    message.set("image_key", CTType);
    message.set("filepath", filepath);
    message.set("datasetpath", datasetpath);
    message.set("beamtimeID", "");
    message.set("index", Value());
    kafka::send_record(target.brokers, target.topic, dumps_json(Value(std::move(message))), target.timeout);
}

}  // namespace kel::archive
