#pragma once
// Stand-in for the platform's logging facility: named loggers in a dot
// hierarchy below the root logger, the five levels, handlers and filters,
// records propagated to the ancestors' handlers, and an optional
// Elasticsearch sink switched by the ELASTIC_ENABLE setting.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kel::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", ..., or "Level N" for other numbers.
std::string level_name(int level);
// The number of one of the five names; throws std::invalid_argument otherwise.
int level_from_name(const std::string& name);

struct LogRecord {
    std::string name;  // logger name ("root" for the root logger)
    int levelno = 0;
    std::string levelname;
    std::string msg;
    std::chrono::system_clock::time_point created;
};

// "2026-12-14 09:00:00,123 WARNING kel.core.kel_fabric: text"
std::string format_record(const LogRecord& r);

class Filter {
public:
    virtual ~Filter() = default;
    virtual bool filter(const LogRecord& record) const = 0;
};

class Handler {
public:
    virtual ~Handler() = default;
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    void add_filter(std::shared_ptr<const Filter> f) { filters_.push_back(std::move(f)); }
    // Writes the record when it passes the handler's level and filters.
    void handle(const LogRecord& record);

protected:
    virtual void emit(const LogRecord& record) = 0;

private:
    int level_ = NOTSET;
    std::vector<std::shared_ptr<const Filter>> filters_;
    std::mutex mutex_;
};

// One formatted line per record to a stdio stream (stderr by default).
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}

protected:
    void emit(const LogRecord& record) override;

private:
    std::FILE* stream_;
};

// Hands each record to a function (used by tests to capture what was logged).
class CallbackHandler : public Handler {
public:
    explicit CallbackHandler(std::function<void(const LogRecord&)> fn) : fn_(std::move(fn)) {}

protected:
    void emit(const LogRecord& record) override { fn_(record); }

private:
    std::function<void(const LogRecord&)> fn_;
};

// Sends each record as a JSON document to Elasticsearch's bulk endpoint.
// ELASTIC_URL (default http://127.0.0.1:9200) and ELASTIC_INDEX (default
// kel-logs) select where; ELASTIC_TIMEOUT_MS (a positive whole number,
// default 2000) bounds each post. Writing a record never waits on the
// server: it joins a bounded queue that a thread of the handler posts from.
// What a full queue, a failed post or the end of the process drops is
// counted on standard error. At normal process exit the queue gets until
// the exit flush's deadline (KEL_EXIT_FLUSH_MS) to reach the server.
class ElasticHandler : public Handler {
public:
    // Records the queue holds at most.
    static constexpr std::size_t kQueueRecords = 1000;

    ElasticHandler();
    // Ends the posting thread; what is still queued is dropped and counted.
    ~ElasticHandler() override;

    struct Poster;

protected:
    void emit(const LogRecord& record) override;

private:
    std::shared_ptr<Poster> poster_;
};

class Logger {
public:
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    // Own level, else the nearest ancestor's that has one.
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }
    void add_handler(std::shared_ptr<Handler> h);
    void remove_handler(const std::shared_ptr<Handler>& h);
    std::vector<std::shared_ptr<Handler>> handlers() const;
    void add_filter(std::shared_ptr<const Filter> f);
    void clear();  // no level, handlers or filters
    void set_parent(Logger* parent) { parent_ = parent; }  // kept by the registry
    bool propagate = true;

    void log(int level, const std::string& msg);
    void debug(const std::string& msg) { log(DEBUG, msg); }
    void info(const std::string& msg) { log(INFO, msg); }
    void warning(const std::string& msg) { log(WARNING, msg); }
    void error(const std::string& msg) { log(ERROR, msg); }
    void critical(const std::string& msg) { log(CRITICAL, msg); }

private:
    std::string name_;
    Logger* parent_;
    int level_ = NOTSET;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
    std::vector<std::shared_ptr<const Filter>> filters_;
};

// The logger of that name ("" or "root" is the root logger), made on first use.
// References stay valid for the life of the process.
Logger& getLogger(const std::string& name = "");

// The facility's configured logger: the named logger at `log_level_int`, with a
// stderr handler, and the Elasticsearch sink when `is_add_elastic_handler` is true.
// Calling it again for the same name replaces what an earlier call added.
Logger& get_logger(const std::string& name, int log_level_int = WARNING, bool is_add_elastic_handler = false);

// The ELASTIC_ENABLE setting (environment variable: 1, true, yes or on).
bool ELASTIC_ENABLE();

// Basic configuration: when the root logger has no handler, adds one stderr
// handler; sets the root logger's level.
void basic_config(int level);

// Back to the state at process start: root at WARNING with no handlers and no
// filters, every named logger without level, handlers or filters.
void reset();

}  // namespace kel::logging
