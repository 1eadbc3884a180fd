#pragma once
// The records one logger (and the loggers below it) writes while the object
// lives, captured in the test's own process: the logger is set to DEBUG and
// gets a handler of its own, removed again at the end.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/logging.hpp"

namespace kel_test {

class LoggedLines {
public:
    explicit LoggedLines(const std::string& logger_name) : logger_(kel::logging::getLogger(logger_name)) {
        handler_ = std::make_shared<kel::logging::CallbackHandler>([this](const kel::logging::LogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
        logger_.add_handler(handler_);
        logger_.set_level(kel::logging::DEBUG);
    }
    ~LoggedLines() { logger_.remove_handler(handler_); }
    LoggedLines(const LoggedLines&) = delete;
    LoggedLines& operator=(const LoggedLines&) = delete;

    kel::logging::Logger& logger() { return logger_; }
    // The records at `level` whose text holds `text`.
    std::size_t count(int level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
            return r.levelno == level && r.msg.find(text) != std::string::npos;
        }));
    }
    // Every record as "<LEVEL> <text>" lines.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& r : records_) out += r.levelname + " " + r.msg + "\n";
        return out;
    }
    // Waits until a record at `level` holds `text`; false after `timeout`.
    bool wait_for(int level, const std::string& text, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(level, text) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    kel::logging::Logger& logger_;
    std::shared_ptr<kel::logging::CallbackHandler> handler_;
    mutable std::mutex mutex_;
    std::vector<kel::logging::LogRecord> records_;
};

}  // namespace kel_test
