/*
 * Relays the output of started remote commands to one stream. The constructor adds two entries per
 * entity, both on the same channel and sharing one Utf8Stream. ready polls each channel without
 * waiting, drops channels that ended or failed, and returns the indexes that have data. relay_once
 * waits on the sessions' sockets when nothing is ready, then reads one chunk per ready index and
 * writes its decoded text.
 */
#include "kel/launcher/relay.hpp"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

#include "kel/logging.hpp"

namespace kel {

Relay::Relay(std::vector<RemoteWorkEntity>& entities) {
    for (RemoteWorkEntity& e : entities) {
        // Every entity must hold the channel its start opened.
        if (!e.channel()) throw std::logic_error("relay: an entity was not started");
        // Each decoder sits behind a unique_ptr, so the raw pointer kept in Stream stays valid as
        // decoders_ grows.
        decoders_.push_back(std::make_unique<Utf8Stream>());
        Stream s{e.channel(), e.client()->session(), decoders_.back().get(), e.client()->host_text()};
        output_streams_.push_back(s);  // stdout
        output_streams_.push_back(s);  // stderr: the same channel
    }
    chunk_.resize(kReadSize);
}

void Relay::drop(ssh_channel channel) {
    // Removes both entries of a channel at once.
    std::erase_if(output_streams_, [channel](const Stream& s) { return s.channel == channel; });
}

std::vector<std::size_t> Relay::ready() {
    std::vector<std::size_t> readable;
    std::vector<ssh_channel> ended;
    for (std::size_t i = 0; i < output_streams_.size(); ++i) {
        const Stream& s = output_streams_[i];
        // The second entry of a channel already found ended is skipped, so end runs once per
        // channel.
        if (std::find(ended.begin(), ended.end(), s.channel) != ended.end()) continue;
        int n = ssh_channel_poll(s.channel, 0);
        if (n > 0) {
            readable.push_back(i);
        } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(s.channel))) {
            s.text->end();
            ended.push_back(s.channel);
        } else if (n == SSH_ERROR) {
            logging::getLogger("kel.core.kel_launcher")
                .error("lost the connection to " + s.host + ": " + ssh_get_error(s.session) +
                       "; its output is no longer relayed");
            s.text->end();
            ended.push_back(s.channel);
        }
    }
    if (!ended.empty()) {
        for (ssh_channel c : ended) drop(c);
        // Dropping shifts the indexes, so polling starts over; each pass removes at least one
        // channel, so the recursion stops.
        return ready();  // indexes moved
    }
    return readable;
}

std::size_t Relay::relay_once(std::chrono::milliseconds timeout, std::ostream& out) {
    std::vector<std::size_t> readable = ready();
    if (readable.empty()) {
        std::vector<pollfd> fds;
        for (const Stream& s : output_streams_) {
            int fd = ssh_get_fd(s.session);
            // Both entries of a channel share one session socket, so each socket is listed once.
            if (std::none_of(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; }))
                fds.push_back(pollfd{fd, POLLIN, 0});
        }
        // With nothing ready, poll waits up to `timeout` for any socket; if every channel is gone,
        // fds is empty and poll only sleeps.
        if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) > 0) readable = ready();
    }
    // Returns 0 both on a timeout and when the wake-up brought nothing readable.
    if (readable.empty()) return 0;
    ++wakeups_;
    std::size_t total = 0;
    text_.clear();
    for (std::size_t i : readable) {
        const Stream& s = output_streams_[i];
        // Both entries of a channel can be ready, and the first read may drain it.
        if (ssh_channel_poll(s.channel, 0) <= 0) continue;  // a second visit finds nothing left
        int n = ssh_channel_read_nonblocking(s.channel, chunk_.data(), kReadSize, 0);
        if (n <= 0) continue;
        total += static_cast<std::size_t>(n);
        text_.clear();
        s.text->feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)), text_);
        out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    }
    out.flush();
    return total;
}

}  // namespace kel
