#pragma once
// Process settings given in the environment: whole numbers, each with its
// default and its range. Every setting is declared once, as an EnvSetting at
// namespace scope beside the code that uses it; check_env_settings reads
// every setting declared by the code of the process, so a program ends at
// start, naming the setting, instead of failing at its first use.
#include <cstddef>
#include <limits>

namespace kel {

// The largest value of a setting that ends up in an int (milliseconds,
// ZeroMQ queue lengths): about 24.8 days in milliseconds.
inline constexpr std::size_t kMostIntSetting = static_cast<std::size_t>(std::numeric_limits<int>::max());

class EnvSetting {
public:
    // Declares the setting `name`: unset, it is `fallback`; set, it must be
    // a text of decimal digits (nothing else, no sign or blank) for a number
    // from `least` to `most`.
    EnvSetting(const char* name, std::size_t fallback, std::size_t least = 1,
               std::size_t most = std::numeric_limits<std::size_t>::max());

    // The setting, read from the environment on every call. Throws TypeError
    // naming the setting and its value when it is set to anything else:
    // "setting NAME='text' is not a positive whole number" (or "... is not a
    // whole number" when 0 is allowed), "setting NAME=digits is out of
    // range: least to most".
    std::size_t read() const;

    const char* name() const { return name_; }
    std::size_t fallback() const { return fallback_; }

private:
    const char* name_;
    std::size_t fallback_, least_, most_;
};

// Reads every setting declared so far (those of the program and of the
// libraries it has loaded); throws the first reader's TypeError.
void check_env_settings();

}  // namespace kel
