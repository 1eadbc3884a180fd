#include "kel/spool/scan_windows.hpp"

#include <algorithm>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "spool_elements.hpp"

namespace kel {

namespace {

// Why a scan is read by the record sizes kept beside it.
//
// No Redis command tells a list element's length before it is read, so a
// window sized from the records read before is fooled by any change of
// sizes along the scan: after a run of small records, 4096 records of 1 MiB
// make a window of 4 GiB, which the server builds whole before sending it and
// the client must take whole, and which may outlast the command time-out on
// a healthy server. So the store appends every record's size beside the list
// in the same step of the server as the record: the reader cuts each window
// from the sizes and reads it with one LRANGE of its index range, whose bytes
// it knows before it asks. Such a window also ends with the record that brings it to
// kReadBytes (1 MiB): the server builds each answer whole in fresh memory
// before it sends any of it, and an answer of 16 records of 1 MiB took it
// 20 to 110 ms, in which its other clients waited, against some 5 ms for one
// of 1 MiB; small records fill a window by their count long before. LRANGE
// walks to its first record once and then reads on,
// so a window costs the server one walk and its records, wherever it lies:
// some 0.1 to 0.3 us a small record, the same in a scan of a thousand records
// as in one of millions, and no window holds the server for more than a
// fraction of a millisecond beside its transfer. The sizes are read in
// chunks of kSizesChunk (256 KiB), one GETRANGE each (a string is read at
// any offset at once), the scan's origin checked in the same script.
//
// A scan without sizes is read as before they were kept, a record at a time.
// Cutting a plain LRANGE's answer on the client (reading it as a stream,
// dropping the connection past the window's bytes) would leave the server to
// build the whole answer all the same, and cost a new connection at every
// cut. Reading the list in chunks of several records on the server is fooled
// the same way, only less: a chunk of 32 records read after small ones may
// hold 32 records of 80 MiB, 2.5 GiB read by one EVAL, which keeps the server
// busy past any time-out and its memory at twice the list's.
//
// The script below reads the list on the server one record per LINDEX and
// sees each record's length as it goes: it ends the window with the record
// that brings it to its bytes, so neither the server nor the client holds
// more than the window's bytes and one record, whatever the sizes. LINDEX
// finds its record by walking the list's nodes (some 8 KiB of records each)
// from the nearer end, so a record costs more the farther it lies from both
// ends: in a scan of 20,000 records of 200 bytes some 2.5 to 3.5 us a record
// on the server, in the middle of a list of a million records some 30 us,
// and the cost of a replay grows with the square of the scan's length. The
// script stops at the first large record: every record it passes on is
// copied three times on the server (into the command's reply, into the
// interpreter and into the answer), which for large records costs far more
// than their transfer (a window of 1 MiB records took some 40 to 100 ms on
// the server against 2 to 4 ms for a plain LRANGE), so large records are
// read one per LINDEX of the client's own instead: a plain read, unable to
// fetch more than the one record, whose round trip is small beside the
// transfer of kLargeRecord bytes or more.
//
// Each window is checked to come from the list the reading began with: the
// scan's origin (kSpoolOrigin, written with its first stored start) must be
// what it was then. The script checks it in the same step as it reads; a
// window read by LRANGE, or of large records, is checked by the origin read
// after its records on the same connection, before any of them is handed on:
// a server restarted empty and refilled, by a new scan under the same key or
// by pushes from outside, has another origin or none, and the reading stops
// with an error before a record of the other list goes out. A window read by
// sizes is asked for only on a connection on which the origin was checked
// with the sizes: a restart ends every connection, so a server restarted
// under the reader has its sizes read (and compared) anew first, and the
// window is never cut from sizes of another list.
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

// Read in one step with the scan's length: its origin, its cut mark and the
// bytes of its record sizes. KEYS: the scan list, the hashes of origins and
// cuts, the sizes.
constexpr const char* kBeginScript = R"(return {tostring(redis.call('LLEN', KEYS[1])), redis.call('HGET', KEYS[2], KEYS[1]) or '', redis.call('HGET', KEYS[3], KEYS[1]) or false, tostring(redis.call('STRLEN', KEYS[4]))})";

// Record sizes, the origin checked in the same step. KEYS: the scan list,
// the hash of origins, the sizes; ARGV: the first and last byte of the sizes
// wanted, the origin the reading began with ("" for none). Answers 0 when the
// origin is another.
constexpr const char* kSizesScript = R"(local origin = redis.call('HGET', KEYS[2], KEYS[1])
if (origin or '') ~= ARGV[3] then return 0 end
return redis.call('GETRANGE', KEYS[3], ARGV[1], ARGV[2]))";

constexpr const char* kNotTheList =
    "the scan's list is not the one its reading began with (the server restarted empty and the key was filled "
    "anew, or its origin in ";


}  // namespace

