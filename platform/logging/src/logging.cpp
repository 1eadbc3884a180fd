/*
 * Loggers live in a never-destroyed registry keyed by name, each pointing at its nearest existing
 * dotted ancestor or the root. log() checks the effective level and the logger's own filters, then
 * passes the record to handlers up the chain until a logger with propagate off. When it meets no
 * handler at all, a WARNING-level stderr handler takes it. get_logger remembers the handlers it
 * adds per name so a later call can remove them, and reset() clears every logger without removing
 * any.
 */
#include "kel/logging.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>

namespace kel::logging {

namespace {

struct Registry {
    std::mutex mutex;
    // The root is kept outside the map; getLogger returns it for "" and "root".
    Logger root{"root", nullptr};
    std::map<std::string, std::unique_ptr<Logger>> loggers;
    // Handlers added by get_logger per logger name, so a second call replaces them.
    std::map<std::string, std::vector<std::shared_ptr<Handler>>> configured;

    // With the root at WARNING, effective_level finds a level for every logger unless the root is
    // set to NOTSET.
    Registry() { root.set_level(WARNING); }
};

// Never destroyed: loggers may be used from static destructors and other threads at exit.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// Written when a record finds no handler on its way to the root.
StreamHandler& last_resort() {
    static StreamHandler* h = [] {
        auto* s = new StreamHandler(stderr);
        s->set_level(WARNING);
        return s;
    }();
    return *h;
}

// Only strict prefixes are tried. Example: for "a.b.c" with only "a" registered, "a.b" is missed
// and then "a" is found; a name with no dot gets the root.
Logger* parent_of(Registry& r, const std::string& name) {
    std::string n = name;
    while (true) {
        auto dot = n.rfind('.');
        if (dot == std::string::npos) return &r.root;
        n.resize(dot);
        auto it = r.loggers.find(n);
        if (it != r.loggers.end()) return it->second.get();
    }
}

}  // namespace

std::string level_name(int level) {
    switch (level) {
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    case NOTSET: return "NOTSET";
    default: return "Level " + std::to_string(level);
    }
}

int level_from_name(const std::string& name) {
    // NOTSET is not among these, so "NOTSET" throws even though level_name produces it.
    for (int l : {DEBUG, INFO, WARNING, ERROR, CRITICAL})
        if (level_name(l) == name) return l;
    throw std::invalid_argument("unknown log level '" + name + "'");
}

std::string format_record(const LogRecord& r) {
    auto t = std::chrono::system_clock::to_time_t(r.created);
    // Example: 1234 ms past a whole second in the epoch count gives 234, printed as ",234".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.created.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char full[64];
    std::snprintf(full, sizeof full, "%s,%03d", stamp, static_cast<int>(ms));
    return std::string(full) + " " + r.levelname + " " + r.name + ": " + r.msg;
}

void Handler::handle(const LogRecord& record) {
    // The level is checked before the filters, and both run outside the lock, which serializes
    // only emit.
    if (record.levelno < level_) return;
    for (const auto& f : filters_)
        if (!f->filter(record)) return;
    std::lock_guard lock(mutex_);
    emit(record);
}

void StreamHandler::emit(const LogRecord& record) {
    std::string line = format_record(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

int Logger::effective_level() const {
    // Example: with "a" at DEBUG and "a.b" at NOTSET, "a.b" gets DEBUG.
    for (const Logger* l = this; l; l = l->parent_)
        if (l->level_ != NOTSET) return l->level_;
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& h) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, h);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::add_filter(std::shared_ptr<const Filter> f) {
    std::lock_guard lock(mutex_);
    filters_.push_back(std::move(f));
}

void Logger::clear() {
    std::lock_guard lock(mutex_);
    level_ = NOTSET;
    handlers_.clear();
    filters_.clear();
    propagate = true;
}

void Logger::log(int level, const std::string& msg) {
    if (!is_enabled_for(level)) return;
    LogRecord rec{name_, level, level_name(level), msg, std::chrono::system_clock::now()};
    {
        std::lock_guard lock(mutex_);
        // Only this logger's filters apply; ancestors' filters are not run on propagated records,
        // though their handlers' filters are.
        for (const auto& f : filters_)
            if (!f->filter(rec)) return;
    }
    bool handled = false;
    // handlers() returns a copy, so handlers run without the logger's lock held.
    for (Logger* l = this; l; l = l->propagate ? l->parent_ : nullptr) {
        for (const auto& h : l->handlers()) {
            h->handle(rec);
            handled = true;
        }
    }
    // The fallback runs only when no handler was met, even if every handler met rejected the
    // record by level or filter.
    if (!handled) last_resort().handle(rec);
}

Logger& getLogger(const std::string& name) {
    Registry& r = registry();
    if (name.empty() || name == "root") return r.root;
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
    auto logger = std::make_unique<Logger>(name, parent_of(r, name));
    Logger& made = *logger;
    r.loggers.emplace(name, std::move(logger));
    // Descendants made earlier now have this logger as their nearest ancestor.
    for (auto& [n, l] : r.loggers) {
        // The check for a following '.' keeps "ab" from counting as a child of "a". Example:
        // "a.b.c" made before "a.b" moves from "a" to "a.b".
        if (n.size() > name.size() && n.compare(0, name.size(), name) == 0 && n[name.size()] == '.') {
            l->set_parent(parent_of(r, n));
        }
    }
    return made;
}

Logger& get_logger(const std::string& name, int log_level_int, bool is_add_elastic_handler) {
    Logger& logger = getLogger(name);
    Registry& r = registry();
    std::vector<std::shared_ptr<Handler>> previous;
    {
        std::lock_guard lock(r.mutex);
        // The old handlers are taken out and the entry emptied under the lock, but removed from
        // the logger outside it.
        previous = std::move(r.configured[name]);
        r.configured[name].clear();
    }
    for (const auto& h : previous) logger.remove_handler(h);
    std::vector<std::shared_ptr<Handler>> added{std::make_shared<StreamHandler>(stderr)};
    if (is_add_elastic_handler) added.push_back(std::make_shared<ElasticHandler>());
    for (const auto& h : added) logger.add_handler(h);
    logger.set_level(log_level_int);
    // Records stop here, so they are not also written by the root's handlers.
    logger.propagate = false;
    std::lock_guard lock(r.mutex);
    r.configured[name] = std::move(added);
    return logger;
}

bool ELASTIC_ENABLE() {
    const char* v = std::getenv("ELASTIC_ENABLE");
    if (!v) return false;
    std::string s(v);
    // Case-insensitive, so "TRUE" and "On" count as enabled; an empty value does not.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "1" || s == "true" || s == "yes" || s == "on";
}

void basic_config(int level) {
    Logger& root = registry().root;
    // Adds a handler only when none exists, so repeated calls do not duplicate output.
    if (root.handlers().empty()) root.add_handler(std::make_shared<StreamHandler>(stderr));
    root.set_level(level);
}

void reset() {
    Registry& r = registry();
    // clear() also turns propagate back on, and the root loses its level, so WARNING is set again.
    r.root.clear();
    r.root.set_level(WARNING);
    std::lock_guard lock(r.mutex);
    // Loggers are cleared, not erased, so references from getLogger stay valid; configured is
    // emptied so a later get_logger does not remove handlers that are already gone.
    for (auto& [n, l] : r.loggers) l->clear();
    r.configured.clear();
}

}  // namespace kel::logging
