#pragma once
// The scan metadata record the Eiger nodes send at the end of a series.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kel/kafka_send.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

// Truth test of a setting: true, a non-zero number, a non-empty text, list or map.
bool truth(const Value& v);

// Every file under `dst`, depth first, a folder's own files before its
// subfolders, in listing order; folders reached through links are neither
// listed nor entered; unreadable folders are skipped. Paths begin with `dst`
// as given; the temporary "<series file>.part" of a download is passed over
// (any other file is listed). Empty when
// `dst` does not exist.
std::vector<std::string> file_list(const std::string& dst);

// The eleven-member record for the stop scan message `data_new` and the series folder `dst`.
Value eiger_record(const Value& data_new, const std::string& dst);

// When `enable` (of the computerCenter settings record {ip, port, enable,
// topic}) is true by the truth test, sends eiger_record to partition 0 of
// `topic` and waits for its delivery (at most `timeout`; once `stop`, when
// given, is set, at most until the node's end deadline, as
// kafka::Delivery::wait). Prints "Computer center kafka sending is disabled"
// when not enabled (true), the record line before the send, and "eiger
// kafka send exception: " and the failure when anything fails (false:
// refused or undelivered records too).
bool send_eiger_metadata_to_center(const Value& data_new, const std::string& dst, const Value& computer_center,
                                   std::chrono::milliseconds timeout = kafka::delivery_timeout(),
                                   const std::atomic<bool>* stop = nullptr);
// The same with the process's computerCenter snapshot.
bool send_eiger_metadata_to_center(const Value& data_new, const std::string& dst,
                                   const std::atomic<bool>* stop = nullptr);

}  // namespace kel::eiger
