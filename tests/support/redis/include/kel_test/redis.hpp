#pragma once
// RedisServer: redis-server on 127.0.0.1 at a free port, nothing saved, its
// working folder temporary; ready once it answers PING. stop() ends it;
// restart() starts a new, empty server on the same port. pause() stops the
// process (SIGSTOP): connections stay open and commands wait unanswered in
// its sockets until resume() (SIGCONT), when it reads and runs them.
//
// RedisProbe: a plain connection for the tests' own checks, independent of
// the code under test.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_test {

class RedisServer {
public:
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    bool running() const { return server_ != nullptr; }
    void stop();
    void restart();
    void pause();
    void resume();

private:
    bool start();  // false when the server did not come up
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
    bool paused_ = false;
};

// One answer, flattened: the kind ("string", "integer", "nil", "array",
// "status", "error"), the text of a string, status or error, the integer,
// and the elements of an array (their texts; nil elements as absent).
struct RedisAnswer {
    std::string kind;
    std::string text;
    long long integer = 0;
    std::vector<std::optional<std::string>> elements;
};

class RedisProbe {
public:
    explicit RedisProbe(int port, int db = 0);
    ~RedisProbe();
    RedisProbe(const RedisProbe&) = delete;
    RedisProbe& operator=(const RedisProbe&) = delete;

    // One command, its arguments sent as binary; throws std::runtime_error
    // when the server cannot be reached.
    RedisAnswer command(const std::vector<std::string>& args);
    // The elements of a list, byte for byte (empty for no list).
    std::vector<std::string> list(const std::string& key);
    long long length(const std::string& key);
    // Waits until the server holds no connection but this probe's; false after `timeout`.
    bool wait_for_sole_client(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the list holds at least `count` elements; false after `timeout`.
    bool wait_for_length(const std::string& key, long long count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the server has written every answer it ran a command for
    // into its clients' sockets, so that a pause() after it holds none of
    // them back; false after `timeout`. A list's length can be seen before
    // the answer to the command that grew it has left the server.
    bool wait_for_answers_out(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kel_test
