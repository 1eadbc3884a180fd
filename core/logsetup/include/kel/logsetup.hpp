#pragma once
// Logging set-up in one call: level aliases, a filter that keeps records at or
// below a level, and two set-ups of the root logger.
#include "kel/logging.hpp"

namespace kel {

inline constexpr int LOG_CRITICAL = logging::CRITICAL;
inline constexpr int LOG_ERROR = logging::ERROR;
inline constexpr int LOG_WARNING = logging::WARNING;
inline constexpr int LOG_INFO = logging::INFO;
inline constexpr int LOG_DEBUG = logging::DEBUG;

// Accepts the records whose level number is at or below its level.
class MyFilter : public logging::Filter {
public:
    explicit MyFilter(int level) : level_(level) {}
    bool filter(const logging::LogRecord& logRecord) const override { return logRecord.levelno <= level_; }

private:
    int level_;
};

// Resets the logging facility to its state at process start, then gives the
// root logger one stderr handler and the level `level`.
void set_log(int level);
// As set_log, then attaches a MyFilter(level) to the root logger itself, so
// that records issued through the root logger are written only at `level`.
void set_log_only(int level);

}  // namespace kel
