#include "kel/spool/scan_windows.hpp"

#include <algorithm>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "spool_elements.hpp"

namespace kel {

namespace {

// Why the server cuts the windows.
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
// length as it goes: it stops before the record that would take the window
// past its bytes (always taking one record, however large), so the client
// receives at most the window's bytes, or one larger record alone. It reads
// in LRANGE chunks that start at one record and double, never more than the
// rest of the window holds at the largest record the window has met, and
// never more than kChunkRecords: what the server reads past the window, at a
// change from small records to large ones, is at most that many records.
// Records of one size are read without waste.
//
// The cost: every record passes through the script's interpreter (copied in
// and out), about a microsecond a record on the server, which counts for
// small records only (a replay sends those at ZeroMQ's cost per message, some
// eight times more); large records go at the transfer's pace. The script is
// sent whole with every EVAL (a few hundred bytes; the server keeps it
// compiled under its hash), so a restarted server needs nothing loaded
// first. It has no flags line: it only reads, so it runs also when the
// server has reached its memory limit. One EVAL reads one window, far short
// of the time after which Redis answers other clients "BUSY" while a script
// runs (5 s), so storing goes on beside a replay.
//
// KEYS[1] the scan list; ARGV: the window's first index, the last index to
// read, the window's bytes and records, the longest chunk.
constexpr const char* kWindowScript = R"(local key = KEYS[1]
local from, last = tonumber(ARGV[1]), tonumber(ARGV[2])
local budget, most, longest = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local window, n, bytes, largest, step = {}, 0, 0, 1, 1
while from <= last and n < most and bytes < budget do
  local to = math.min(last, from + step - 1, from + most - n - 1)
  local chunk = redis.call('LRANGE', key, from, to)
  for _, record in ipairs(chunk) do
    local size = #record
    if n > 0 and bytes + size > budget then return window end
    n = n + 1
    window[n] = record
    bytes = bytes + size
    if size > largest then largest = size end
  end
  if #chunk <= to - from then return window end
  from = to + 1
  step = math.max(1, math.min(2 * step, longest, math.floor((budget - bytes) / largest)))
end
return window)";

constexpr std::size_t kChunkRecords = 32;

}  // namespace

ScanWindows::ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes)
    : client_(std::move(client)),
      key_(spool_key(id)),
      window_bytes_(std::to_string(std::max<std::size_t>(window_bytes, 1))) {
    length_ = client_->command({"LLEN", key_}, key_).integer();
}

bool ScanWindows::next(ScanWindow& window) {
    window = ScanWindow{};
    window.start = next_;
    if (next_ >= length_) return false;
    static const std::string records = std::to_string(kWindowRecords), chunk = std::to_string(kChunkRecords);
    const std::string from = std::to_string(next_), last = std::to_string(length_ - 1);
    const RedisReply reply =
        client_->command({"EVAL", kWindowScript, "1", key_, from, last, window_bytes_, records, chunk}, key_);
    if (reply.size() == 0) {
        // Nothing in the system shortens a scan list: removed from outside, or a restarted server.
        throw SpoolError(client_->server(), "EVAL", key_,
                         "the scan holds fewer records than the " + std::to_string(length_) +
                             " counted when its reading began (removed from outside, or the server restarted)");
    }
    window.frames.reserve(reply.size());
    window.scan_types.reserve(reply.size());
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const std::size_t position = static_cast<std::size_t>(next_) + i;
        window.frames.push_back(reply.element(i));
        const Buffer& frame = window.frames.back();
        if (position == 0) {
            window.first = spool_decode_element(frame, key_, position);
            window.scan_types.push_back(window.first.contains("scan_type")
                                            ? std::optional<Value>(window.first.get("scan_type"))
                                            : std::nullopt);
        } else {
            window.scan_types.push_back(spool_element_scan_type(frame, key_, position));
        }
    }
    next_ += static_cast<std::int64_t>(reply.size());
    return true;
}

}  // namespace kel
