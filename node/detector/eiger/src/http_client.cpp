/*
 * Wraps libcurl as a client that drives one easy handle through a multi handle. That lets a
 * transfer wait in 100 ms slices and check an optional stop flag between them. Every request first
 * calls reset, which clears the easy handle and applies the connect and low-speed limits from
 * HttpSettings, which can come from the environment. transfer then runs it to completion. put and
 * get collect the whole reply body, while get_streamed checks the status first and then hands the
 * body piece by piece to callbacks. Requests on one client share the handle and the error buffer,
 * so they run one at a time.
 */
#include "kel/eiger/http_client.hpp"

#include "kel/env_setting.hpp"

namespace kel::eiger {

namespace {

// Passed as CURLOPT_BUFFERSIZE, which caps how many bytes one write callback receives.
constexpr long piece_bytes = 8192;
// How long one wait of a transfer lasts before the stop flag is looked at again.
constexpr int kStopSliceMs = 100;

// Owns a curl header list and frees it on scope exit, after the transfer that uses it. If
// appending fails, the list already built is kept and an HttpError is raised.
struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const char* header) {
        curl_slist* l = curl_slist_append(list, header);
        if (!l) throw HttpError("out of memory for a request header");
        list = l;
    }
};

// Returning the full byte count tells curl that every byte was taken.
size_t append_to_string(char* data, size_t size, size_t n, void* target) {
    static_cast<std::string*>(target)->append(data, size * n);
    return size * n;
}

// Each environment setting defaults to the matching HttpSettings default and is read with 1 as its
// lowest value.
const HttpSettings kDefaults;
const EnvSetting kConnectTimeout{"KEL_HTTP_CONNECT_TIMEOUT", static_cast<std::size_t>(kDefaults.connect_timeout_s), 1,
                                 kMostIntSetting};
const EnvSetting kLowSpeedLimit{"KEL_HTTP_LOW_SPEED_LIMIT", static_cast<std::size_t>(kDefaults.low_speed_limit), 1,
                                kMostIntSetting};
const EnvSetting kLowSpeedTime{"KEL_HTTP_LOW_SPEED_TIME", static_cast<std::size_t>(kDefaults.low_speed_time_s), 1,
                               kMostIntSetting};

}  // namespace

HttpSettings HttpSettings::from_environment() {
    HttpSettings s;
    s.connect_timeout_s = static_cast<long>(kConnectTimeout.read());
    s.low_speed_limit = static_cast<long>(kLowSpeedLimit.read());
    s.low_speed_time_s = static_cast<long>(kLowSpeedTime.read());
    return s;
}

// Both handles are created up front, and a null from either init call becomes an HttpError.
HttpClient::HttpClient(HttpSettings settings, const std::atomic<bool>* stop)
    : settings_(settings), stop_(stop), multi_(curl_multi_init()), curl_(curl_easy_init()) {
    if (!multi_ || !curl_) throw HttpError("cannot make an HTTP client (curl_multi_init or curl_easy_init failed)");
}

// The stop flag is checked only while the transfer is still running, right after each perform
// step; a finished transfer is never reported as stopped. Detach removes the easy handle from the
// multi handle on every exit, so the next request can add it again. The result is the completion
// message for this easy handle.
CURLcode HttpClient::transfer(const std::string& what) {
    CURLM* m = multi_.get();
    CURL* c = curl_.get();
    if (curl_multi_add_handle(m, c) != CURLM_OK) throw HttpError(what + " could not be started");
    struct Detach {
        CURLM* m;
        CURL* c;
        ~Detach() { curl_multi_remove_handle(m, c); }
    } detach{m, c};
    while (true) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) throw HttpError(what + " failed: " + curl_multi_strerror(mc));
        if (running == 0) break;
        if (stop_ && *stop_) {
            curl_off_t received = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &received);
            // The message reports how many reply bytes had arrived, which download_file passes on.
            throw TransferStopped(what + " stopped after " + std::to_string(received) + " bytes of its reply");
        }
        mc = curl_multi_poll(m, nullptr, 0, kStopSliceMs, nullptr);
        if (mc != CURLM_OK) throw HttpError(what + " failed: " + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
    }
    throw HttpError(what + " ended without a result");
}

