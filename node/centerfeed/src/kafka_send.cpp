#include "kel/kafka_send.hpp"

#include <librdkafka/rdkafka.h>

#include <memory>

#include "kel/logging.hpp"

namespace kel::kafka {

namespace {

struct Delivery {
    bool reported = false;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void on_delivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    auto* d = static_cast<Delivery*>(m->_private);
    d->reported = true;
    d->err = m->err;
}

// librdkafka's log lines (syslog levels) go to the logger "kafka".
void on_log(const rd_kafka_t*, int level, const char* facility, const char* text) {
    int to = level <= 2 ? logging::CRITICAL : level == 3 ? logging::ERROR : level == 4 ? logging::WARNING
             : level <= 6 ? logging::INFO : logging::DEBUG;
    logging::getLogger("kafka").log(to, std::string(facility) + ": " + text);
}

struct ConfDeleter {
    void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct ProducerDeleter {
    void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};

[[noreturn]] void fail(const std::string& what) {
    logging::getLogger("kel.kafka").error(what);
    throw Error(what);
}

}  // namespace

void send_record(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
                 std::chrono::milliseconds timeout) {
    const std::string where = "record for topic " + topic + " at " + bootstrap_servers;
    char err[512];
    std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
    auto set = [&](const char* key, const std::string& v) {
        if (rd_kafka_conf_set(conf.get(), key, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
            fail(where + " not sent: " + err);
        }
    };
    const auto ms = std::max<long long>(timeout.count(), 1);
    set("bootstrap.servers", bootstrap_servers);
    set("message.timeout.ms", std::to_string(ms));
    set("socket.connection.setup.timeout.ms", std::to_string(std::max<long long>(ms, 1000)));
    rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
    rd_kafka_conf_set_log_cb(conf.get(), on_log);

    std::unique_ptr<rd_kafka_t, ProducerDeleter> producer(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), err, sizeof err));
    if (!producer) fail(where + " not sent: " + err);
    conf.release();  // owned by the producer now

    Delivery delivery;
    rd_kafka_resp_err_t e = rd_kafka_producev(
        producer.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(&delivery), RD_KAFKA_V_END);
    if (e) fail(where + " refused by the producer: " + rd_kafka_err2str(e));

    // The message times out inside librdkafka after `timeout`; the flush waits a little longer for that report.
    rd_kafka_flush(producer.get(), static_cast<int>(ms + 2000));
    if (!delivery.reported) {
        rd_kafka_purge(producer.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_poll(producer.get(), 0);
        if (!delivery.reported || !delivery.err) delivery.err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    }
    producer.reset();
    if (delivery.err) fail(where + " not delivered: " + rd_kafka_err2str(delivery.err));
}

}  // namespace kel::kafka
