#include "kel/spool/scan_windows.hpp"

#include <algorithm>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "spool_elements.hpp"

namespace kel {

namespace {

// Why windows of small records are cut on the server, one record at a time,
// and large records are read one per command.
//
// No Redis command tells a list element's length before it is read, so a
// window sized from the records read before is fooled by any change of
// sizes along the scan: after a run of small records, 4096 records of 1 MiB
// make a window of 4 GiB, which the server builds whole before sending it and
// the client must take whole, and which may outlast the command time-out on
// a healthy server. Cutting a plain LRANGE's answer on the client (reading it
// as a stream, dropping the connection past the window's bytes) would leave
// the server to build the whole answer all the same, and cost a new
// connection at every cut. Reading the list in chunks of several records on
// the server is fooled the same way, only less: a chunk of 32 records read
// after small ones may hold 32 records of 80 MiB, 2.5 GiB read by one EVAL,
// which keeps the server busy past any time-out and its memory at twice the
// list's.
//
// The script below reads the list on the server one record per LINDEX and
// sees each record's length as it goes: it ends the window with the record
// that brings it to its bytes, so neither the server nor the client holds
// more than the window's bytes and one record, whatever the sizes. LINDEX
// finds its record by walking the list's nodes (some 8 KiB of records each)
// from the nearer end, so a record costs a little more the farther it lies
// from both ends: in a scan of 20,000 records of 200 bytes some 2.5 to 3.5 us
// a record on the server against 1.6 for chunks of 32, in the middle of a
// list of a million records some 30 us. In a replay the reading overlaps the
// sending (the next window is asked for ahead), which costs ZeroMQ some 5 us
// a record. The script stops at the first large record: every record it
// passes on is copied three times on the server (into the command's reply,
// into the interpreter and into the answer), which for large records costs
// far more than their transfer (a window of 1 MiB records took some 40 to
// 100 ms on the server against 2 to 4 ms for a plain LRANGE), so large
// records are read one per LINDEX of the client's own instead: a plain read,
// unable to fetch more than the one record, whose round trip is small beside
// the transfer of kLargeRecord bytes or more.
//
// Each window is checked to come from the list the reading began with: the
// scan's origin (kSpoolOrigin, written with its first stored start) must be
// what it was then. The script checks it in the same step as it reads, and a
// window of large records is checked once its records have been read, before
// any of them is handed on: a server restarted empty and refilled, by a new
// scan under the same key or by pushes from outside, has another origin or
// none, and the reading stops with an error before a record of the other
// list goes out.
//
// The script is sent whole with every EVAL (a few hundred bytes; the server
// keeps it compiled under its hash), so a restarted server needs nothing
// loaded first. It has no flags line: it only reads, so it runs also when
// the server has reached its memory limit. One EVAL reads one window, far
// short of the time after which Redis answers other clients "BUSY" while a
// script runs (5 s), so storing goes on beside a replay.
//
// KEYS[1] the scan list, KEYS[2] the hash of origins; ARGV: the window's
// first index, the last index to read, the window's bytes and records, the
// size of a large record, the origin the reading began with ("" for none).
// Answers 0 when the origin is another.
constexpr const char* kWindowScript = R"(local key = KEYS[1]
local origin = redis.call('HGET', KEYS[2], key)
if (origin or '') ~= ARGV[6] then return 0 end
local from, last = tonumber(ARGV[1]), tonumber(ARGV[2])
local budget, most, large = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local window, n, bytes = {}, 0, 0
while from <= last and n < most do
  local record = redis.call('LINDEX', key, from)
  if not record then return window end
  n = n + 1
  window[n] = record
  bytes = bytes + #record
  if bytes >= budget or #record >= large then return window end
  from = from + 1
end
return window)";

// Read in one step with the scan's length: its origin and its cut mark.
constexpr const char* kBeginScript = R"(return {tostring(redis.call('LLEN', KEYS[1])), redis.call('HGET', KEYS[2], KEYS[1]) or '', redis.call('HGET', KEYS[3], KEYS[1]) or false})";


}  // namespace

ScanWindows::ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes)
    : client_(std::move(client)), key_(spool_key(id)), window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
    const RedisReply begun =
        client_->command({"EVAL", kBeginScript, "3", key_, kSpoolOrigin, kSpoolCut}, key_);
    if (!begun.is_array() || begun.size() != 3)
        throw SpoolError(client_->server(), "EVAL", key_, "the scan's length and origin came back in no known form");
    length_ = std::stoll(std::string(begun.element(0).view()));
    origin_ = std::string(begun.element(1).view());
    if (!begun.element_is_nil(2)) cut_ = std::string(begun.element(2).view());
}

