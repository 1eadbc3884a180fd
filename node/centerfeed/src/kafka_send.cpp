#include "kel/kafka_send.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <optional>

#include "kel/env_setting.hpp"
#include "kel/exit_flush.hpp"
#include "kel/logging.hpp"

namespace kel::kafka {

namespace {

const EnvSetting kDeliveryTimeout{"KEL_KAFKA_TIMEOUT_MS", static_cast<std::size_t>(default_timeout.count()), 1,
                                  kMostIntSetting};

// The longest one wait for a delivery report goes without looking at a stop flag.
constexpr std::chrono::milliseconds kSlice{100};
// The slice each producer is polled for while an exit waits for several.
constexpr std::chrono::milliseconds kSettleSlice{20};

// Why a record is given up at an exit.
std::string exit_bound_text() {
    return "the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(exit_flush_ms()) + ") ran out";
}

// How much longer than the record's own time-out inside librdkafka the
// owner waits for that report before it withdraws the record itself.
constexpr std::chrono::milliseconds kReportGrace{2000};

struct Report {
    bool reported = false;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void on_delivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    auto* r = static_cast<Report*>(m->_private);
    r->reported = true;
    r->err = m->err;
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

[[noreturn]] void fail(const std::string& what) {
    logging::getLogger("kel.kafka").error(what);
    throw Error(what);
}

}  // namespace

std::chrono::milliseconds delivery_timeout() { return std::chrono::milliseconds(kDeliveryTimeout.read()); }

// The producer and the report its delivery callback fills (the callback
// points at it, so it stays where it is made).
struct Delivery::Producer {
    rd_kafka_t* rk = nullptr;
    Report report;
    ~Producer() {
        if (rk) rd_kafka_destroy(rk);
    }
};

Delivery::Delivery(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
                   std::chrono::milliseconds timeout)
    : where_("record for topic " + topic + " at " + bootstrap_servers), producer_(std::make_unique<Producer>()) {
    char err[512];
    std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
    auto set = [&](const char* key, const std::string& v) {
        if (rd_kafka_conf_set(conf.get(), key, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
            fail(where_ + " not sent: " + err);
        }
    };
    const auto ms = std::max<long long>(timeout.count(), 1);
    set("bootstrap.servers", bootstrap_servers);
    set("message.timeout.ms", std::to_string(ms));
    set("socket.connection.setup.timeout.ms", std::to_string(std::max<long long>(ms, 1000)));
    rd_kafka_conf_set_dr_msg_cb(conf.get(), on_delivery);
    rd_kafka_conf_set_log_cb(conf.get(), on_log);

    producer_->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), err, sizeof err);
    if (!producer_->rk) fail(where_ + " not sent: " + err);
    conf.release();  // owned by the producer now

    rd_kafka_resp_err_t e = rd_kafka_producev(
        producer_->rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(&producer_->report),
        RD_KAFKA_V_END);
    if (e) fail(where_ + " refused by the producer: " + rd_kafka_err2str(e));
    // The record times out inside librdkafka after `timeout`; its report is waited for a little longer.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) + kReportGrace;
}

Delivery::~Delivery() {
    if (!done_) abandon("given up unfinished");
}

bool Delivery::wait_for(std::chrono::milliseconds slice) {
    if (done_) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), slice);
    rd_kafka_poll(producer_->rk, static_cast<int>(wait.count()));
    return done();
}

bool Delivery::done() {
    if (done_) return true;
    rd_kafka_poll(producer_->rk, 0);
    const Report& r = producer_->report;
    if (r.reported) {
        finish(r.err ? where_ + " not delivered: " + rd_kafka_err2str(r.err) : std::string());
    } else if (std::chrono::steady_clock::now() >= deadline_) {
        rd_kafka_purge(producer_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        rd_kafka_poll(producer_->rk, 0);
        finish(where_ + " not delivered: " + rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT));
    }
    return done_;
}

void Delivery::abandon(const std::string& why, bool log) {
    if (done_) return;
    rd_kafka_purge(producer_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT | RD_KAFKA_PURGE_F_NON_BLOCKING);
    // A report that came in meanwhile still tells the truth: a delivered record is not counted as lost.
    rd_kafka_poll(producer_->rk, 0);
    const Report& r = producer_->report;
    if (r.reported && !r.err) {
        finish("");
        return;
    }
    finish(where_ + " not delivered: " + why, log);
}

void Delivery::finish(const std::string& failure, bool log) {
    done_ = true;
    failure_ = failure;
    producer_.reset();  // closes the producer: nothing is left in it
    if (!failure_.empty() && log) logging::getLogger("kel.kafka").error(failure_);
}

void Delivery::check() const {
    if (!failure_.empty()) throw Error(failure_);
}

void Delivery::wait(const std::atomic<bool>* stop) {
    std::optional<std::chrono::steady_clock::time_point> bound;  // fixed when the stop is first seen
    while (!wait_for(bound ? std::min(kSlice, left_until(*bound)) : kSlice)) {
        // A stop, or the process's exit (a SIGTERM during a hook's send), bounds the wait.
        if (!bound && ((stop && *stop) || exit_started())) bound = end_deadline();
        if (bound && std::chrono::steady_clock::now() >= *bound) abandon(exit_bound_text());
    }
    check();
}

std::size_t settle_by(const std::vector<Delivery*>& deliveries, std::chrono::steady_clock::time_point deadline,
                      const std::function<void()>& settled) {
    auto open = [&] {
        std::vector<Delivery*> left;
        for (Delivery* d : deliveries)
            if (!d->done()) left.push_back(d);
        return left;
    };
    std::vector<Delivery*> left = open();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        // Each producer is polled in turn, a short slice each.
        left.front()->wait_for(std::min(kSettleSlice, left_until(deadline)));
        const std::size_t before = left.size();
        left = open();
        if (left.size() < before && settled) settled();
    }
    if (left.empty()) return 0;
    std::string what;
    for (Delivery* d : left) {
        what += (what.empty() ? "" : ", ") + d->what();
        d->abandon(exit_bound_text(), false);
    }
    logging::getLogger("kel.kafka").error(std::to_string(left.size()) + (left.size() == 1 ? " record" : " records") +
                                          " not delivered: " + exit_bound_text() + ": " + what);
    if (settled) settled();
    return left.size();
}

void send_record(const std::string& bootstrap_servers, const std::string& topic, std::string_view value,
                 std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    Delivery(bootstrap_servers, topic, value, timeout).wait(stop);
}

}  // namespace kel::kafka
