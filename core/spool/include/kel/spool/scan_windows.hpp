#pragma once
// ScanWindows: a stored scan read in windows, so that a scan of any size is
// sent on in bounded memory. The scan is taken as it stands when the reader
// is made (its length, origin and cut mark, read in one step): records
// appended later are not read, and list indexes never move (nothing trims a
// scan list), so the windows together hold exactly the records stored at
// that moment, in order. Each window is checked to come from that list: the
// scan's origin (kSpoolOrigin) must be what it was then, or the reading
// stops with an error before the window is handed on (a server restarted
// empty and the key filled anew).
//
// A window ends with the record that brings it to `window_bytes` or past,
// or with its kWindowRecords-th record: it holds less than `window_bytes`
// and one record more, whatever the sizes of the records and their order in
// the scan, and the server reads no more than that for it. Redis cannot tell
// a list element's length before it is read, so a window of small records
// is cut on the server: one EVAL of a short script that reads the list one
// record per LINDEX and sees each record's length as it goes. Large records (kLargeRecord and more) are read one per LINDEX,
// which cannot fetch more than the one record, at the cost of a round trip
// each; the first small record after them goes back to the script. Why it
// is done so, and what it costs: see scan_windows.cpp.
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

    // The length, origin and cut mark of the scan's list on `client` (one
    // EVAL), the scan id refused as spool_key refuses it. SpoolError when
    // Redis fails.
    ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes = kWindowBytes);

    // The records stored when the reader was made.
    std::int64_t length() const { return length_; }
    // Records read so far in this pass.
    std::int64_t read() const { return next_; }
    const std::string& key() const { return key_; }

    // The scan's cut mark (kSpoolCut) when the reader was made: some of its
    // records came over another connection than its start.
    const std::optional<std::string>& cut() const { return cut_; }

    // Reads the next window into `window`; false (window empty) once every
    // record has been read. SpoolError when Redis fails, the list has become
    // shorter than counted, or it is no longer the list the reading began
    // with (its origin changed), DecodeError for an element that does not
    // decode.
    bool next(ScanWindow& window);
    // The next pass starts again at the first record.
    void rewind();

private:
    // The command that reads the window from next_ on: the script, or
    // LINDEX of its first record while records are large.
    std::vector<std::string> first_command() const;
    // Its answer: asked ahead, or asked now (also when the answer asked
    // ahead failed: the server may have restarted since).
    RedisReply first_answer();
    // Asks for the next window, so that the server reads it while this one
    // is sent; nothing when every record has been read.
    void ask_ahead();
    // SpoolError unless `reply` (the script's answer, or the origin read
    // after a window of large records) tells the list the reading began with.
    void check_origin(const RedisReply& reply) const;
    // Large records from next_ on, the first in `reply`, one LINDEX each,
    // until the window's bytes, a small record or the counted end.
    void read_one_by_one(RedisReply reply, std::vector<Buffer>& frames);

    std::shared_ptr<RedisClient> client_;
    std::string key_;
    std::size_t window_bytes_;
    std::int64_t length_ = 0;
    std::string origin_;              // the scan's origin when the reading began ("" for none)
    std::optional<std::string> cut_;  // its cut mark then
    std::int64_t next_ = 0;
    bool large_ = false;  // the last record read was large
    bool asked_ = false;  // the next window's first command waits for its answer
};

}  // namespace kel
