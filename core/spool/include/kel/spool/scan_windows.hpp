#pragma once
// ScanWindows: a stored scan read in windows, so that a scan of any size is
// sent on in bounded memory. The scan is taken as it stands when the reader
// is made (LLEN): records appended later are not read, and list indexes
// never move (nothing trims a scan list), so the windows together hold
// exactly the records stored at that moment, in order.
//
// A window holds at most `window_bytes` of records and at most
// kWindowRecords records, or one record alone when that record is larger
// than `window_bytes`, whatever the sizes of the records and their order in
// the scan. Redis cannot tell a list element's length before it is read, so
// the server cuts each window: one EVAL of a small script that reads the
// list from the window's start in short LRANGE chunks and stops before the
// record that would take the window past its bytes (see scan_windows.cpp for
// why it is done so, and what it costs).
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
// window's one reply, which they keep alive) and, for each, its top-level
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

    // LLEN of the scan's list on `client`, the scan id refused as spool_key
    // refuses it. SpoolError when Redis fails.
    ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes = kWindowBytes);

    // The records stored when the reader was made.
    std::int64_t length() const { return length_; }
    // Records read so far in this pass.
    std::int64_t read() const { return next_; }
    const std::string& key() const { return key_; }

    // Reads the next window into `window`; false (window empty) once every
    // record has been read. SpoolError when Redis fails or the list has
    // become shorter than counted, DecodeError for an element that does not
    // decode.
    bool next(ScanWindow& window);
    // The next pass starts again at the first record.
    void rewind() { next_ = 0; }

private:
    std::shared_ptr<RedisClient> client_;
    std::string key_;
    std::string window_bytes_;  // as the script's argument
    std::int64_t length_ = 0;
    std::int64_t next_ = 0;
};

}  // namespace kel
