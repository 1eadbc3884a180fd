#pragma once
// The user callback module kel.callback.start_collect_stop: the user code file
// "start_collect_stop.so" in the folder given by the setting
// `callback.dirpath` (default "~/.kel/callback"). It must export all three of
// collect_start, collect_collect and collect_stop, each a
// void(kel::Value& record); otherwise none of them is used and the line
// "kel callback start_collect_stop not exist" is printed on standard output.
//
// A plug-in:
//     #include "kel/plugin.hpp"
//     #include "kel/value.hpp"
//     void collect_start(kel::Value& m) { ... }
//     void collect_collect(kel::Value& m) { ... }
//     void collect_stop(kel::Value& m) { m["checked"] = true; }
//     KEL_EXPORT(collect_start, collect_start)
//     KEL_EXPORT(collect_collect, collect_collect)
//     KEL_EXPORT(collect_stop, collect_stop)
#include <functional>
#include <string>

#include "kel/value.hpp"

namespace kel::callback {

using Callback = std::function<void(Value&)>;

// The module's three callbacks: all set, or all empty.
struct StartCollectStop {
    Callback collect_start;
    Callback collect_collect;
    Callback collect_stop;
    bool present() const { return static_cast<bool>(collect_start); }
};

inline constexpr const char* kModuleFile = "start_collect_stop.so";
inline constexpr const char* kDefaultFolder = "~/.kel/callback";
inline constexpr const char* kMissingLine = "kel callback start_collect_stop not exist";

// The callback folder from the settings (its "~" expanded).
std::string callback_folder();

// Loads the module file at `path` (kept loaded for the life of the process).
// Throws std::runtime_error when it cannot be loaded or lacks one of the three
// callbacks.
StartCollectStop load_start_collect_stop(const std::string& path);

// The process's callbacks: looked up once, at the first call (thread-safe),
// from callback_folder(); a failed look-up prints kMissingLine once and gives
// the empty set.
const StartCollectStop& start_collect_stop();

}  // namespace kel::callback
