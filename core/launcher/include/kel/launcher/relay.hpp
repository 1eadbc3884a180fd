#pragma once
// Relay: copies what the remote commands of a launch write to a stream. Each
// entity's channel is watched twice (its stdout, then its stderr, which a
// pseudo-terminal carries as ordinary data). One pass waits up to a timeout
// for a ready channel, then reads each ready one once, at most 8192 bytes,
// and writes it as text: invalid UTF-8 dropped, a character cut by a read
// completed by that channel's next read.
//
// A channel whose command has ended leaves the wait list once drained, and so
// does one whose connection broke (with an ERROR log line): the others go on.
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kel/launcher/remote_work_entity.hpp"
#include "kel/launcher/utf8_stream.hpp"

namespace kel {

class Relay {
public:
    static constexpr std::chrono::milliseconds kWait{100};
    static constexpr std::size_t kReadSize = 8192;

    explicit Relay(std::vector<RemoteWorkEntity>& entities);

    // One pass; returns the bytes read.
    std::size_t relay_once(std::chrono::milliseconds timeout, std::ostream& out);
    // Entries of the wait list (two per channel still watched).
    std::size_t watched() const { return output_streams_.size(); }
    // Passes whose wait found a ready channel.
    std::size_t wakeups() const { return wakeups_; }

private:
    struct Stream {
        ssh_channel channel;
        ssh_session session;
        Utf8Stream* text;
        std::string host;
    };
    // Indexes of the ready entries; drops entries whose channel has ended or broken.
    std::vector<std::size_t> ready();
    void drop(ssh_channel channel);

    std::vector<Stream> output_streams_;
    std::vector<std::unique_ptr<Utf8Stream>> decoders_;
    std::size_t wakeups_ = 0;
    std::string chunk_;
    std::string text_;
};

}  // namespace kel
