#include "kel/spool/scan_windows.hpp"

#include <algorithm>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "spool_elements.hpp"

namespace kel {

namespace {

// Why windows of small records are cut on the server, and large records are
// read one by one.
//
// No Redis command tells a list element's length before it is read, so a
// window sized from the records read before is fooled by any change of
// sizes along the scan: after a run of small records, 4096 records of 1 MiB
// make a window of 4 GiB, which the server builds whole before sending it and
// the client must take whole, and which may outlast the command time-out on
// a healthy server. Cutting a plain LRANGE's answer on the client (reading it
// as a stream, dropping the connection past the window's bytes) would leave
// the server to build the whole answer all the same, and cost a new
// connection at every cut.
//
// The script below reads the list on the server and sees each record's
// length as it goes: it ends the window with the record that brings it to
// its bytes, so the client receives less than the window's bytes and one
// record more. It reads in LRANGE chunks that start at one record and
// double, never more than the rest of the window holds at the largest
// record the window has met, and never more than kChunkRecords: what the
// server reads past the window, at a change from small records to large
// ones, is at most that many records. The script stops at the first large
// record: every record it passes on is copied three times on the server
// (into the command's reply, into the interpreter and into the answer).
// For small records that is about a microsecond each: read alone, a list of
// a million records of 200 bytes took 1.8 to 2.3 us a record against 0.6 to
// 0.8 by plain LRANGE windows, and in a replay the reading overlaps the
// sending (the next window is asked for ahead), which costs ZeroMQ some 5 us
// a record. For large records the copies cost far more than their transfer
// (a window of 1 MiB records took some 40 to 100 ms on the server against 2
// to 4 ms for a plain LRANGE), so large records are read one per LINDEX
// instead: a plain read, as cheap on the server as LRANGE and unable to
// fetch more than the one record, whose round trip is small beside the
// transfer of kLargeRecord bytes or more.
//
// The script is sent whole with every EVAL (a few hundred bytes; the server
// keeps it compiled under its hash), so a restarted server needs nothing
// loaded first. It has no flags line: it only reads, so it runs also when
// the server has reached its memory limit. One EVAL reads one window, far
// short of the time after which Redis answers other clients "BUSY" while a
// script runs (5 s), so storing goes on beside a replay.
//
// KEYS[1] the scan list; ARGV: the window's first index, the last index to
// read, the window's bytes and records, the longest chunk, the size of a
// large record.
constexpr const char* kWindowScript = R"(local key = KEYS[1]
local from, last = tonumber(ARGV[1]), tonumber(ARGV[2])
local budget, most, longest, large = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
local window, n, bytes, largest, step = {}, 0, 0, 1, 1
while from <= last and n < most do
  local to = math.min(last, from + step - 1, from + most - n - 1)
  local chunk = redis.call('LRANGE', key, from, to)
  for i = 1, #chunk do
    local size = #chunk[i]
    n = n + 1
    window[n] = chunk[i]
    bytes = bytes + size
    if bytes >= budget or size >= large then return window end
    if size > largest then largest = size end
  end
  if #chunk <= to - from then return window end
  from = to + 1
  step = math.min(2 * step, longest, math.ceil((budget - bytes) / largest))
end
return window)";

constexpr std::size_t kChunkRecords = 32;

}  // namespace

ScanWindows::ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes)
    : client_(std::move(client)), key_(spool_key(id)), window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
    length_ = client_->command({"LLEN", key_}, key_).integer();
}

bool ScanWindows::next(ScanWindow& window) {
    window = ScanWindow{};
    window.start = next_;
    if (next_ >= length_) return false;
    const char* command = large_ ? "LINDEX" : "EVAL";
    RedisReply first = first_answer();
    if (large_) {
        read_one_by_one(std::move(first), window.frames);
    } else {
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
            "1",
            key_,
            std::to_string(next_),
            std::to_string(length_ - 1),
            std::to_string(window_bytes_),
            std::to_string(kWindowRecords),
            std::to_string(kChunkRecords),
            std::to_string(kLargeRecord)};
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
