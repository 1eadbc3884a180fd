#pragma once
// ScanWindows: a stored scan read in windows, so that a scan of any size is
// sent on in bounded memory. The scan is taken as it stands when the reader
// is made (its length, origin, cut mark and the number of record sizes kept
// beside it, read in one step): records appended later are not read, and
// list indexes never move (nothing trims a scan list), so the windows
// together hold exactly the records stored at that moment, in order. Each
// window is checked to come from that list: the scan's origin
// (kSpoolOrigin) must be what it was then, or the reading stops with an
// error before the window is handed on (a server restarted empty and the key
// filled anew).
//
// A window ends with the record that brings it to `window_bytes` or past,
// or with its kWindowRecords-th record: it holds less than `window_bytes`
// and one record more, whatever the sizes of the records and their order in
// the scan, and the server reads no more than that for it.
//
// A scan stored with its record sizes (kSpoolSizesPrefix, one for every
// record of the list) is read by them: the reader takes the sizes in
// chunks, cuts each window from them and reads it with one LRANGE of its
// index range, whose bytes are known before it is asked for; such a window
// also ends with the record that brings it to kReadBytes, so the server
// builds no answer larger than that and one record. Every record
// read is checked against its size, and the window's count against its
// range, so a list that is not the one the sizes describe stops the reading
// before anything of that window is handed on; the LRANGE is sent only on a
// connection on which the scan's origin was checked (after a new connection
// the sizes ahead are read again and compared), so a server restarted and
// refilled under the reader is never read by sizes of the old list. A
// record costs the server the same wherever it lies in the list.
//
// A scan without its sizes (stored before they were kept, or whose list
// holds another number of records than its sizes tell: pushed from outside)
// is read a record at a time, since Redis cannot tell a list element's
// length before it is read: windows of small records are cut on the server
// by one EVAL of a short script that reads the list one record per LINDEX
// and sees each record's length as it goes; large records (kLargeRecord and
// more) are read one per LINDEX, which cannot fetch more than the one
// record, at the cost of a round trip each; the first small record after
// them goes back to the script. LINDEX walks the list from its nearer end,
// so a record costs more the farther it lies from both ends. Why it is done
// so, and what it costs: see scan_windows.cpp.
//
// The command for the next window is sent as soon as a window has been
// read (asked ahead), so that the server reads the next window while this
// one is sent on; its answer waits with the server and the kernel, not in
// this process, until it is due. An answer asked ahead that fails is asked
// again then (the server may have restarted meanwhile).
//
// Every element is checked to decode as kel_spool_get_all checks it (the same
// DecodeError naming its position); only the scan's first record is decoded
// whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/buffer.hpp"
#include "kel/spool/redis_client.hpp"
#include "kel/value.hpp"

namespace kel {

// What one window of a scan holds: every element's bytes (pointing into the
// replies they came in, which they keep alive) and, for each, its top-level
// `scan_type` (nullopt without one).
struct ScanWindow {
    std::int64_t start = 0;  // the list index of the first element
    std::vector<Buffer> frames;
    std::vector<std::optional<Value>> scan_types;
    Value first;  // the scan's first record decoded, when the window starts the scan (else null)
};

class ScanWindows {
public:
    static constexpr std::size_t kWindowBytes = 16u << 20;
    static constexpr std::size_t kWindowRecords = 4096;
    // Records of this size or more are read one per command (LINDEX), and
    // so is the record after each.
    static constexpr std::size_t kLargeRecord = 64u << 10;
    // Read by sizes, a window ends with the record that brings it to this
    // too (when `window_bytes` is more).
    static constexpr std::size_t kReadBytes = 1u << 20;
    // Record sizes read in one command, at most: the reader holds as many.
    static constexpr std::size_t kSizesChunk = 65536;

    // The length, origin, cut mark and number of record sizes of the scan's
    // list on `client` (one EVAL), the scan id refused as spool_key refuses
    // it. SpoolError when Redis fails.
    ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes = kWindowBytes);

