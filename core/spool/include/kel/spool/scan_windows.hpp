#pragma once
// ScanWindows: a stored scan read in windows, so that a scan of any size is
// sent on in bounded memory. The scan is taken as it stands when the reader
// is made (LLEN): records appended later are not read, and list indexes
// never move (nothing trims a scan list), so the windows together hold
// exactly the records stored at that moment, in order.
//
// Each window is one LRANGE. A window is bounded in records (kWindowRecords)
// and, from the sizes of the records read before, in bytes: it holds about
// `window_bytes` of records the size of the largest record of the window
// before, and at most twice the records of the window before, so a scan whose
// records grow large holds at most about twice `window_bytes` at once.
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
    std::size_t window_bytes_;
    std::int64_t length_ = 0;
    std::int64_t next_ = 0;
    std::size_t count_ = 16;  // records of the next window
};

}  // namespace kel
