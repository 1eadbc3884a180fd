/*
 * ElasticHandler turns each record into a bulk entry (an action line and a document line) and
 * appends it under the Poster's mutex to a queue of at most kQueueRecords entries. Poster::run, on
 * its own thread, takes up to kBatchRecords entries per request and posts them with the libcurl
 * multi interface, working in kSlice steps so that a stop ends a post quickly. The Poster is
 * shared between the handler and a process-wide list of weak pointers, which lets drain_at_exit
 * wait for queues to empty until the exit flush deadline. Records lost to a full queue, a failed
 * post or a stop are counted and reported directly to standard error.
 */
#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>

#include "kel/env_setting.hpp"
#include "kel/exit_flush.hpp"
#include "kel/logging.hpp"
#include "kel/signal_free_thread.hpp"

namespace kel::logging {

namespace {

// Read once per handler, in its constructor.
const EnvSetting kTimeout{"ELASTIC_TIMEOUT_MS", 2000, 1, kMostIntSetting};

// Records sent in one bulk post at most.
constexpr std::size_t kBatchRecords = 100;
// The longest the posting thread waits before it looks at its stop flag again.
constexpr auto kSlice = std::chrono::milliseconds(100);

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

// Returning the full size tells libcurl every byte was taken, so the response body is read and
// thrown away.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The sink's own lines go to standard error directly: through a logger they
// could come back to the sink.
void report(const std::string& line) {
    const std::string text = "kel_logging: Elasticsearch sink: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Example: 1 gives "1 log record" and 3 gives "3 log records".
std::string records(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " log record" : " log records"); }

}  // namespace

struct ElasticHandler::Poster {
    Poster(std::string url_, std::string index_, long timeout)
        : url(std::move(url_) + "/_bulk"), index(std::move(index_)), timeout_ms(timeout), multi(curl_multi_init()) {}
    ~Poster() {
        if (multi) curl_multi_cleanup(multi);
    }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    const std::string url, index;
    const long timeout_ms;
    // Lets drain_at_exit skip posters that a forked child inherited from its parent.
    const pid_t owner = ::getpid();
    CURLM* const multi;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;  // one bulk entry (action and document lines) per record
    // Counted among the dropped records when a stop comes mid-post; drain_at_exit also waits for
    // it to return to zero.
    std::size_t in_flight = 0;      // records of the post under way
    std::uint64_t refused = 0;      // records a full queue refused since the last report
    bool stopping = false;
    std::thread thread;

    void run();
    // Posts one bulk body; empty when the server took it, else why not.
    std::string post(const std::string& body);
    // Sets the stop flag and wakes the thread; returns the records it drops.
    std::uint64_t stop(std::unique_lock<std::mutex>& lock);
};

namespace {

// Weak pointers, so being listed never keeps a destroyed handler's Poster alive.
struct Live {
    std::mutex mutex;
    std::vector<std::weak_ptr<ElasticHandler::Poster>> posters;
};

// Never destroyed: the exit hook reads it after static destructors may have run.
Live& live() {
    static Live* l = new Live();
    return *l;
}

// At normal exit every sink of the process gets until the exit flush's
// deadline to post what it holds; what is left then is counted.
void drain_at_exit() {
    // Strong pointers are taken under the list's lock and the waits happen after it is released,
    // so enlist is not blocked meanwhile.
    std::vector<std::shared_ptr<ElasticHandler::Poster>> posters;
    {
        std::lock_guard lock(live().mutex);
        for (const auto& weak : live().posters)
            if (auto p = weak.lock(); p && p->owner == ::getpid()) posters.push_back(std::move(p));
    }
    for (const auto& p : posters) {
        std::unique_lock lock(p->mutex);
        // run() notifies after each post, and the predicate is checked again on every wake, up to
        // the deadline.
        p->changed.wait_until(lock, exit_flush_deadline(), [&] { return p->queue.empty() && p->in_flight == 0; });
        if (const std::uint64_t dropped = p->stop(lock))
            report(records(dropped) + " not posted to " + p->url + " before the process ended");
    }
}

void enlist(const std::shared_ptr<ElasticHandler::Poster>& poster) {
    std::lock_guard lock(live().mutex);
    // Expired entries are pruned on each enlist so the list does not grow with destroyed handlers.
    std::erase_if(live().posters, [](const auto& weak) { return weak.expired(); });
    live().posters.push_back(poster);
    // The exit hook is registered once, on the first enlist, under the list's lock.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(drain_at_exit);
    }
}

}  // namespace

// Calling it again returns 0, so drops are counted once. Example: 5 queued, 100 in flight and 2
// refused give 107. The lock is released while waking the thread; curl_multi_wakeup cuts short the
// curl_multi_poll in post(). The function returns with the lock held again.
std::uint64_t ElasticHandler::Poster::stop(std::unique_lock<std::mutex>& lock) {
    if (stopping) return 0;
    stopping = true;
    const std::uint64_t dropped = queue.size() + in_flight + std::exchange(refused, 0);
    queue.clear();
    lock.unlock();
    changed.notify_all();
    if (multi) curl_multi_wakeup(multi);
    lock.lock();
    return dropped;
}

