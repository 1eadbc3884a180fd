#pragma once
// One libcurl easy handle, owned (RAII), for the detector's REST interface and
// file downloads over plain HTTP.
#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kel::eiger {

// A request that could not be made or completed (no connection, time-out, cut body).
struct HttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request ended because the client's stop flag was set.
struct TransferStopped : HttpError {
    using HttpError::HttpError;
};

// Bounds of every wait. There is no total limit: a large file may take as long
// as it needs while it keeps arriving.
struct HttpSettings {
    long connect_timeout_s = 10;   // KEL_HTTP_CONNECT_TIMEOUT
    long low_speed_limit = 1;      // KEL_HTTP_LOW_SPEED_LIMIT, bytes per second ...
    long low_speed_time_s = 30;    // KEL_HTTP_LOW_SPEED_TIME, ... sustained this long aborts
    static HttpSettings from_environment();
};

class HttpClient {
public:
    struct Reply {
        long status = 0;
        std::string body;
    };
    // With `stop`, every request looks at the flag while it waits (in slices
    // of at most 100 ms) and ends with TransferStopped once it is set.
    explicit HttpClient(HttpSettings settings = HttpSettings::from_environment(),
                        const std::atomic<bool>* stop = nullptr);

    // A PUT with `body` as its raw content and no content type of ours (libcurl's form type removed).
    Reply put(const std::string& url, std::string_view body);
    Reply get(const std::string& url);
    // A GET whose body goes to `piece` in pieces of at most 8192 bytes, as they
    // arrive. `on_status` is called once with the status before the first piece
    // (also for an empty body); when it returns false no piece is delivered and
    // the transfer ends. Returns the status. A broken transfer throws HttpError.
    long get_streamed(const std::string& url, const std::function<bool(long status)>& on_status,
                      const std::function<void(const char* data, std::size_t size)>& piece);

    // `text` percent-encoded for a URL path segment.
    std::string escape(std::string_view text);

private:
    void reset(const std::string& url);
    void perform(const std::string& what);
    // Runs the request set up on the handle to its end, in slices that look at
    // the stop flag; the transfer's own result.
    CURLcode transfer(const std::string& what);

    struct Easy {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    struct Multi {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };
    HttpSettings settings_;
    const std::atomic<bool>* stop_;
    std::unique_ptr<CURLM, Multi> multi_;  // holds the connection cache
    std::unique_ptr<CURL, Easy> curl_;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace kel::eiger
