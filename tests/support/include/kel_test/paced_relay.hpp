#pragma once
// PacedRelay: a TCP relay on a free loopback port in front of a server (a
// redis-server, say), standing for a slow link. What a client sends goes on
// to the server at once; what the server answers is passed on at a steady
// pace: at most `piece` bytes per `gap`, so a short answer passes at once and
// a long one takes at least (its size / piece - 1) gaps, on any machine,
// while the link is never silent for much longer than one gap. The relay
// reads from the server no faster than it passes on (a small kernel receive
// buffer), so the rest of a long answer stays with the server. One thread of
// its own; every connection is relayed the same way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kel_test {

class PacedRelay {
public:
    PacedRelay(int server_port, std::size_t piece, std::chrono::milliseconds gap);
    ~PacedRelay();
    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;

    int port() const { return port_; }
    // Waits until at least `bytes` of answers have been passed on since the
    // relay started; false after `timeout`.
    bool wait_passed(std::size_t bytes, std::chrono::milliseconds timeout) const;

private:
    void run();
    void passed(std::size_t bytes);

    int listener_ = -1;
    int port_ = 0;
    int server_port_;
    std::size_t piece_;
    std::chrono::milliseconds gap_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t passed_ = 0;
    std::thread thread_;
};

}  // namespace kel_test
