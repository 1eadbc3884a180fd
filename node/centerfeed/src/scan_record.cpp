/*
 * Builds the scan records sent to the computer center and hands them to Kafka. settings_of turns a
 * computerCenter snapshot into a five-entry map, and text_form gives a value's text form. post
 * prints a record and starts the delivery of its JSON, and publish waits for that delivery.
 */
#include "kel/scan_record.hpp"

#include <ctime>
#include <iostream>

#include "kel/json.hpp"
#include "kel/secrets.hpp"

namespace kel {

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own tm, so concurrent callers do not share the static result
    // that std::localtime would return.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

namespace scan_record {

Value settings_of(const ComputerCenterParser& snapshot) {
    return Map{{"ip", snapshot.ip}, {"port", snapshot.port}, {"enable", snapshot.enable}, {"topic", snapshot.topic},
               {"mod", snapshot.mod}};
}

std::string text_form(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Text: return v.as_text();
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Real: return format_real(v.as_real());
    // Booleans and null take the spellings "True", "False" and "None".
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Null: return "None";
    default: return repr(v);
    }
}

std::unique_ptr<kafka::Delivery> post(const std::string& bootstrap_servers, const std::string& topic,
                                      const Value& record, std::chrono::milliseconds timeout) {
    std::cout << "send metadata to computer center:  " << json_shown(record) << std::endl;
    // The delivery is returned without waiting, so the caller decides when to wait, as publish
    // does at once.
    return std::make_unique<kafka::Delivery>(bootstrap_servers, topic, dumps_json(record), timeout);
}

void publish(const std::string& bootstrap_servers, const std::string& topic, const Value& record,
             std::chrono::milliseconds timeout) {
    post(bootstrap_servers, topic, record, timeout)->wait();
}

}  // namespace scan_record
}  // namespace kel