    // The records stored when the reader was made.
    std::int64_t length() const { return length_; }
    // Records read so far in this pass.
    std::int64_t read() const { return next_; }
    const std::string& key() const { return key_; }

    // The scan's cut mark (kSpoolCut) when the reader was made: some of its
    // records came over another connection than its start.
    const std::optional<std::string>& cut() const { return cut_; }

    // Whether the scan is read by the record sizes kept beside it (one for
    // every record), or a record at a time.
    bool by_sizes() const { return by_sizes_; }
    // The number of record sizes kept beside the scan when the reader was made.
    std::int64_t sizes_kept() const { return sizes_kept_; }

    // Reads the next window into `window`; false (window empty) once every
    // record has been read. SpoolError when Redis fails, the list has become
    // shorter than counted, or it is no longer the list the reading began
    // with (its origin changed), DecodeError for an element that does not
    // decode.
    bool next(ScanWindow& window);
    // The next pass starts again at the first record.
    void rewind();

private:
    // A window's index range and the sizes of its records, as kept.
    struct Range {
        std::int64_t from = 0;
        std::size_t count = 0;
        std::string sizes;
    };
    // By sizes: the window from `from` on, the sizes read first where those
    // held do not cover it or were read on another connection than the one
    // open now.
    Range range_at(std::int64_t from);
    // Reads the sizes of the records from `from` on (kSizesChunk at most), the
    // scan's origin checked in the same step; sizes held before for the same
    // records must be the same.
    void read_sizes(std::int64_t from);
    // Asks for the window's records (LRANGE) and the scan's origin after
    // them, on the connection its sizes were read on (read again on a new
    // one when it is gone).
    void ask_range(const Range& range);
    // Reads the next window by sizes into `frames`.
    void next_by_sizes(std::vector<Buffer>& frames);
    // SpoolError unless every record of `reply` (the window's LRANGE) has
    // the size kept for it and the window is whole.
    void check_sizes(const RedisReply& reply, const Range& range) const;

    // A record at a time: the command that reads the window from next_ on:
    // the script, or LINDEX of its first record while records are large.
    std::vector<std::string> first_command() const;
    // Its answer: asked ahead, or asked now (also when the answer asked
    // ahead failed: the server may have restarted since).
    RedisReply first_answer();
    // Reads the next window a record at a time into `frames`.
    void next_one_by_one(std::vector<Buffer>& frames);
    // Asks for the next window, so that the server reads it while this one
    // is sent; nothing when every record has been read.
    void ask_ahead();
    // SpoolError unless `reply` (the script's answer, or the origin read
    // after a window of large records or a window by sizes) tells the list
    // the reading began with; `command` names the command for the error.
    void check_origin(const RedisReply& reply, const char* command) const;
    // Large records from next_ on, the first in `reply`, one LINDEX each,
    // until the window's bytes, a small record or the counted end.
    void read_one_by_one(RedisReply reply, std::vector<Buffer>& frames);
    // The error for a list found shorter than counted.
    [[noreturn]] void fewer_than_counted(const char* command) const;

    std::shared_ptr<RedisClient> client_;
    std::string key_;
    std::string sizes_key_;
    std::size_t window_bytes_;
    std::int64_t length_ = 0;
    std::string origin_;              // the scan's origin when the reading began ("" for none)
    std::optional<std::string> cut_;  // its cut mark then
    std::int64_t sizes_kept_ = 0;
    bool by_sizes_ = false;
    std::int64_t next_ = 0;
    // By sizes: the sizes held, of the records from sizes_from_ on, and the
    // connection they were read (and the origin checked) on.
    std::string sizes_;
    std::int64_t sizes_from_ = 0;
    std::uint64_t sizes_on_ = 0;
    std::optional<Range> asked_range_;  // the window asked ahead
    // A record at a time:
    bool large_ = false;  // the last record read was large
    bool asked_ = false;  // the next window's first command waits for its answer
};

}  // namespace kel