// curl_easy_reset drops every option left over from the previous request. The error buffer is
// cleared so that a stale message cannot be reported. Only plain http is allowed, curl is told not
// to use signals, and a transfer is aborted when it stays below low_speed_limit bytes per second
// for low_speed_time_s seconds.
void HttpClient::reset(const std::string& url) {
    CURL* c = curl_.get();
    curl_easy_reset(c);
    error_[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings_.low_speed_time_s);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, piece_bytes);
}

// The text curl wrote into the error buffer is preferred over the generic text for the code.
void HttpClient::perform(const std::string& what) {
    const CURLcode rc = transfer(what);
    if (rc != CURLE_OK) {
        throw HttpError(what + " failed: " + (error_[0] ? std::string(error_) : curl_easy_strerror(rc)));
    }
}

HttpClient::Reply HttpClient::put(const std::string& url, std::string_view body) {
    reset(url);
    CURL* c = curl_.get();
    Reply reply;
    SList headers;
    headers.add("Content-Type:");  // no form type: the body goes as it is
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    // curl does not copy POSTFIELDS data, so `body` must stay alive until perform returns, which
    // holds because perform runs within this call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    perform("PUT " + url);
    // The status is read after the transfer; an error status is returned to the caller, not
    // thrown.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

HttpClient::Reply HttpClient::get(const std::string& url) {
    reset(url);
    CURL* c = curl_.get();
    Reply reply;
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    perform("GET " + url);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// on_status runs once, before the first piece, or after the transfer when the body is empty. If it
// returns false, the write callback returns 0, curl aborts, and the status is returned without an
// error. An exception from either callback is stored, because it must not cross curl's C frames,
// and rethrown once the transfer ends.
long HttpClient::get_streamed(const std::string& url, const std::function<bool(long)>& on_status,
                              const std::function<void(const char*, std::size_t)>& piece) {
    struct Stream {
        CURL* curl;
        const std::function<bool(long)>* on_status;
        const std::function<void(const char*, std::size_t)>* piece;
        bool started = false;
        bool refused = false;
        std::exception_ptr raised;
        bool start() {
            if (!started) {
                started = true;
                long status = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                refused = !(*on_status)(status);
            }
            return !refused;
        }
    } stream{curl_.get(), &on_status, &piece, false, false, {}};

    reset(url);
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    // The unary + turns the captureless lambda into a plain function pointer, which is the form
    // curl_easy_setopt needs for a callback.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* target) -> size_t {
        auto* s = static_cast<Stream*>(target);
        try {
            if (!s->start()) return 0;
            (*s->piece)(data, size * n);
            return size * n;
        } catch (...) {
            s->raised = std::current_exception();
            return 0;
        }
    });
    const CURLcode rc = transfer("GET " + url);
    // The callback's own exception is rethrown before rc is looked at, so it takes precedence over
    // the write error curl reports.
    if (stream.raised) std::rethrow_exception(stream.raised);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A refusal makes curl end with a write error, so the status is returned before rc is checked.
    if (stream.refused) return status;
    if (rc != CURLE_OK) {
        throw HttpError("GET " + url + " failed: " + (error_[0] ? std::string(error_) : curl_easy_strerror(rc)));
    }
    stream.start();  // an empty body still reports its status
    return status;
}

// Percent-encodes `text` with curl, copies the result into a std::string and frees curl's copy.
std::string HttpClient::escape(std::string_view text) {
    char* e = curl_easy_escape(curl_.get(), text.data(), static_cast<int>(text.size()));
    if (!e) throw HttpError("cannot escape a URL part");
    std::string out(e);
    curl_free(e);
    return out;
}

}  // namespace kel::eiger