ScanWindows::ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes)
    : client_(std::move(client)), key_(spool_key(id)), sizes_key_(spool_sizes_key(key_)),
      window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
    const RedisReply begun =
        client_->command({"EVAL", kBeginScript, "4", key_, kSpoolOrigin, kSpoolCut, sizes_key_}, key_);
    if (!begun.is_array() || begun.size() != 4)
        throw SpoolError(client_->server(), "EVAL", key_, "the scan's length and origin came back in no known form");
    length_ = std::stoll(std::string(begun.element(0).view()));
    origin_ = std::string(begun.element(1).view());
    if (!begun.element_is_nil(2)) cut_ = std::string(begun.element(2).view());
    const std::int64_t size_bytes = std::stoll(std::string(begun.element(3).view()));
    sizes_kept_ = size_bytes / static_cast<std::int64_t>(kSpoolSizeBytes);
    by_sizes_ = length_ > 0 && size_bytes == length_ * static_cast<std::int64_t>(kSpoolSizeBytes);
}

bool ScanWindows::next(ScanWindow& window) {
    window = ScanWindow{};
    window.start = next_;
    if (next_ >= length_) return false;
    if (by_sizes_) next_by_sizes(window.frames);
    else next_one_by_one(window.frames);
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
    if (by_sizes_) {
        try {
            if (next_ < length_) ask_range(range_at(next_));
        } catch (const SpoolError&) {
            // Asked again when the window is due, which then tells the failure.
        }
    } else {
        ask_ahead();
    }
    return true;
}

void ScanWindows::rewind() {
    if (asked_ || asked_range_) client_->drop_answer();
    asked_ = false;
    asked_range_.reset();
    next_ = 0;
    large_ = false;
}

void ScanWindows::fewer_than_counted(const char* command) const {
    // Nothing in the system shortens a scan list: removed from outside, or a restarted server.
    throw SpoolError(client_->server(), command, key_,
                     "the scan holds fewer records than the " + std::to_string(length_) +
                         " counted when its reading began (removed from outside, or the server restarted)");
}

void ScanWindows::check_origin(const RedisReply& reply, const char* command) const {
    // the script's window, or the origin read after a window's records
    const bool same = reply.is_array() || (reply.is_nil() ? origin_.empty() : reply.is_string() && reply.bytes().view() == origin_);
    if (same) return;
    throw SpoolError(client_->server(), command, key_,
                     kNotTheList + std::string(kSpoolOrigin) + " changed): nothing of the other list is sent");
}

// ---- By sizes

ScanWindows::Range ScanWindows::range_at(std::int64_t from) {
    const std::int64_t wanted = std::min<std::int64_t>(length_ - from, kWindowRecords);
    const std::int64_t held = static_cast<std::int64_t>(sizes_.size() / kSpoolSizeBytes);
    if (sizes_on_ != client_->connection() || from < sizes_from_ || from + wanted > sizes_from_ + held)
        read_sizes(from);
    Range range{from, 0, {}};
    const std::size_t budget = std::min(window_bytes_, kReadBytes);
    std::size_t bytes = 0;
    const std::string_view held_sizes(sizes_);
    const auto first = static_cast<std::size_t>(from - sizes_from_);
    while (range.count < static_cast<std::size_t>(wanted)) {
        const std::uint32_t size = spool_size_of(held_sizes, first + range.count);
        ++range.count;
        if (size == kSpoolSizeUnknown) break;  // a record of 4 GiB or more ends its window
        bytes += size;
        if (bytes >= budget) break;
    }
    range.sizes = sizes_.substr(first * kSpoolSizeBytes, range.count * kSpoolSizeBytes);
    return range;
}

