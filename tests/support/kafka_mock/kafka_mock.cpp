// kafka_mock: a Kafka-protocol broker on 127.0.0.1 (librdkafka's mock cluster)
// for tests and the demo. Prints its bootstrap address as the first line of
// standard output and runs until SIGTERM or SIGINT.
//
//   kafka_mock [--topic NAME]... [--refuse-produce N]
//
// --topic NAME        creates NAME with one partition before the address is printed
// --refuse-produce N  answers the next N produce requests with a non-retriable
//                     error, so that producers see their records refused
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "kafka_mock: %s\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> topics;
    long refuse = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--topic" && i + 1 < argc) {
            topics.emplace_back(argv[++i]);
        } else if (a == "--refuse-produce" && i + 1 < argc) {
            refuse = std::strtol(argv[++i], nullptr, 10);
        } else {
            return fail("usage: kafka_mock [--topic NAME]... [--refuse-produce N]");
        }
    }

    // Block the stop signals before librdkafka starts its threads, so that
    // only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only hosts the cluster; it never connects anywhere itself.
    if (rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err) != RD_KAFKA_CONF_OK) return fail(err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk) return fail(err);
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
    if (!cluster) return fail("cannot create the mock cluster");
    for (const auto& t : topics) {
        rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, t.c_str(), 1, 1);
        if (e) return fail("cannot create topic " + t + ": " + rd_kafka_err2str(e));
    }
    for (long i = 0; i < refuse; ++i) {
        rd_kafka_mock_push_request_errors(cluster, 0 /* Produce */, 1, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    }

    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 0;
}