void ElasticHandler::Poster::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (queue.empty()) {
            // The wait is bounded by kSlice, so the stop flag is checked again even without a
            // notify.
            changed.wait_for(lock, kSlice);
            continue;
        }
        std::string body;
        std::size_t count = 0;
        // Example: 250 queued entries go out as posts of 100, 100 and 50 over three passes.
        for (; !queue.empty() && count < kBatchRecords; ++count) {
            body += queue.front();
            queue.pop_front();
        }
        in_flight = count;
        // The post runs unlocked so emit can keep queueing meanwhile.
        lock.unlock();
        const std::string failure = post(body);
        lock.lock();
        in_flight = 0;
        changed.notify_all();
        if (stopping) return;  // the stop counted the batch
        // The refused count is taken and reset under the lock, but reported after unlocking so
        // stderr writes do not hold up emit.
        const std::uint64_t refused_now = std::exchange(refused, 0);
        lock.unlock();
        if (!failure.empty()) report(records(count) + " not posted to " + url + ": " + failure);
        if (refused_now)
            report(records(refused_now) + " dropped: the queue of " + std::to_string(kQueueRecords) +
                   " records was full");
        lock.lock();
    }
}

std::string ElasticHandler::Poster::post(const std::string& body) {
    if (!multi) return "libcurl could not make a transfer handle";
    CURL* curl = curl_easy_init();
    if (!curl) return "libcurl could not make a request";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy POSTFIELDS; body belongs to the caller and outlives this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Keeps libcurl from using signals for its timeouts, which a thread of a multi-threaded
    // process needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi, curl);
    std::string failure;
    bool done = false;
    // In slices, so that a stop ends the post whatever the server does.
    while (!done) {
        int running = 0;
        // running drops to 0 once the transfer has finished, whether or not it succeeded.
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
        if (running == 0) {
            done = true;
            break;
        }
        {
            std::lock_guard lock(mutex);
            if (stopping) {
                failure = "the sink stopped";
                break;
            }
        }
        // Sleeps up to kSlice for socket activity or for the wakeup sent by stop().
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kSlice.count()), nullptr);
    }
    if (done) {
        CURLcode result = CURLE_OK;
        int left = 0;
        // Every pending message is read, but only this handle's CURLMSG_DONE sets the result.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (result != CURLE_OK) failure = curl_easy_strerror(result);
        else if (code < 200 || code > 299) failure = "the server answered HTTP " + std::to_string(code);
    }
    curl_multi_remove_handle(multi, curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return failure;
}

ElasticHandler::ElasticHandler() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    poster_ = std::make_shared<Poster>(env_or("ELASTIC_URL", "http://127.0.0.1:9200"),
                                       env_or("ELASTIC_INDEX", "kel-logs"), static_cast<long>(kTimeout.read()));
    // A raw pointer is enough because the destructor joins this thread while poster_ still holds
    // the Poster.
    poster_->thread = thread_without_stop_signals([poster = poster_.get()] { poster->run(); });
    enlist(poster_);
}

ElasticHandler::~ElasticHandler() {
    std::uint64_t dropped = 0;
    {
        std::unique_lock lock(poster_->mutex);
        // The stop runs under the lock; the join happens after the scope ends, so run() can take
        // the lock and see stopping.
        dropped = poster_->stop(lock);
    }
    if (poster_->thread.joinable()) poster_->thread.join();
    if (dropped) report(records(dropped) + " not posted to " + poster_->url + ": the sink was closed");
}

void ElasticHandler::emit(const LogRecord& record) {
    // UTC to the second; milliseconds are dropped, unlike in format_record.
    auto t = std::chrono::system_clock::to_time_t(record.created);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string entry = "{\"index\": {\"_index\": " + json_text(poster_->index) + "}}\n{\"@timestamp\": \"" + stamp +
                        "\", \"logger\": " + json_text(record.name) + ", \"level\": " + json_text(record.levelname) +
                        ", \"message\": " + json_text(record.msg) + "}\n";
    std::unique_lock lock(poster_->mutex);
    // After a stop each record is reported on its own line instead of being counted.
    if (poster_->stopping) {
        lock.unlock();
        report(records(1) + " dropped: the sink has stopped");
        return;
    }
    // Only counted here; run() reports the count after its next post.
    if (poster_->queue.size() >= kQueueRecords) {
        ++poster_->refused;
        return;
    }
    poster_->queue.push_back(std::move(entry));
    lock.unlock();
    poster_->changed.notify_one();
}

}  // namespace kel::logging