bool ScanWindows::next(ScanWindow& window) {
    window = ScanWindow{};
    window.start = next_;
    if (next_ >= length_) return false;
    const char* command = large_ ? "LINDEX" : "EVAL";
    RedisReply first = first_answer();
    if (large_) {
        read_one_by_one(std::move(first), window.frames);
        check_origin(client_->command({"HGET", kSpoolOrigin, key_}, key_));
    } else {
        check_origin(first);
        window.frames.reserve(first.size());
        for (std::size_t i = 0; i < first.size(); ++i) window.frames.push_back(first.element(i));
    }
    if (window.frames.empty()) {
        // Nothing in the system shortens a scan list: removed from outside, or a restarted server.
        throw SpoolError(client_->server(), command, key_,
                         "the scan holds fewer records than the " + std::to_string(length_) +
                             " counted when its reading began (removed from outside, or the server restarted)");
    }
    window.scan_types.reserve(window.frames.size());
    for (std::size_t i = 0; i < window.frames.size(); ++i) {
        const std::size_t position = static_cast<std::size_t>(next_) + i;
        const Buffer& frame = window.frames[i];
        if (position == 0) {
            window.first = spool_decode_element(frame, key_, position);
            window.scan_types.push_back(window.first.contains("scan_type")
                                            ? std::optional<Value>(window.first.get("scan_type"))
                                            : std::nullopt);
        } else {
            window.scan_types.push_back(spool_element_scan_type(frame, key_, position));
        }
    }
    next_ += static_cast<std::int64_t>(window.frames.size());
    large_ = window.frames.back().size() >= kLargeRecord;
    ask_ahead();
    return true;
}

void ScanWindows::rewind() {
    if (asked_) client_->drop_answer();
    asked_ = false;
    next_ = 0;
    large_ = false;
}

std::vector<std::string> ScanWindows::first_command() const {
    if (large_) return {"LINDEX", key_, std::to_string(next_)};
    return {"EVAL",
            kWindowScript,
            "2",
            key_,
            kSpoolOrigin,
            std::to_string(next_),
            std::to_string(length_ - 1),
            std::to_string(window_bytes_),
            std::to_string(kWindowRecords),
            std::to_string(kLargeRecord),
            origin_};
}

RedisReply ScanWindows::first_answer() {
    if (asked_) {
        asked_ = false;
        try {
            return client_->answer();
        } catch (const SpoolError&) {
            // Asked before the sending of the window before: the server may
            // have gone or restarted since. A read changes nothing, so it is
            // asked again, of the server as it is now.
        }
    }
    const std::vector<std::string> args = first_command();
    return client_->command(std::vector<std::string_view>(args.begin(), args.end()), key_);
}

void ScanWindows::ask_ahead() {
    if (next_ >= length_) return;
    const std::vector<std::string> args = first_command();
    try {
        client_->ask(std::vector<std::string_view>(args.begin(), args.end()), key_);
        asked_ = true;
    } catch (const SpoolError&) {
        // Asked again when the window is due, which then tells the failure.
    }
}

void ScanWindows::check_origin(const RedisReply& reply) const {
    // the script's 0, or the origin read after a window of large records
    const bool same = reply.is_array() || (reply.is_nil() ? origin_.empty() : reply.is_string() && reply.bytes().view() == origin_);
    if (same) return;
    throw SpoolError(client_->server(), large_ ? "HGET" : "EVAL", key_,
                     "the scan's list is not the one its reading began with (the server restarted empty and the key "
                     "was filled anew, or its origin in " + std::string(kSpoolOrigin) +
                         " changed): nothing of the other list is sent");
}

void ScanWindows::read_one_by_one(RedisReply reply, std::vector<Buffer>& frames) {
    std::size_t bytes = 0;
    for (std::int64_t at = next_;;) {
        if (reply.is_nil()) return;  // the list has become shorter
        frames.push_back(reply.bytes());
        bytes += frames.back().size();
        if (frames.back().size() < kLargeRecord) return;  // the records after it go by the script
        if (++at >= length_ || frames.size() >= kWindowRecords || bytes >= window_bytes_) return;
        reply = client_->command({"LINDEX", key_, std::to_string(at)}, key_);
    }
}

}  // namespace kel
