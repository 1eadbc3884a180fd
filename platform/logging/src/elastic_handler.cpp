#include <curl/curl.h>

#include <cstdlib>
#include <ctime>

#include "kel/logging.hpp"

namespace kel::logging {

namespace {
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

ElasticHandler::ElasticHandler()
    : url_(env_or("ELASTIC_URL", "http://127.0.0.1:9200")),
      index_(env_or("ELASTIC_INDEX", "kel-logs")),
      timeout_ms_(std::atol(env_or("ELASTIC_TIMEOUT_MS", "2000").c_str())) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

ElasticHandler::~ElasticHandler() = default;

void ElasticHandler::emit(const LogRecord& record) {
    auto t = std::chrono::system_clock::to_time_t(record.created);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string body = "{\"index\": {\"_index\": " + json_text(index_) + "}}\n{\"@timestamp\": \"" + stamp +
                       "\", \"logger\": " + json_text(record.name) + ", \"level\": " + json_text(record.levelname) +
                       ", \"message\": " + json_text(record.msg) + "}\n";
    CURL* curl = curl_easy_init();
    if (!curl) return;
    std::string url = url_ + "/_bulk";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(curl);  // a sink that cannot post drops the record; logging must not fail the node
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

}  // namespace kel::logging