void ScanWindows::read_sizes(std::int64_t from) {
    const std::int64_t count = std::min<std::int64_t>(length_ - from, kSizesChunk);
    const auto size_bytes = static_cast<std::int64_t>(kSpoolSizeBytes);
    const std::string first = std::to_string(from * size_bytes), last = std::to_string((from + count) * size_bytes - 1);
    const RedisReply reply =
        client_->command({"EVAL", kSizesScript, "3", key_, kSpoolOrigin, sizes_key_, first, last, origin_}, key_);
    if (!reply.is_string()) {  // the script's 0: another origin
        throw SpoolError(client_->server(), "EVAL", key_,
                         kNotTheList + std::string(kSpoolOrigin) + " changed): nothing of the other list is sent");
    }
    const Buffer got = reply.bytes();
    if (got.size() != static_cast<std::size_t>(count * size_bytes)) fewer_than_counted("EVAL");
    // Sizes held of the same records (read on a connection since lost) must
    // be what the server holds now: else the list is another.
    const std::int64_t held = static_cast<std::int64_t>(sizes_.size()) / size_bytes;
    const std::int64_t from_both = std::max(from, sizes_from_), to_both = std::min(from + count, sizes_from_ + held);
    if (from_both < to_both) {
        const std::string_view before(sizes_), now(got.view());
        const auto span = static_cast<std::size_t>((to_both - from_both) * size_bytes);
        if (before.substr(static_cast<std::size_t>((from_both - sizes_from_) * size_bytes), span) !=
            now.substr(static_cast<std::size_t>((from_both - from) * size_bytes), span)) {
            throw SpoolError(client_->server(), "EVAL", key_,
                             kNotTheList + std::string(kSpoolOrigin) +
                                 " changed): its record sizes are others now: nothing of the other list is sent");
        }
    }
    sizes_.assign(got.view());
    sizes_from_ = from;
    sizes_on_ = client_->connection();
}

void ScanWindows::ask_range(const Range& range) {
    const std::string first = std::to_string(range.from),
                      last = std::to_string(range.from + static_cast<std::int64_t>(range.count) - 1);
    const std::vector<RedisArgs> batch{{"LRANGE", key_, first, last}, {"HGET", kSpoolOrigin, key_}};
    try {
        client_->ask(batch, key_, RedisClient::Connection::same);
    } catch (const SpoolError&) {
        // The connection the sizes were read on is gone (the server may have
        // restarted): the sizes and the origin are read on a new one first.
        read_sizes(range.from);
        client_->ask(batch, key_, RedisClient::Connection::same);
    }
    asked_range_ = range;
}

void ScanWindows::next_by_sizes(std::vector<Buffer>& frames) {
    std::vector<RedisReply> replies;
    Range range;
    if (asked_range_) {
        range = std::move(*asked_range_);
        asked_range_.reset();
        try {
            replies = client_->answers();
        } catch (const SpoolError&) {
            // Asked before the sending of the window before: the server may
            // have gone or restarted since. A read changes nothing, so it is
            // asked again, of the server as it is now.
        }
    }
    if (replies.empty()) {
        range = range_at(next_);
        ask_range(range);
        asked_range_.reset();
        replies = client_->answers();
    }
    check_origin(replies[1], "HGET");
    check_sizes(replies[0], range);
    frames.reserve(range.count);
    for (std::size_t i = 0; i < range.count; ++i) frames.push_back(replies[0].element(i));
}

void ScanWindows::check_sizes(const RedisReply& reply, const Range& range) const {
    if (reply.size() < range.count) fewer_than_counted("LRANGE");
    for (std::size_t i = 0; i < range.count; ++i) {
        const std::size_t got = reply.element_size(i);
        const std::uint32_t kept = spool_size_of(range.sizes, i);
        const bool same = kept == kSpoolSizeUnknown ? got >= kSpoolSizeUnknown : got == kept;
        if (same) continue;
        throw SpoolError(client_->server(), "LRANGE", key_,
                         kNotTheList + std::string(kSpoolOrigin) + " changed): record " +
                             std::to_string(range.from + static_cast<std::int64_t>(i)) + " holds " +
                             std::to_string(got) + " bytes, " + std::to_string(kept) +
                             " when it was stored: nothing of the other list is sent");
    }
}

// ---- A record at a time

void ScanWindows::next_one_by_one(std::vector<Buffer>& frames) {
    const char* command = large_ ? "LINDEX" : "EVAL";
    RedisReply first = first_answer();
    if (large_) {
        read_one_by_one(std::move(first), frames);
        check_origin(client_->command({"HGET", kSpoolOrigin, key_}, key_), "HGET");
    } else {
        check_origin(first, "EVAL");
        frames.reserve(first.size());
        for (std::size_t i = 0; i < first.size(); ++i) frames.push_back(first.element(i));
    }
    if (frames.empty()) fewer_than_counted(command);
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
    return client_->command(RedisArgs(args.begin(), args.end()), key_);
}

void ScanWindows::ask_ahead() {
    if (next_ >= length_) return;
    const std::vector<std::string> args = first_command();
    try {
        client_->ask(RedisArgs(args.begin(), args.end()), key_);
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
