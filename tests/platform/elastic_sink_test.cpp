// The Elasticsearch sink: records reach the bulk endpoint, and a log server
// that never answers never holds up the code that logs; what it cannot post
// is counted on standard error.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kel/logging.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/silent_server.hpp"

namespace lg = kel::logging;
using namespace std::chrono_literals;

namespace {

// An HTTP server on 127.0.0.1 that answers every bulk post with 200 and keeps its bodies.
class BulkServer {
public:
    BulkServer() : port_(kel_test::free_port()) {
        server_.Post("/_bulk", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                bodies_ += req.body;
            }
            changed_.notify_all();
            res.set_content("{\"errors\": false}", "application/json");
        });
        if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("bulk server cannot bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~BulkServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Waits until the bodies received hold `text`; false after `timeout`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return bodies_.find(text) != std::string::npos; });
    }
    std::string bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    int port_;
    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bodies_;
};

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(ElasticSink, PostsEachRecordAsABulkDocument) {
    BulkServer server;
    kel_test::ScopedEnv at("ELASTIC_URL", url(server.port()));
    kel_test::ScopedEnv index("ELASTIC_INDEX", "kel-test");
    lg::Logger& logger = lg::get_logger("kel.test.elastic", lg::INFO, true);
    logger.info("first \"quoted\"");
    logger.error("second");
    const bool first = server.wait_for("first \\\"quoted\\\"", 60s), second = server.wait_for("\"message\": \"second\"", 60s);
    lg::reset();
    EXPECT_TRUE(first && second) << server.bodies();
    const std::string bodies = server.bodies();
    EXPECT_NE(bodies.find("{\"index\": {\"_index\": \"kel-test\"}}\n"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("\"logger\": \"kel.test.elastic\", \"level\": \"ERROR\""), std::string::npos) << bodies;
}

TEST(ElasticSink, ASilentServerNeverHoldsTheLoggerAndWhatItDropsIsCounted) {
    kel_test::SilentServer silent;
    kel_test::ScopedEnv at("ELASTIC_URL", url(silent.port()));
    kel_test::ScopedEnv timeout("ELASTIC_TIMEOUT_MS", "2147483647");  // a post would wait for ever
    const std::size_t written = lg::ElasticHandler::kQueueRecords + 500;
    testing::internal::CaptureStderr();
    {
        auto sink = std::make_shared<lg::ElasticHandler>();
        lg::Logger& logger = lg::getLogger("kel.test.silent");
        logger.propagate = false;
        logger.add_handler(sink);
        // every call returns although no post ever ends: the queue takes what
        // it can hold and counts the rest
        for (std::size_t i = 0; i < written; ++i) logger.error("record " + std::to_string(i));
        logger.remove_handler(sink);
    }  // closing the sink ends its post under way
    lg::reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kel_logging: Elasticsearch sink: " + std::to_string(written) + " log records not posted to " +
                       url(silent.port()) + "/_bulk: the sink was closed"),
              std::string::npos)
        << err;
}
