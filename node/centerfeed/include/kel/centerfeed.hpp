#pragma once
// centerfeed: the metadata sender. GUI-side code that stores a scan itself
// reports the scan to the computing centre with it.
#include <chrono>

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
// A record that is refused or not delivered within `timeout` throws
// kafka::Error (and is logged).
void send_metadata_to_computer(const Value& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
// The same with the computerCenter snapshot itself.
void send_metadata_to_computer(const ComputerCenterParser& computerCenterParser, Value& named_values,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace kel
