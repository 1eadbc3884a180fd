#pragma once
// The Kafka peer of the tests: a kafka_mock process, and reading back what
// arrived in partition 0 of a topic.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel_test/child_process.hpp"

namespace kel_test {

// A running kafka_mock (stopped when the object goes).
class KafkaMock {
public:
    // `args` as kafka_mock takes them (--topic NAME, --refuse-produce N).
    explicit KafkaMock(const std::vector<std::string>& args = {});
    // "127.0.0.1:PORT"
    const std::string& bootstrap() const { return bootstrap_; }
    std::string host() const;
    int port() const;
    // Stops the broker (SIGSTOP): it accepts connections in its kernel and
    // answers nothing until resumed (SIGCONT). A paused broker is resumed
    // before it is stopped.
    void pause();
    void resume();
    ~KafkaMock();
    KafkaMock(const KafkaMock&) = delete;
    KafkaMock& operator=(const KafkaMock&) = delete;

private:
    ChildProcess process_;
    std::string bootstrap_;
    bool paused_ = false;
};

// The broker of a test row: one that does not answer, none at all (an
// address nothing listens at) or a kafka_mock holding `topic` that is paused
// (SIGSTOP) until resumed; or a kafka_mock holding `topic` that answers.
class TestBroker {
public:
    enum class Kind { None, Paused, Live };
    TestBroker(Kind kind, const std::string& topic);
    // "127.0.0.1:PORT"
    const std::string& bootstrap() const { return bootstrap_; }
    // Lets a paused broker answer again (SIGCONT); nothing for none.
    void resume();

private:
    std::optional<KafkaMock> mock_;
    std::string bootstrap_;
};
using SilentBroker = TestBroker;

// The values of the records in partition 0 of `topic`, from the first, once
// `count` have arrived. Throws when fewer arrive within `timeout`.
std::vector<std::string> consume(const std::string& bootstrap, const std::string& topic, std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// How many records partition 0 of `topic` holds (its high watermark).
std::int64_t record_count(const std::string& bootstrap, const std::string& topic);

}  // namespace kel_test
