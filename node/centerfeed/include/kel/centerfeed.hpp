#pragma once
// centerfeed: the metadata sender. GUI-side code that stores a scan itself
// reports the scan to the computing centre with it.
#include <chrono>
#include <memory>

#include "kel/kafka_send.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/value.hpp"

namespace kel {

// Builds the ten-member scan metadata record from `named_values` and sends it
// to the computing centre's Kafka topic, always (the caller tests `enable`).
//
// `computerCenterParser`: a record with the snapshot's `ip`, `port` and
// `topic`. `named_values`: any record; `filepath_store_dir`,
// `filepath_store_filename`, `metadata_generator` and `scan_id` are read, and
// the whole record becomes `scientificMetadata`. The `samplename` of
// metadata_generator.sample_information is taken out of the caller's record.
// A record that is refused or not delivered within `timeout`
// (KEL_KAFKA_TIMEOUT_MS by default) throws kafka::Error (and is logged).
void send_metadata_to_computer(const Value& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout = kafka::delivery_timeout());
// The same with the computerCenter snapshot itself.
void send_metadata_to_computer(const ComputerCenterParser& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout = kafka::delivery_timeout());
// The same without waiting for the delivery: the record is printed and handed
// to a producer of its own, and the delivery is returned for the caller to
// follow (kafka::Delivery::done), so that a broker that does not answer
// never holds the caller.
std::unique_ptr<kafka::Delivery> post_metadata_to_computer(const ComputerCenterParser& computerCenterParser,
                                                           Value& named_values,
                                                           std::chrono::milliseconds timeout = kafka::delivery_timeout());

}  // namespace kel
