// The operations of the scan store on the process's client.
#include <mutex>
#include <optional>

#include "kel/codec.hpp"
#include "kel/fabric/port.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/settings/errors.hpp"
#include "kel/settings/instances.hpp"
#include "kel/spool.hpp"
#include "kel/spool/scan_windows.hpp"
#include "spool_elements.hpp"

namespace kel {

namespace {

struct Current {
    std::mutex mutex;
    std::shared_ptr<RedisClient> client;
};

Current& current() {
    static Current c;
    return c;
}

// A text that is a whole decimal number, and nothing else.
std::optional<std::int64_t> decimal(const std::string& text) {
    try {
        std::size_t used = 0;
        const long long n = std::stoll(text, &used);
        if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A whole number setting of the buffer section (an integer or its decimal text).
std::int64_t whole_number(const Value& v, const char* key) {
    if (v.is_int()) return v.as_int();
    if (v.is_text())
        if (const auto n = decimal(v.as_text())) return *n;
    throw SettingsError(std::string("buffer.") + key + " must be a whole number, not " + repr(v));
}

RedisTimeouts configured_timeouts() {
    const KelSpool& s = kelSpoolParser();
    auto positive = [](const Value& v, const char* key) {
        std::int64_t ms = whole_number(v, key);
        if (ms <= 0) throw SettingsError(std::string("buffer.") + key + " must be above 0, not " + repr(v));
        return std::chrono::milliseconds(ms);
    };
    return {positive(s.connectTimeoutMs, "connectTimeoutMs"), positive(s.commandTimeoutMs, "commandTimeoutMs")};
}

std::shared_ptr<RedisClient> configured_client() {
    const KelSpool& s = kelSpoolParser();
    if (!s.ip.is_text()) throw SettingsError("buffer.ip must be a host name or address, not " + repr(s.ip));
    std::int64_t port = 0;
    try {
        port = port_value(s.port, "setting buffer.port");
    } catch (const PortError& e) {
        throw SettingsError(e.what());
    }
    return std::make_shared<RedisClient>(s.ip.as_text(), static_cast<int>(port),
                                         static_cast<int>(whole_number(s.db, "db")), configured_timeouts());
}

// Every element of the scan list (one LRANGE).
RedisReply whole_list(const std::string& key) { return kel_spool_context()->command({"LRANGE", key, "0", "-1"}, key); }

// A single-record read: null for no element or an empty one.
Value one_record(const Value& id, std::int64_t index, const std::string& index_text) {
    std::string key = spool_key(id);
    RedisReply reply = kel_spool_context()->command({"LINDEX", key, index_text}, key);
    Buffer frame = reply.bytes();
    if (frame.empty()) return Value();
    return spool_decode_element(frame, key, static_cast<std::size_t>(index < 0 ? 0 : index));
}

}  // namespace

std::shared_ptr<RedisClient> kel_spool_context() {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    if (!c.client) c.client = configured_client();
    return c.client;
}

void kel_spool_init(const std::string& host, int port, int db) {
    auto client = std::make_shared<RedisClient>(host, port, db, configured_timeouts());
    Current& c = current();
    std::lock_guard lock(c.mutex);
    c.client = std::move(client);
}

namespace {

// After `length` is known: APPEND of the record's size (the script's last
// argument). A new list beside the sizes of one removed from outside has them
// replaced by its record's.
constexpr const char* kAppendSize = R"(
local sizes = redis.call('APPEND', KEYS[2], ARGV[#ARGV])
if length == 1 and sizes ~= #ARGV[#ARGV] then redis.call('SET', KEYS[2], ARGV[#ARGV]) end
return length)";

// RPUSH of the record and APPEND of its size, in one step of the server (a
// script: one command to parse and answer, as a plain RPUSH). A key holding
// no list pushes nothing and appends nothing.
const std::string kPushScript = std::string("local length = redis.call('RPUSH', KEYS[1], ARGV[1])") + kAppendSize;

// The same APPEND after a plain RPUSH of the record in one transaction: a
// large record given to a script is copied into the script's memory and out
// again, which took the server as long as storing it. A key holding no list
// fails its RPUSH and the script's LLEN alike: nothing is appended.
const std::string kSizeScript = std::string("local length = redis.call('LLEN', KEYS[1])") + kAppendSize;

std::int64_t push_record(const std::string& key, std::string_view record) {
    const std::shared_ptr<RedisClient> client = kel_spool_context();
    const std::string sizes = spool_sizes_key(key), size = spool_size_entry(record.size());
    // Small records by the one script: their copy costs the server less than
    // the three commands more of a transaction. Large ones are those a
    // replay, too, reads apart from the others.
    if (record.size() < ScanWindows::kLargeRecord)
        return client->command_as("RPUSH", {"EVAL", kPushScript, "2", key, sizes, record, size}, key).integer();
    const std::vector<RedisReply> replies =
        client->transaction({{"RPUSH", key, record}, {"EVAL", kSizeScript, "2", key, sizes, size}}, key);
    // A refused append fails the write as the one script's does.
    for (const RedisReply& reply : replies) client->check_reply(reply, "RPUSH", key);
    return replies.front().integer();
}

}  // namespace

void kel_spool_write(const Value& id, const Value& data_dict) {
    std::string key = spool_key(id);
    Encoded frame = encode(data_dict);
    push_record(key, frame.view());
}

std::int64_t kel_spool_write_encoded(const Value& id, const Buffer& encoded) {
    std::string key = spool_key(id);
    return push_record(key, encoded.view());
}

List kel_spool_get_all(const Value& id) {
    std::string key = spool_key(id);
    RedisReply reply = whole_list(key);
    List records;
    records.reserve(reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) records.push_back(spool_decode_element(reply.element(i), key, i));
    return records;
}

ScanWindows kel_spool_scan_windows(const Value& id) {
    std::shared_ptr<RedisClient> current = kel_spool_context();
    return ScanWindows(std::make_shared<RedisClient>(current->host(), current->port(), current->db(), current->timeouts()),
                       id);
}

std::int64_t kel_spool_id_len(const Value& id) {
    std::string key = spool_key(id);
    return kel_spool_context()->command({"LLEN", key}, key).integer();
}

List kel_spool_keys() {
    RedisReply reply = kel_spool_context()->command({"LRANGE", kSpoolIdList, "0", "-1"}, kSpoolIdList);
    List ids;
    ids.reserve(reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) ids.emplace_back(Bytes(reply.element(i)));
    return ids;
}

void kel_spool_add_unstored(const Value& id, std::int64_t count) {
    std::string key = spool_key(id);
    const std::string amount = std::to_string(count);
    kel_spool_context()->command({"HINCRBY", kSpoolUnstored, key, amount}, kSpoolUnstored);
}

void kel_spool_set_unstored(const Value& id, std::int64_t total) {
    std::string key = spool_key(id);
    const std::string value = std::to_string(total);
    kel_spool_context()->command({"HSET", kSpoolUnstored, key, value}, kSpoolUnstored);
}

std::int64_t kel_spool_unstored(const Value& id) {
    std::string key = spool_key(id);
    RedisReply reply = kel_spool_context()->command({"HGET", kSpoolUnstored, key}, kSpoolUnstored);
    if (reply.is_nil()) return 0;
    const std::string text(reply.bytes().view());
    if (const auto n = decimal(text)) return *n;
    throw SpoolError(kel_spool_context()->server(), "HGET", kSpoolUnstored,
                     "the count of scan " + key + " is no whole number: " + text);
}

void kel_spool_mark_origin(const Value& id) {
    std::string key = spool_key(id);
    // A token no other start has, also after the server restarted empty: the
    // process id, a count and random bits, as a socket's routing id is made.
    const std::string token = unique_routing_id();
    kel_spool_context()->command({"HSETNX", kSpoolOrigin, key, token}, kSpoolOrigin);
}

void kel_spool_mark_cut(const Value& id, const std::string& what) {
    std::string key = spool_key(id);
    kel_spool_context()->command({"HSETNX", kSpoolCut, key, what}, kSpoolCut);
}

Value kel_spool_get(const Value& id, const Value& index) {
    if (index.is_null()) return kel_spool_get_all(id);
    if (!index.is_int()) {
        throw SpoolError("", "LINDEX", "index " + repr(index),
                         std::string("refused before sending: an index is an integer, not a ") + index.kind_name());
    }
    return one_record(id, index.as_int(), std::to_string(index.as_int()));
}

Value kel_spool_get_by_id_index(const Value& id, std::int64_t index) {
    // index + 1 without overflow: the text of the next integer.
    std::string next = index == INT64_MAX ? "9223372036854775808" : std::to_string(index + 1);
    return one_record(id, index == INT64_MAX ? index : index + 1, next);
}

namespace {
[[noreturn]] void element_fails(const DecodeError& e, const std::string& key, std::size_t position) {
    throw DecodeError("record " + std::to_string(position) + " of scan " + key + " does not decode: " + e.what());
}
}  // namespace

Value spool_decode_element(const Buffer& frame, const std::string& key, std::size_t position) {
    try {
        return decode(frame);
    } catch (const DecodeError& e) {
        element_fails(e, key, position);
    }
}

std::optional<Value> spool_element_scan_type(const Buffer& frame, const std::string& key, std::size_t position) {
    try {
        return decode_entry(frame, "scan_type");
    } catch (const DecodeError& e) {
        element_fails(e, key, position);
    }
}

}  // namespace kel
