#include "kel/spool/scan_windows.hpp"

#include <algorithm>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "spool_elements.hpp"

namespace kel {

ScanWindows::ScanWindows(std::shared_ptr<RedisClient> client, const Value& id, std::size_t window_bytes)
    : client_(std::move(client)), key_(spool_key(id)), window_bytes_(std::max<std::size_t>(window_bytes, 1)) {
    length_ = client_->command({"LLEN", key_}, key_).integer();
}

bool ScanWindows::next(ScanWindow& window) {
    window = ScanWindow{};
    window.start = next_;
    if (next_ >= length_) return false;
    const std::int64_t last = std::min<std::int64_t>(length_, next_ + static_cast<std::int64_t>(count_)) - 1;
    const RedisReply reply =
        client_->command({"LRANGE", key_, std::to_string(next_), std::to_string(last)}, key_);
    if (reply.size() < static_cast<std::size_t>(last - next_ + 1)) {
        // Nothing in the system shortens a scan list: removed from outside, or a restarted server.
        throw SpoolError(client_->server(), "LRANGE", key_,
                         "the scan holds fewer records than the " + std::to_string(length_) +
                             " counted when its reading began (removed from outside, or the server restarted)");
    }
    window.frames.reserve(reply.size());
    window.scan_types.reserve(reply.size());
    std::size_t largest = 1;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const std::size_t position = static_cast<std::size_t>(next_) + i;
        window.frames.push_back(reply.element(i));
        const Buffer& frame = window.frames.back();
        largest = std::max(largest, frame.size());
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
    count_ = std::clamp<std::size_t>(window_bytes_ / largest, 1, std::min(kWindowRecords, 2 * reply.size()));
    return true;
}

}  // namespace kel
