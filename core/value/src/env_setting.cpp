/*
 * Reads bounded whole-number settings from environment variables and keeps a process-wide registry
 * of every declared setting. Constructing an EnvSetting stores a copy in that registry under its
 * mutex. read() parses the variable anew on each call: it returns the fallback when the variable
 * is unset and throws TypeError when the value is malformed or out of range. check_env_settings
 * reads every registered setting, so any bad value throws from that one call.
 */
#include "kel/env_setting.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kel/errors.hpp"

namespace kel {

namespace {

struct Declared {
    std::mutex mutex;
    std::vector<EnvSetting> settings;
};

// Never destroyed: settings may be declared and checked while the process ends.
Declared& declared() {
    static Declared* d = new Declared();
    return *d;
}

std::size_t read_setting(const char* name, std::size_t fallback, std::size_t least, std::size_t most) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    const std::string_view t(text);
    const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Example with least 1: "0" parses but lies below 1, while "-3" or "" fail the digit test, and
    // both cases give the "not a positive whole number" message. A digit string too long for
    // size_t sets ec instead and falls through to the range message below.
    if (!digits || (ec == std::errc() && n < least)) {
        throw TypeError(std::string("setting ") + name + "='" + text + "' is not a " +
                        (least == 0 ? "whole number" : least == 1 ? "positive whole number"
                                                                  : "whole number of " + std::to_string(least) + " or more"));
    }
    if (ec != std::errc() || end != t.data() + t.size() || n > most) {
        throw TypeError(std::string("setting ") + name + "=" + text + " is out of range: " + std::to_string(least) +
                        " to " + std::to_string(most));
    }
    return n;
}

}  // namespace

EnvSetting::EnvSetting(const char* name, std::size_t fallback, std::size_t least, std::size_t most)
    : name_(name), fallback_(fallback), least_(least), most_(most) {
    Declared& d = declared();
    std::lock_guard lock(d.mutex);
    d.settings.push_back(*this);
}

std::size_t EnvSetting::read() const { return read_setting(name_, fallback_, least_, most_); }

void check_env_settings() {
    std::vector<EnvSetting> all;
    {
        Declared& d = declared();
        std::lock_guard lock(d.mutex);
        // The registry is copied under the lock and read outside it, so the getenv calls and any
        // throw happen with the mutex released; the first bad setting stops the loop.
        all = d.settings;
    }
    for (const EnvSetting& s : all) s.read();
}

}  // namespace kel
