#pragma once
// CutRelay: a TCP relay on a free loopback port in front of a server (a
// merger input, a storage node), standing for a network that drops a
// connection: `cut` closes both sides of the connection it carries at once,
// and the client's ZeroMQ reconnects through it to a new connection to the
// server. What the relay had read and not passed on yet is lost with it, as
// on a real network; a side that takes nothing holds the other back (the
// relay reads no more of it meanwhile). One thread of its own; one
// connection at a time (a new one replaces the one before).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace kel_test {

class CutRelay {
public:
    explicit CutRelay(int server_port);
    ~CutRelay();
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Waits until `count` connections were accepted; false after `timeout`.
    // A sender that reconnected has seen its old connection end: what it
    // sends from then on is not lost with it.
    bool wait_accepted(int count, std::chrono::milliseconds timeout) const;
    // Cuts the connection it carries now; returns once it is closed.
    void cut();
    // Waits until bytes it passed on to the server held `text` (looked for
    // from the call `watch(text)` on); false after `timeout`.
    void watch(const std::string& text);
    bool wait_passed(std::chrono::milliseconds timeout);

private:
    void run();
    void close_pair();
    bool pass(int from, int to, std::string& pending, short from_events, short to_events);
    void passed(const char* data, std::size_t size);

    int server_port_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int client_ = -1, server_ = -1;
    std::string pending_[2];  // read from the client, and from the server, not yet written on
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false}, cut_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string watched_, tail_;  // the text looked for, and the end of what passed last
    bool seen_ = false;
    std::thread thread_;
};

}  // namespace kel_test
