/*
 * Starts a kafka_mock child and takes its bootstrap address from the first line it prints, builds
 * the broker of a test row, and reads partition 0 of a topic back through a librdkafka consumer.
 * make_consumer gives a configured consumer handle that its unique_ptr destroys; consume assigns
 * partition 0 from its first offset and polls until enough records arrive or time runs out, and
 * record_count asks for the high watermark. KafkaMock remembers whether it paused the child, so
 * resume sends SIGCONT only to a paused one.
 */
#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <memory>
#include <stdexcept>

#include "kel_test/kafka.hpp"
#include "kel_test/ports.hpp"

namespace kel_test {

namespace {

using Handle = std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)>;

// Any refused setting or failed handle throws runtime_error with librdkafka's message.
Handle make_consumer(const std::string& bootstrap) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto set = [&](const char* k, const char* v) {
        if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
            rd_kafka_conf_destroy(conf);
            throw std::runtime_error(err);
        }
    };
    set("bootstrap.servers", bootstrap.c_str());
    set("group.id", "kel-test-reader");  // never joined: the partition is assigned directly
    set("enable.auto.commit", "false");
    set("enable.partition.eof", "false");
    set("log_level", "3");
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (!rk) {
        // rd_kafka_new takes the conf only when it succeeds, so on failure it is freed here.
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(err);
    }
    return Handle(rk, &rd_kafka_destroy);
}

}  // namespace

KafkaMock::KafkaMock(const std::vector<std::string>& args) : process_(bin("kafka_mock"), args) {
    // The address line may take a while to appear; the bootstrap is the text before the first
    // newline.
    if (!process_.wait_for_output("\n", std::chrono::seconds(20))) {
        throw std::runtime_error("kafka_mock printed no address: " + process_.err());
    }
    std::string out = process_.out();
    bootstrap_ = out.substr(0, out.find('\n'));
}

// Resumes a paused child in the destructor body, which runs before process_ is destroyed.
KafkaMock::~KafkaMock() { resume(); }

void KafkaMock::pause() {
    process_.pause();
    paused_ = true;
}

void KafkaMock::resume() {
    if (!paused_) return;
    process_.resume();
    paused_ = false;
}

TestBroker::TestBroker(Kind kind, const std::string& topic)
    : bootstrap_("127.0.0.1:" + std::to_string(free_port())) {  // reserved for the test: nothing listens there
    if (kind == Kind::None) return;
    mock_.emplace(std::vector<std::string>{"--topic", topic});
    bootstrap_ = mock_->bootstrap();
    // Paused only once its address is known, so bootstrap_ is set for every kind.
    if (kind == Kind::Paused) mock_->pause();
}

void TestBroker::resume() {
    if (mock_) mock_->resume();
}

std::string KafkaMock::host() const { return bootstrap_.substr(0, bootstrap_.rfind(':')); }

int KafkaMock::port() const { return std::stoi(bootstrap_.substr(bootstrap_.rfind(':') + 1)); }

std::vector<std::string> consume(const std::string& bootstrap, const std::string& topic, std::size_t count,
                                 std::chrono::milliseconds timeout) {
    Handle rk = make_consumer(bootstrap);
    std::unique_ptr<rd_kafka_topic_partition_list_t, decltype(&rd_kafka_topic_partition_list_destroy)> parts(
        rd_kafka_topic_partition_list_new(1), &rd_kafka_topic_partition_list_destroy);
    rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    if (rd_kafka_resp_err_t e = rd_kafka_assign(rk.get(), parts.get())) throw std::runtime_error(rd_kafka_err2str(e));

    std::vector<std::string> values;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each poll waits at most 100 ms; a message carrying an error is dropped and not counted.
    while (values.size() < count && std::chrono::steady_clock::now() < deadline) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk.get(), 100);
        if (!m) continue;
        if (!m->err) values.emplace_back(static_cast<const char*>(m->payload), m->len);
        rd_kafka_message_destroy(m);
    }
    // Closed before the count is checked, so the consumer is closed whether or not this throws.
    rd_kafka_consumer_close(rk.get());
    if (values.size() < count) {
        throw std::runtime_error("topic " + topic + ": " + std::to_string(values.size()) + " of " +
                                 std::to_string(count) + " records arrived");
    }
    return values;
}

std::int64_t record_count(const std::string& bootstrap, const std::string& topic) {
    Handle rk = make_consumer(bootstrap);
    int64_t low = 0, high = 0;
    // Waits up to 10 s; high is one past the last offset, so three records at offsets 0 to 2 give
    // 3.
    rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), 0, &low, &high, 10000);
    if (e) throw std::runtime_error("topic " + topic + ": " + rd_kafka_err2str(e));
    return high;
}

}  // namespace kel_test
