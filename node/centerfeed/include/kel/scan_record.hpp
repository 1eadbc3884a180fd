#pragma once
// Helpers shared by the senders of the scan metadata record.
#include <chrono>
#include <memory>
#include <string>

#include "kel/kafka_send.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/value.hpp"

namespace kel {

// The local time now as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

namespace scan_record {

// The computerCenter snapshot as a record {ip, port, enable, topic, mod}.
Value settings_of(const ComputerCenterParser& snapshot);

// A configured value in its text form (a port given as 9092 gives "9092").
std::string text_form(const Value& v);

// Prints "send metadata to computer center: " followed by one blank and the
// record's JSON text as one line on standard output, then hands that text to
// a producer of its own for partition 0 of `topic` and returns the delivery,
// which the caller follows without waiting (kafka::Delivery).
std::unique_ptr<kafka::Delivery> post(const std::string& bootstrap_servers, const std::string& topic,
                                      const Value& record, std::chrono::milliseconds timeout = kafka::delivery_timeout());
// post, then the wait for the delivery: a record that is not delivered throws kafka::Error.
void publish(const std::string& bootstrap_servers, const std::string& topic, const Value& record,
             std::chrono::milliseconds timeout = kafka::delivery_timeout());

}  // namespace scan_record
}  // namespace kel
