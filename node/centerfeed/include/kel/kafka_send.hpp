#pragma once
// One record to Kafka through a producer made for it and closed after it.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kel::kafka {

// A record that the brokers refused, or that was not delivered in time.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds default_timeout{10000};

// Sends `value` (no key, no headers) to partition 0 of `topic` through a new
// producer for `bootstrap_servers` ("host:port[,host:port...]"), waits for its
// delivery report at most `timeout`, and closes the producer. A record that is
// refused or not delivered within `timeout` is logged at ERROR (logger
// "kel.kafka") and throws Error. librdkafka's own log lines go to the logger "kafka".
void send_record(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
                 std::chrono::milliseconds timeout = default_timeout);

}  // namespace kel::kafka
