#pragma once
// One record to Kafka through a producer made for it and closed after it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kel::kafka {

// A record that the brokers refused, or that was not delivered in time.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds default_timeout{10000};

// KEL_KAFKA_TIMEOUT_MS (environment, milliseconds, default 10000): how long a
// record may take to be delivered before it counts as not delivered. Read at
// every call; a value that is no positive whole number throws TypeError
// naming the setting.
std::chrono::milliseconds delivery_timeout();

// One record on its way: a producer made for it, the record handed to it
// (no key, no headers, partition 0 of `topic`), and its delivery report,
// which the owner looks for without waiting, so that a broker that does not
// answer never holds the owner's loop. The wait is bounded by `timeout`
// (then the record counts as not delivered). Every record that is not
// delivered (refused, timed out, given up) is logged once at ERROR on the
// logger "kel.kafka"; librdkafka's own lines go to the logger "kafka".
class Delivery {
public:
    // Makes the producer for `bootstrap_servers` ("host:port[,host:port...]")
    // and hands it the record; throws Error (logged) when the producer
    // cannot be made or refuses the record at once.
    Delivery(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
             std::chrono::milliseconds timeout = delivery_timeout());
    // A record still on its way is given up (abandon).
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Takes the producer's reports without waiting; true once the outcome is
    // known (delivered, refused, timed out or given up). The producer is
    // closed then.
    bool done();
    // Waits at most `slice` for the outcome; true once it is known.
    bool wait_for(std::chrono::milliseconds slice);
    // Gives up a record whose outcome is not known yet: it is withdrawn from
    // the producer and counts as not delivered ("... not delivered: <why>"),
    // logged unless `log` is false (the caller tells it with others).
    void abandon(const std::string& why, bool log = true);
    // Throws Error when the record was not delivered (after `done`).
    void check() const;
    // Waits for the outcome in slices of at most 100 ms that look at `stop`
    // (when given) and whether the process's exit has started: once either
    // holds, the sender is ending, and the record gets until the end's one
    // deadline (end_deadline, exit_flush.hpp) to be delivered; then it is
    // given up. Then check().
    void wait(const std::atomic<bool>* stop = nullptr);
    // Empty when delivered (or not known yet); the failure's text otherwise.
    const std::string& failure() const { return failure_; }
    // "record for topic T at host:port".
    const std::string& what() const { return where_; }

private:
    struct Producer;
    void finish(const std::string& failure, bool log = true);

    std::string where_;
    std::unique_ptr<Producer> producer_;
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
    std::string failure_;
};

// At an exit: waits until the outcome of every one of `deliveries` is known
// or `deadline` passes, calling `settled` after each look that found one
// known; then gives up the rest with one ERROR line on the logger
// "kel.kafka" that counts them ("<n> records not delivered: the exit's bound
// (KEL_EXIT_FLUSH_MS=<ms>) ran out: <what>, ..."). Returns how many were
// given up.
std::size_t settle_by(const std::vector<Delivery*>& deliveries, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& settled = {});

// Sends `value` (no key, no headers) to partition 0 of `topic` through a new
// producer for `bootstrap_servers` ("host:port[,host:port...]"), waits for its
// delivery report at most `timeout`, and closes the producer. The wait is made
// in slices of at most 100 ms that look at `stop` (when given): a stop gives
// the record until the end's one deadline (Delivery::wait). A record that is
// refused, not delivered within `timeout` or given up is logged at ERROR
// (logger "kel.kafka") and throws Error. librdkafka's own log lines go to the logger "kafka".
void send_record(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
                 std::chrono::milliseconds timeout = delivery_timeout(), const std::atomic<bool>* stop = nullptr);

}  // namespace kel::kafka
