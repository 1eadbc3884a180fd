/*
 * Builds the computing centre's scan metadata record from the caller's named values and posts it
 * to Kafka, either waiting for its delivery or handing the delivery back. The computerCenter
 * settings, given as a record or as a snapshot turned into one, name the broker and the topic.
 * Every check runs before the caller's record is changed.
 */
#include "kel/centerfeed.hpp"

#include "kel/scan_record.hpp"

namespace kel {

namespace {

// Builds the record from the named values and posts it (scan_record::post).
std::unique_ptr<kafka::Delivery> post_record(const Value& computerCenterParser, Value& named_values,
                                             std::chrono::milliseconds timeout) {
    const Value& ip = computerCenterParser.get("ip");
    const Value& topic = computerCenterParser.get("topic");
    if (!ip.is_text()) throw TypeError("computerCenter.ip must be a text, not " + repr(ip));
    if (!topic.is_text()) throw TypeError("computerCenter.topic must be a text, not " + repr(topic));
    // A port given as 9092 gives "<ip>:9092".
    const std::string bootstrap = ip.as_text() + ":" + scan_record::text_form(computerCenterParser.get("port"));
    if (!named_values.is_map()) throw TypeError("the named values must be a record, not " + repr(named_values));

    Value sampleName, sampleDesc, beamtimeId;
    if (Value* generator = named_values.as_map().find("metadata_generator"); generator && !generator->is_null()) {
        // samplename is taken out of the caller's own sample information.
        if (Value* sample = generator->is_map() ? generator->as_map().find("sample_information") : nullptr) {
            sampleName = sample->get("samplename");
            // The caller's record loses samplename, so it appears only as sampleName and not again
            // inside sampleDesc or scientificMetadata.
            if (sample->is_map()) sample->as_map().erase("samplename");
            sampleDesc = *sample;
        }
        beamtimeId = generator->get("proposal_information").get("beamtimeId");
    }

    Map record;
    record.set("tag", "daq");
    record.set("sampleName", sampleName);
    record.set("sampleDesc", sampleDesc);
    record.set("scanId", named_values.get("scan_id"));
    record.set("beamtimeId", beamtimeId);
    record.set("DIR", named_values.get("filepath_store_dir"));
    // fileList is a one-member list, whatever filepath_store_filename holds.
    record.set("fileList", List{named_values.get("filepath_store_filename")});
    record.set("dataFormat", "");
    record.set("endTime", local_time_text());
    record.set("scientificMetadata", named_values);
    return scan_record::post(bootstrap, topic.as_text(), Value(std::move(record)), timeout);
}

}  // namespace

void send_metadata_to_computer(const Value& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout) {
    // wait is given no stop flag, so only the process's exit bounds it before the delivery's own
    // time-out; a record that is not delivered throws kafka::Error.
    post_record(computerCenterParser, named_values, timeout)->wait();
}

void send_metadata_to_computer(const ComputerCenterParser& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout) {
    send_metadata_to_computer(scan_record::settings_of(computerCenterParser), named_values, timeout);
}

std::unique_ptr<kafka::Delivery> post_metadata_to_computer(const ComputerCenterParser& computerCenterParser,
                                                           Value& named_values, std::chrono::milliseconds timeout) {
    // The caller must keep the delivery and follow it; destroying it early gives the record up.
    return post_record(scan_record::settings_of(computerCenterParser), named_values, timeout);
}

}  // namespace kel
